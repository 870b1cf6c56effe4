/*
 * Handles one spoken question: it checks the model, transcribes the samples, asks, and shows the
 * answer in the panel. Each outcome, the two early errors included, goes through finish. finish
 * dismisses the HUD for that recording, waits answer_delay, then shows the payload when a shell is
 * set.
 */
#include "assistant/worker.hpp"

#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"

namespace assistant {

std::string to_json(const AnswerPayload& payload) {
    velnor::Json value = velnor::Json::object();
    value["prompt"] = payload.prompt;
    value["answer"] = payload.answer;
    value["error"] = payload.error;
    return velnor::to_compact(value);
}

void show_answer(platform::Shell& shell, const AnswerPayload& payload) {
    if (shell.has_window("panel")) {
        auto monitor = shell.current_monitor("panel");
        auto size = shell.outer_size("panel");
        if (monitor && size) {
            const platform::Rect& frame = monitor->frame;
            // The panel is centred by half the leftover space: a 1920-wide frame at x 0 with a
            // 600-wide panel gives x 660.
            int32_t x = frame.x + (frame.width - size->width) / 2;
            int32_t y = frame.y + (frame.height - size->height) / 2;
            shell.set_position("panel", x, y);
        }
        shell.show("panel");
        shell.focus("panel");
    }
    // The event is sent whether or not the panel window was found.
    shell.emit_to("panel", "assistant-answer", to_json(payload));
}

void run_worker(const WorkerServices& services, std::vector<float> samples, std::uint32_t recording) {
    auto finish = [&](AnswerPayload payload) {
        services.dismiss_hud(recording);
        std::this_thread::sleep_for(services.answer_delay);
        if (services.shell) show_answer(*services.shell, payload);
    };
    if (!services.model_ready()) {
        finish({"", kModelNotReadyText, true});
        return;
    }
    std::string question = services.transcribe(std::move(samples));
    // A transcript of only whitespace counts as not caught.
    if (velnor::text::trim(question).empty()) {
        finish({"", kNotCaughtText, true});
        return;
    }
    services.emit_phase("thinking");
    // The HUD gets the question as a JSON string before the ask.
    if (services.shell) services.shell->emit_to("hud", "ask", velnor::to_compact(velnor::Json(question)));
    auto answer = services.ask(question);
    if (answer) {
        finish({question, *answer, false});
    } else {
        finish({question, answer.error(), true});
    }
}

}  // namespace assistant

/*
 * Runs assistant::run_worker and assistant::show_answer against a fake shell, with each worker
 * service replaced by a lambda that records what it was given. Rig creates the hud and panel
 * windows, points the services at its own fields, and reads back the payload of the first
 * assistant-answer event the shell delivered. Each Outcomes case sets readiness, the transcript
 * and the reply, then runs the worker once with hud id 7. It then checks the answer payload,
 * whether the service and the phase callback were reached, the dismissal and the panel's
 * visibility.
 */
#include <gtest/gtest.h>

#include "assistant/worker.hpp"
#include "platform/fake/shell/fake_shell.hpp"

namespace {

// Defaults describe a ready model that hears a question and gets a reply; tests overwrite the
// fields before running the worker.
struct Rig {
    platform::fake::FakeShell shell;
    bool ready = true;
    std::string heard = "what time is it";
    velnor::Result<std::string> reply = std::string("Noon.");
    std::vector<std::string> asked, phases;
    std::vector<std::uint32_t> dismissed;
    assistant::WorkerServices services;

    Rig() {
        EXPECT_TRUE(shell.create_window({.label = "hud", .page = "hud.html", .size = {200, 80}}));
        EXPECT_TRUE(shell.create_window({.label = "panel", .page = "panel.html", .size = {400, 300}}));
        services.shell = &shell;
        // The lambdas capture this and read the fields when called, so a test's later changes take
        // effect; copying or moving a Rig would leave them pointing at the old object.
        services.model_ready = [this] { return ready; };
        services.transcribe = [this](std::vector<float>) { return heard; };
        services.dismiss_hud = [this](std::uint32_t n) { dismissed.push_back(n); };
        services.emit_phase = [this](std::string_view w) { phases.emplace_back(w); };
        services.ask = [this](const std::string& q) {
            asked.push_back(q);
            return reply;
        };
        services.answer_delay = std::chrono::milliseconds(1);
    }
    // Returns an empty string when no assistant-answer event was delivered, so a missing event
    // fails the payload comparison.
    std::string answer_event() const {
        for (auto& e : shell.delivered()) {
            if (e.event == "assistant-answer") return e.payload;
        }
        return "";
    }
};

TEST(AssistantWorker, Outcomes) {
    struct Case {
        const char* what;
        bool ready;
        std::string heard;
        velnor::Result<std::string> reply;
        std::string payload;
        bool contacts_service;
    };
    // The whitespace-only transcript counts as nothing heard, while the answered case keeps its
    // surrounding spaces in the prompt; both early failures send an empty prompt.
    const Case cases[] = {
        {"answered", true, " what time is it ", std::string("Noon."),
         R"({"prompt":" what time is it ","answer":"Noon.","error":false})", true},
        {"service failed", true, "q", velnor::Error{"Connection error: reset"},
         R"({"prompt":"q","answer":"Connection error: reset","error":true})", true},
        {"model not ready", false, "q", std::string("x"),
         R"({"prompt":"","answer":"The transcription model isn't ready yet — try again in a moment.","error":true})",
         false},
        {"nothing heard", true, " \t", std::string("x"),
         R"({"prompt":"","answer":"Didn't catch that — try asking again.","error":true})", false},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.ready = c.ready;
        rig.heard = c.heard;
        rig.reply = c.reply;
        assistant::run_worker(rig.services, {0.1f}, 7);
        EXPECT_EQ(rig.answer_event(), c.payload) << c.what;
        EXPECT_EQ(rig.asked.size(), c.contacts_service ? 1u : 0u) << c.what;
        // The hud id given to run_worker is dismissed in every outcome, including the two that
        // never reach the service.
        EXPECT_EQ(rig.dismissed, std::vector<std::uint32_t>{7}) << c.what;
        EXPECT_EQ(rig.phases.size(), c.contacts_service ? 1u : 0u) << c.what;
        auto panel = rig.shell.window("panel");
        EXPECT_TRUE(panel->visible) << c.what;
    }
}

TEST(AssistantWorker, PanelIsCentredOnItsMonitorWithSignedArithmetic) {
    Rig rig;
    // Centring on a 1920 by 1080 monitor at (-1920, -200) gives x = -1920 + 760 = -1160 and y =
    // -200 + 390 = 190 for the 400 by 300 panel.
    rig.shell.monitor = platform::Monitor{{-1920, -200, 1920, 1080}, {-1856, -200, 1856, 1016}, 1.0};
    assistant::show_answer(rig.shell, {"p", "a", false});
    auto panel = rig.shell.window("panel");
    EXPECT_EQ(panel->x, -1920 + (1920 - 400) / 2);
    EXPECT_EQ(panel->y, -200 + (1080 - 300) / 2);
}

}  // namespace

// The assistant worker: one spoken question, its answer shown in the panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace assistant {

inline constexpr const char* kModelNotReadyText =
    "The transcription model isn't ready yet — try again in a moment.";
inline constexpr const char* kNotCaughtText = "Didn't catch that — try asking again.";

struct AnswerPayload {
    std::string prompt;
    std::string answer;
    bool error = false;
};

// {"prompt":...,"answer":...,"error":...} in that order.
std::string to_json(const AnswerPayload& payload);

// Centres the panel on its monitor, shows and focuses it, then sends `assistant-answer` while it exists.
void show_answer(platform::Shell& shell, const AnswerPayload& payload);

struct WorkerServices {
    platform::Shell* shell = nullptr;
    std::function<bool()> model_ready;
    std::function<std::string(std::vector<float>)> transcribe;
    std::function<void(std::uint32_t recording)> dismiss_hud;
    std::function<void(std::string_view word)> emit_phase;
    // settings afresh -> Settings::proxy(), and the stored instance id; then the conversation
    std::function<velnor::Result<std::string>(const std::string& question)> ask;
    std::chrono::milliseconds answer_delay{280};
};

void run_worker(const WorkerServices& services, std::vector<float> samples, std::uint32_t recording);

}  // namespace assistant

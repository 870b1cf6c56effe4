/*
 * Builds the outgoing messages of the assistant conversation as compact JSON, and encodes
 * screenshots as standard padded base64 for the rpc replies.
 */
#include "assistant/protocol.hpp"

namespace assistant {

std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Reserves the exact encoded size: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Covers whole 3-byte groups only: with 5 bytes the loop runs once, at i = 0, and leaves a
    // 2-byte tail at i = 3.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A 1-byte tail gives two characters and "==", a 2-byte tail gives three characters and "=".
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string auth_message(const std::string& credential, const std::string& instance_id) {
    nlohmann::json message = {{"type", "auth"}, {"appVersion", kAppVersion}, {kCredentialKey, credential}};
    // An empty id is left out, so a first sign-in sends no instanceId key.
    if (!instance_id.empty()) message["instanceId"] = instance_id;
    return velnor::to_compact(message);
}

std::string ask_message(const std::string& question) {
    // The ask id is the same each time, as each connection carries a single question.
    return velnor::to_compact(nlohmann::json{{"type", "ask"}, {"id", "a1"}, {"transcript", question}});
}

std::string rpc_result_ok(const std::string& id, const std::vector<uint8_t>& png) {
    return velnor::to_compact(
        nlohmann::json{{"type", "rpc_result"}, {"id", id}, {"ok", true}, {"data", base64(png)}});
}

std::string rpc_result_error(const std::string& id, const std::string& error) {
    return velnor::to_compact(
        nlohmann::json{{"type", "rpc_result"}, {"id", id}, {"ok", false}, {"error", error}});
}

}  // namespace assistant

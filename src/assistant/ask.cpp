/*
 * Holds one conversation with the assistant service: it connects and signs in, sends the question,
 * then reads messages in a loop. Inside the loop it passes status phases to the host, answers
 * "rpc" tool calls, and returns at the "answer" message. Messages are parsed as JSON, and a field
 * counts only when it has the expected type. Unknown message types are skipped, so each loop ends
 * only on an answer, a sign-in result or a connection error.
 */
#include "assistant/detail.hpp"
#include "assistant/protocol.hpp"

namespace assistant {
namespace {

// A key counts only when its value has the named JSON type.
std::optional<std::string> text_of(const velnor::Json& message, const char* key) {
    // A message that is not an object, such as an array or a number, has no fields, so its type
    // matches no known type and the loops skip it.
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Status send(Connection& connection, const nlohmann::json& value) {
    return connection.send_text(velnor::to_compact(value));
}

Result<velnor::Json> recv_json(Connection& connection) {
    auto text = connection.receive_text();
    if (!text) return velnor::Error{text.error()};
    // With duplicate keys, the last one is kept: {"type":"a","type":"b"} is read as type "b".
    auto parsed = velnor::parse_json(*text, velnor::DuplicateKeys::LastWins);
    if (!parsed) return velnor::Error{"Bad message from server: " + parsed.error()};
    return parsed;
}

Result<Authenticated> detail::authenticate(std::unique_ptr<Connection> connection,
                                           const std::string& credential, const std::string& instance_id) {
    if (auto sent = connection->send_text(auth_message(credential, instance_id)); !sent) {
        return velnor::Error{sent.error()};
    }
    for (;;) {
        auto message = recv_json(*connection);
        if (!message) return velnor::Error{message.error()};
        auto type = text_of(*message, "type");
        // A missing or non-string type is nullopt, which compares unequal to every literal, so
        // such a message is skipped.
        if (type == "auth_ok") {
            // When the server names no instance id, the caller's id stands, so ask sees no change
            // and does not store it.
            return Authenticated{std::move(connection),
                                 text_of(*message, "instanceId").value_or(instance_id)};
        }
        if (type == "auth_error") {
            return velnor::Error{
                text_of(*message, "message").value_or("The assistant service refused the sign-in.")};
        }
    }
}

Result<std::string> ask(const std::string& url, const std::string& credential, const std::string& instance_id,
                        const std::string& question, AskHost& host, const Trust& trust) {
    auto session = connect_auth(url, credential, instance_id, trust);
    if (!session) return velnor::Error{session.error()};
    Connection& connection = *session->connection;
    // The id is stored only when the server changed it, so an unchanged sign-in does not rewrite
    // the settings.
    if (session->instance_id != instance_id) host.keep_instance_id(session->instance_id);

    if (auto sent = connection.send_text(ask_message(question)); !sent) return velnor::Error{sent.error()};
    for (;;) {
        auto message = recv_json(connection);
        if (!message) return velnor::Error{message.error()};
        auto type = text_of(*message, "type");
        if (type == "status") {
            if (auto phase = text_of(*message, "phase")) host.relay_status(*phase);
        } else if (type == "rpc") {
            // A missing id or method becomes empty, so a reply still goes out; an empty method
            // gets the unknown-tool error.
            std::string id = text_of(*message, "id").value_or("");
            std::string method = text_of(*message, "method").value_or("");
            std::string reply;
            if (method == "capture_screen") {
                auto png = host.capture_screen();
                reply = png ? rpc_result_ok(id, *png) : rpc_result_error(id, png.error());
            } else {
                reply = rpc_result_error(id, "unknown tool '" + method + "'");
            }
            if (auto sent = connection.send_text(reply); !sent) return velnor::Error{sent.error()};
        } else if (type == "answer") {
            // The connection is closed before ok is read, so success and failure both end it.
            connection.close();
            auto ok = message->find("ok");
            // Only a JSON true counts as success; "ok":1 or "ok":"true" take the error branch.
            if (ok != message->end() && ok->is_boolean() && ok->get<bool>()) {
                return text_of(*message, "text").value_or("");
            }
            return velnor::Error{text_of(*message, "error").value_or("The assistant failed.")};
        }
    }
}

}  // namespace assistant

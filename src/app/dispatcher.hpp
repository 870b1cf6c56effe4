// The page command dispatcher: the fixed command table (names, argument keys and types, which commands
// run asynchronously), argument checking before any body runs, and exactly one reply per handled call.
// Each subsystem registers the bodies it serves with Dispatcher::add; a name without a body is not
// handled, so the shell rejects it as not found.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/task_pool.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace app {

// What a body gives back: a JSON value (null for "nothing"), or an error text the page shows.
using CommandResult = velnor::Result<velnor::Json>;

// The "nothing" result.
inline CommandResult nothing() {
    return velnor::Json(nullptr);
}
// Nothing on success, otherwise the status's error text.
CommandResult from_status(const velnor::Status& status);

enum class ArgKind { None, Text, Flag };

struct CommandDef {
    std::string_view name;
    ArgKind arg = ArgKind::None;
    std::string_view key;  // the argument's key; empty when the command takes none
    bool async = false;    // body runs on the worker pool instead of the delivering thread
};

// The 35 commands the pages may call.
const std::array<CommandDef, 35>& command_table();
const CommandDef* find_command(std::string_view name);

// "Command {name} not found".
std::string not_found_text(std::string_view name);

// A call's reply handle: the first send is delivered, any later one is dropped.
class Reply {
  public:
    using Sink = std::function<void(const CommandResult&)>;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&&) = default;
    Reply& operator=(Reply&&) = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void send(const CommandResult& result);
    bool sent() const { return sent_; }

  private:
    Sink sink_;
    bool sent_ = false;
};

class Dispatcher {
  public:
    using NoArgBody = std::function<CommandResult()>;
    using TextBody = std::function<CommandResult(const std::string&)>;
    using FlagBody = std::function<CommandResult(bool)>;

    explicit Dispatcher(std::size_t async_workers = 2);

    // Registers the body of a command of the table. Fails for a name outside the table, a body whose
    // argument does not match the table, or a second body for the same name.
    velnor::Status add(std::string_view name, NoArgBody body);
    velnor::Status add(std::string_view name, TextBody body);
    velnor::Status add(std::string_view name, FlagBody body);

    bool has(std::string_view name) const;

    // Handles one call: false (and no reply) for a name without a registered body; otherwise true, and
    // the reply is sent exactly once, at once or, for an async command, when its task ends.
    bool dispatch(std::string_view name, const velnor::Json& args, Reply reply);

    // dispatch(), rejecting an unhandled call with not_found_text(name) as the shell does.
    void invoke(std::string_view name, const velnor::Json& args, Reply reply);

  private:
    struct Entry {
        const CommandDef* def;
        NoArgBody none;
        TextBody text;
        FlagBody flag;
    };
    velnor::Status add_entry(std::string_view name, ArgKind kind, Entry entry);
    std::shared_ptr<const Entry> lookup(std::string_view name) const;

    mutable std::mutex mutex_;  // guards entries_
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
    TaskPool pool_;
};

}  // namespace app

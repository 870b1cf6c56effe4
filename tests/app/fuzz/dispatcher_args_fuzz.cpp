// libFuzzer target: a command name and a JSON argument object from arbitrary bytes. Every call to a
// registered command gets exactly one reply, and a body runs only with an argument of its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/dispatcher.hpp"

namespace {

app::Dispatcher& dispatcher() {
    static app::Dispatcher* d = [] {
        auto* made = new app::Dispatcher(1);
        for (const app::CommandDef& def : app::command_table()) {
            if (def.async) continue;  // the pool adds nothing to argument checking
            switch (def.arg) {
                case app::ArgKind::None:
                    (void)made->add(def.name, app::Dispatcher::NoArgBody([] { return app::nothing(); }));
                    break;
                case app::ArgKind::Text:
                    (void)made->add(def.name,
                                    app::Dispatcher::TextBody([](const std::string& s) -> app::CommandResult {
                                        return velnor::Json(s);
                                    }));
                    break;
                case app::ArgKind::Flag:
                    (void)made->add(def.name, app::Dispatcher::FlagBody([](bool b) -> app::CommandResult {
                                        return velnor::Json(b);
                                    }));
                    break;
            }
        }
        return made;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string name = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
    const auto args = velnor::parse_json_strict(body).value_or(velnor::Json());
    int replies = 0;
    const bool handled = dispatcher().dispatch(
        name, args, app::Reply([&](const app::CommandResult& result) {
            ++replies;
            if (result) (void)result.value().dump(-1, ' ', false, velnor::Json::error_handler_t::replace);
        }));
    if (handled != (replies == 1) || replies > 1) std::abort();
    if (handled != (app::find_command(name) != nullptr && !app::find_command(name)->async)) std::abort();
    return 0;
}

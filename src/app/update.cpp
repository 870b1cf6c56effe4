#include "app/update.hpp"

#include <thread>

#include "common/excerpt.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "deployment.hpp"

namespace app::update {

platform::UpdaterConfig compiled_config(std::filesystem::path executable,
                                        std::vector<std::string> arguments) {
    platform::UpdaterConfig config;
    config.endpoints = {velnor::deployment::kUpdateEndpoint};
    config.public_key = velnor::deployment::kUpdatePublicKey;
    config.current_version = velnor::deployment::kVersion;
    config.executable = std::move(executable);
    config.arguments = std::move(arguments);
    return config;
}

bool is_placeholder_endpoint(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view host = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view kReserved = ".invalid";
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "invalid" || (lower.size() > kReserved.size() && lower.ends_with(kReserved));
}

namespace {

// What a server sent reaches the log only as an excerpt of this length.
constexpr std::size_t kMaxLoggedError = 512;

// One check; `tidied` false asks for the leftovers of earlier installs to go first, and turns true once
// an updater could do that.
std::optional<std::string> check_pass(const platform::UpdaterSource& source, bool& tidied) {
    auto updater = source();
    if (!updater) {
        velnor::log_line("[update] updater unavailable: " + updater.error());
        return std::nullopt;
    }
    if (!tidied) {
        (*updater)->remove_leftovers();
        tidied = true;
    }
    auto found = (*updater)->check();
    if (!found) {
        velnor::log_line("[update] check failed: " + velnor::excerpt(found.error(), kMaxLoggedError));
        return std::nullopt;
    }
    if (!found.value()) return std::nullopt;
    return found.value()->version;
}

}  // namespace

std::optional<std::string> check_once(const platform::UpdaterSource& source) {
    bool tidied = true;
    return check_pass(source, tidied);
}

void run_check_loop(const platform::UpdaterSource& source, velnor::EventSink& events, const Sleeper& sleep) {
    bool tidied = false;
    for (;;) {
        std::optional<std::string> version;
        // A check that fails in any way is a failed check: the next one comes after the pause.
        (void)velnor::run_guarded("update", "check", [&] { version = check_pass(source, tidied); });
        if (version) {
            events.emit_to("main", "update-available", velnor::to_compact(velnor::Json(*version)));
            velnor::log_line("[update] available: " + velnor::excerpt(*version, kMaxLoggedError));
            return;
        }
        sleep(kRecheckInterval);
    }
}

void check_for_update(platform::UpdaterSource source, velnor::EventSink& events) {
    velnor::spawn_thread("", {.area = "update",
                              .what = "update-check thread",
                              .body =
                                  [source = std::move(source), &events] {
                                      run_check_loop(source, events, [](std::chrono::seconds pause) {
                                          std::this_thread::sleep_for(pause);
                                      });
                                  }})
        .detach();
}

namespace {

// The page shows the text on one line, as the log does: it may quote what a server sent, such as the
// manifest's URL.
velnor::Error shown(const std::string& error) {
    return velnor::Error{velnor::excerpt(error, kMaxLoggedError)};
}

}  // namespace

CommandResult install_update(const platform::UpdaterSource& source) {
    auto updater = source();
    if (!updater) return shown(updater.error());
    auto found = (*updater)->check();
    if (!found) return shown(found.error());
    if (!found.value()) return velnor::Error{"No update available."};
    if (auto installed = (*updater)->download_and_install(*found.value()); !installed) {
        return shown(installed.error());
    }
    if (auto restarted = (*updater)->restart(); !restarted) return shown(restarted.error());
    return nothing();
}

}  // namespace app::update

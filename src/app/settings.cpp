/*
 * Reads, checks and writes the settings file. Loading reads at most 1 MiB of a regular file,
 * checks that it is UTF-8, then streams it through a SAX reader that fills a Settings record from
 * the top-level object's known keys. Any refusal yields defaults and keeps a one-time copy of the
 * refused file aside. Saving renders the same field table, in order, as indented JSON and replaces
 * the file through a temporary sibling. Writers hold write_lock across load, change and save, so
 * each update in the process sees the previous one's result.
 */
#include "app/settings.hpp"

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/keep_aside.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/type_error.hpp"
#include "deployment.hpp"

namespace app::settings {
namespace fs = std::filesystem;

namespace {

// The file holds eleven short values; anything near this size is not one the program wrote, and
// reading it is not worth holding up every reader of the settings.
constexpr std::size_t kMaxSettingsFile = 1u << 20;

// OptionalFlag also accepts null, which maps to an unset optional.
enum class Kind { Text, Flag, OptionalFlag };

// Only the member pointer that matches kind is set: text for Text, flag for Flag, optional_flag
// for OptionalFlag; the other two stay null.
struct Field {
    std::string_view key;
    Kind kind;
    std::string Settings::*text = nullptr;
    bool Settings::*flag = nullptr;
    std::optional<bool> Settings::*optional_flag = nullptr;
};

// Declaration order is the file's key order.
const std::array<Field, 11> kFields{{
    {"proxyUrl", Kind::Text, &Settings::proxyUrl},
    {"instanceId", Kind::Text, &Settings::instanceId},
    {"assistantHotkey", Kind::Text, &Settings::assistantHotkey},
    {"dictationHotkey", Kind::Text, &Settings::dictationHotkey},
    {"telemetryEnabled", Kind::Flag, nullptr, &Settings::telemetryEnabled},
    {"cleanupEnabled", Kind::Flag, nullptr, &Settings::cleanupEnabled},
    {"toggleMode", Kind::Flag, nullptr, &Settings::toggleMode},
    {"runOnStartup", Kind::OptionalFlag, nullptr, nullptr, &Settings::runOnStartup},
    {"startMinimized", Kind::OptionalFlag, nullptr, nullptr, &Settings::startMinimized},
    {"installId", Kind::Text, &Settings::installId},
    {"telemetryChannel", Kind::Text, &Settings::telemetryChannel},
}};

// Supplies the expected-type phrase of a mismatch message; the final empty return is reached only
// by a value outside the three kinds.
std::string_view expectation(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::Flag:
            return "a boolean";
        case Kind::OptionalFlag:
            return "a boolean or null";
    }
    return "";
}

// Reads the document event by event: only the top-level object's known keys are kept, everything under
// an unknown key is skipped whatever its shape, and nothing is built in memory for skipped values.
class Reader final : public nlohmann::json_sax<velnor::Json> {
  public:
    // The record being filled; fields absent from the document keep their defaults.
    Settings settings;
    // The first failure's text; later failures do not overwrite it.
    std::string error;

    bool null() override { return scalar(velnor::Json(nullptr)); }
    bool boolean(bool value) override { return scalar(velnor::Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(velnor::Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(velnor::Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(velnor::Json(value)); }
    bool string(string_t& value) override { return scalar(velnor::Json(std::move(value))); }
    // A binary value counts as a scalar, so under a known key it is a type mismatch like any other
    // wrong type.
    bool binary(binary_t&) override { return scalar(velnor::Json::binary({})); }

    // The first object opened is the settings object itself: it moves depth_ from 0 to 1 without
    // being checked against a key.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return open(velnor::Json::object());
    }
    // Closing any object, including the top-level one, lowers depth_, and arrays do the same, so
    // depth_ counts the open containers.
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // A top-level array is refused at once; arrays deeper down go through open like nested
        // objects.
        if (depth_ == 0) return fail(velnor::invalid_type("sequence", "a settings object"));
        return open(velnor::Json::array());
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& key) override {
        // Keys of nested objects are ignored; only depth 1 names settings fields.
        if (depth_ != 1) return true;
        // Reset first, so an unknown key leaves current_ null and its value is skipped.
        current_ = nullptr;
        for (const Field& field : kFields) {
            if (field.key != key) continue;
            const auto index = static_cast<std::size_t>(&field - kFields.data());
            // A field repeated at top level fails the parse instead of letting the later value
            // win; two "toggleMode" keys stop at the second.
            if (seen_[index]) return fail("duplicate field `" + key + "`");
            seen_[index] = true;
            current_ = &field;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Syntax errors go through fail like type errors, and returning false stops the parse.
        return fail(velnor::json_error_text(ex));
    }

  private:
    // Returns false so that every caller can end the parse with one statement.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // A nested object or array: wrong for a known key, skipped under an unknown one.
    bool open(const velnor::Json& shape) {
        // {"toggleMode": {}} fails here, while {"extra": {"a": [1]}} only raises depth_ to 3 and
        // brings it back to 1.
        if (depth_ == 1 && current_ != nullptr) return mismatch(shape);
        ++depth_;
        return true;
    }

    bool scalar(const velnor::Json& value) {
        // A bare scalar as the whole document is refused, naming what it was.
        if (depth_ == 0)
            return fail(velnor::invalid_type(velnor::describe_value(value), "a settings object"));
        // Values inside skipped containers, or under unknown keys, are dropped without being
        // inspected.
        if (depth_ != 1 || current_ == nullptr) return true;
        const Field& field = *current_;
        // Cleared so that each key's value is taken once.
        current_ = nullptr;
        switch (field.kind) {
            case Kind::Text:
                if (!value.is_string()) return mismatch(value, field);
                settings.*field.text = value.get<std::string>();
                return true;
            case Kind::Flag:
                if (!value.is_boolean()) return mismatch(value, field);
                settings.*field.flag = value.get<bool>();
                return true;
            case Kind::OptionalFlag:
                if (value.is_null()) {
                    settings.*field.optional_flag = std::nullopt;
                } else if (value.is_boolean()) {
                    settings.*field.optional_flag = value.get<bool>();
                } else {
                    return mismatch(value, field);
                }
                return true;
        }
        return true;
    }

    // Used by open, which calls it only when current_ is non-null.
    bool mismatch(const velnor::Json& value) { return mismatch(value, *current_); }
    bool mismatch(const velnor::Json& value, const Field& field) {
        return fail(velnor::invalid_type(velnor::describe_value(value), expectation(field.kind)) +
                    " for field `" + std::string(field.key) + "`");
    }

    // 0 before the document's object opens, 1 inside it, higher inside nested containers.
    int depth_ = 0;
    const Field* current_ = nullptr;
    // One slot per kFields entry, matched by index, for finding duplicate keys.
    std::array<bool, kFields.size()> seen_{};
};

}  // namespace

std::string default_proxy_url() {
    return velnor::deployment::kAssistantUrl;
}

// Surrounding whitespace is trimmed first, and an empty result gives the default without a log
// line.
std::string Settings::proxy() const {
    const std::string_view url = velnor::text::trim(proxyUrl);
    if (url.empty()) return default_proxy_url();
    if (url.starts_with("wss://") && url.size() > 6) return std::string(url);
    if (url.starts_with("ws://")) {
        const std::string_view rest = url.substr(5);
        std::string_view host;
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
        } else {
            host = rest.substr(0, rest.find_first_of(":/"));
        }
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return std::string(url);
    }
    velnor::log_line("[settings] ignoring insecure proxy_url (needs wss://; ws:// only for localhost)");
    return default_proxy_url();
}

ConfigDir app_config_dir() {
    return velnor::paths::config_dir();
}

// A function-local static, so the one mutex exists from its first use by any caller.
std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<fs::path> settings_path(const ConfigDir& dir) {
    // Without a config dir there is no path; load_stored treats that as nothing stored, and
    // save_locked as an error.
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

std::string render(const Settings& s) {
    std::string out = "{\n";
    // Each field becomes one indented line in kFields order, such as   "toggleMode": false, and an
    // unset optional prints null.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const Field& field = kFields[i];
        out.append("  ");
        velnor::text::append_json_string(out, field.key, velnor::text::NotUtf8::kept);
        out.append(": ");
        switch (field.kind) {
            case Kind::Text:
                velnor::text::append_json_string(out, s.*field.text, velnor::text::NotUtf8::kept);
                break;
            case Kind::Flag:
                out.append(s.*field.flag ? "true" : "false");
                break;
            case Kind::OptionalFlag: {
                const std::optional<bool>& value = s.*field.optional_flag;
                out.append(!value ? "null" : *value ? "true" : "false");
                break;
            }
        }
        // Only the last field omits the comma, which keeps the output valid JSON.
        out.append(i + 1 < kFields.size() ? ",\n" : "\n");
    }
    out.append("}");
    return out;
}

velnor::Result<Settings> parse(std::string_view text) {
    Reader reader;
    // Strict parsing also rejects anything after the object, so the whole text must be one
    // document.
    const bool ok =
        velnor::Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
    // A failed parse that recorded no text still reports a generic reason.
    if (!ok) return velnor::Error{reader.error.empty() ? "unreadable settings document" : reader.error};
    return std::move(reader.settings);
}

namespace {

// A file the store does not take: named in one line, and kept aside once before a save can replace it.
// `bytes` are the ones just read, when they were: what lies at the path may have changed since.
void keep_refused(const fs::path& path, const std::string& problem, const std::string* bytes) {
    // One name only: the file stays and is read again by every load, which would otherwise add a copy.
    // A failed backup loses nothing yet: the file itself stays until the next save.
    const velnor::KeptAside kept = velnor::keep_aside(path, {velnor::Aside::Copy, 1, bytes});
    // The line names the path and the problem, and its suffix tells what became of the backup.
    const std::string line = "[settings] " + path.string() + " " + problem + "; ";
    switch (kept.outcome) {
        case velnor::KeptAside::Outcome::Kept:
            velnor::log_line(line + "backing up to .corrupt");
            break;
        case velnor::KeptAside::Outcome::NoFreeName:
            velnor::log_line(line + ".corrupt backup already exists \u2014 keeping it");
            break;
        case velnor::KeptAside::Outcome::Failed:
            velnor::log_line(line + "could not back it up (" + kept.error + ")");
            break;
    }
}

// An empty error from the reader is taken to mean that the path is no regular file.
std::string unread_problem(const velnor::FileRead& read) {
    return "cannot be read (" + (read.error.empty() ? std::string("not a regular file") : read.error) + ")";
}

}  // namespace

Stored load_stored(const ConfigDir& dir) {
    const auto path = settings_path(dir);
    // No config dir: defaults, not refused.
    if (!path) return {};
    // A FIFO, a device or an outsized file in its place is not read: it holds no settings of this
    // program, and reading it could hold up every reader of the settings.
    const velnor::FileRead read = velnor::read_regular_file(*path, kMaxSettingsFile);
    if (!read.bytes) {
        switch (read.failure) {
            // No file is the first run: defaults and not refused, so a later save simply creates
            // it.
            case velnor::ReadFailure::Missing:
                return {};
            case velnor::ReadFailure::NotRegular:
                // Nothing stored to keep: a save that can replace it loses nothing.
                velnor::log_line("[settings] " + path->string() + " " + unread_problem(read) +
                                 "; nothing to back up");
                return {Settings{}, true};
            // Nothing was read, so keep_refused gets no bytes and works from the path itself.
            case velnor::ReadFailure::TooLarge:
            case velnor::ReadFailure::Failed:
                keep_refused(*path, unread_problem(read), nullptr);
                return {Settings{}, true};
        }
    }
    const std::string& text = *read.bytes;
    // UTF-8 is checked before parsing, so such bytes are refused with their own reason; the bytes
    // already read are what gets kept aside.
    if (!velnor::text::is_valid_utf8(text)) {
        keep_refused(*path, "failed to parse (not UTF-8 text)", &text);
        return {Settings{}, true};
    }
    auto parsed = parse(text);
    // Success: the parsed record, not refused.
    if (parsed) return {std::move(parsed).value(), false};
    keep_refused(*path, "failed to parse (" + parsed.error() + ")", &text);
    return {Settings{}, true};
}

Settings load(const ConfigDir& dir) {
    return load_stored(dir).settings;
}

velnor::Status save_locked(const ConfigDir& dir, const Settings& settings) {
    const auto path = settings_path(dir);
    if (!path) return velnor::Error{"no config dir"};
    std::error_code ec;
    // Missing parent directories are created, and an error here ends the save before any file is
    // written.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return velnor::Error{ec.message()};

    // The rendered text goes to a fresh temporary name beside the file, which write_atomic puts in
    // its place.
    return velnor::write_atomic(*path, velnor::unique_temporary_sibling(*path), render(settings));
}

velnor::Status update(const ConfigDir& dir, const std::function<void(Settings&)>& change) {
    // Holding the lock from load to save keeps two updates in this process from reading the same
    // old record and losing one change. A refused file loads as defaults, so this save writes the
    // defaults plus the change over it.
    std::lock_guard lock(write_lock());
    Settings settings = load(dir);
    change(settings);
    return save_locked(dir, settings);
}

void set_instance_id(const ConfigDir& dir, const std::string& id) {
    std::lock_guard lock(write_lock());
    Settings settings = load(dir);
    // The save's status is discarded; this function reports nothing to its caller.
    if (settings.instanceId != id) settings.instanceId = id;
    (void)save_locked(dir, settings);
}

void apply_telemetry_choice(Settings& settings, bool enabled) {
    settings.telemetryEnabled = enabled;
    // Disabling forgets the install id, so enabling again later draws a new one; enabling while an
    // id is kept leaves that id as it is.
    if (!enabled) {
        settings.installId.clear();
    } else if (settings.installId.empty()) {
        settings.installId = new_uuid_v4();
    }
}

std::string new_uuid_v4() {
    std::random_device device;  // the system's random source
    std::array<unsigned char, 16> bytes;
    // Four 32-bit draws fill the 16 bytes, the lowest byte of each word first.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant; a byte 6 of 0xd3 becomes 0x43, and a byte 8 of 0xd3 becomes 0x93.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace app::settings

/*
 * Checks the settings store: render gives one fixed JSON layout, parse reads it strictly and names
 * each failure, and load, load_stored, update and set_instance_id are tested on a real file in a
 * scratch directory. render and parse are tested as a round trip. The file tests check what
 * loading logs, when it refuses a file, how it keeps the refused bytes aside, and what a failed
 * save leaves behind. The last tests cover the install id that the telemetry choice keeps and
 * which proxy URLs proxy() lets through. Each file test gets its own TempDir from the SettingsFile
 * fixture, so no file is shared between tests.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <thread>

#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::settings::Settings;
namespace settings = app::settings;
namespace fs = std::filesystem;

// The exact rendering of a default-constructed Settings: every key in this order, two-space
// indent, the string fields empty, three booleans false and the two optional booleans as null.
// Later tests compare render output with it byte for byte.
constexpr const char* kDefaultsText =
    "{\n"
    "  \"proxyUrl\": \"\",\n"
    "  \"instanceId\": \"\",\n"
    "  \"assistantHotkey\": \"\",\n"
    "  \"dictationHotkey\": \"\",\n"
    "  \"telemetryEnabled\": false,\n"
    "  \"cleanupEnabled\": false,\n"
    "  \"toggleMode\": false,\n"
    "  \"runOnStartup\": null,\n"
    "  \"startMinimized\": null,\n"
    "  \"installId\": \"\",\n"
    "  \"telemetryChannel\": \"\"\n"
    "}";

TEST(SettingsRender, WritesEveryKeyInOrderWithTheFileEscaping) {
    Settings odd;
    odd.proxyUrl = "wss://h/a\"b\\c/d";
    // The explicit length of 5 keeps the control bytes exactly as written, whatever the literal
    // holds.
    odd.instanceId = std::string("\b\t\n\f\r", 5);
    odd.assistantHotkey = std::string("\x01\x1f\x7f", 3);
    odd.dictationHotkey = "\u2325 \u21e7 Space";
    odd.telemetryEnabled = true;
    odd.cleanupEnabled = true;
    odd.toggleMode = true;
    // false, not null: render must tell a set optional boolean from an unset one, and parse must
    // read it back the same way.
    odd.runOnStartup = false;
    odd.startMinimized = true;
    odd.installId = "0f0e";
    // The length argument keeps the NUL byte. Built from the literal alone, the string would stop
    // at the NUL and hold only "a".
    odd.telemetryChannel = std::string("a\0b", 3);

    struct Case {
        Settings settings;
        std::string text;
    };
    const Case cases[] = {
        {Settings{}, kDefaultsText},
        {odd,
         "{\n"
         "  \"proxyUrl\": \"wss://h/a\\\"b\\\\c/d\",\n"
         "  \"instanceId\": \"\\b\\t\\n\\f\\r\",\n"
         "  \"assistantHotkey\": \"\\u0001\\u001f\x7f\",\n"
         "  \"dictationHotkey\": \"\u2325 \u21e7 Space\",\n"
         "  \"telemetryEnabled\": true,\n"
         "  \"cleanupEnabled\": true,\n"
         "  \"toggleMode\": true,\n"
         "  \"runOnStartup\": false,\n"
         "  \"startMinimized\": true,\n"
         "  \"installId\": \"0f0e\",\n"
         "  \"telemetryChannel\": \"a\\u0000b\"\n"
         "}"},
    };
    // Each case is checked both ways. The rendered text must match exactly, and parsing it back
    // must give an equal Settings, so render writes every field that operator== compares.
    for (const Case& c : cases) {
        const std::string text = settings::render(c.settings);
        EXPECT_EQ(text, c.text);
        auto back = settings::parse(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.settings);
    }
}

// What parse accepts: surrounding whitespace, null for the optional booleans, and unknown keys of
// any shape, repeated or deeply nested. "ToggleMode" differs from toggleMode only in case, so it
// counts as unknown. What it refuses: empty or blank text, top-level values that are not objects,
// wrong value types, a known key given twice, trailing text or commas, and a raw NUL.
TEST(SettingsParse, StrictReadingRules) {
    Settings toggled;
    toggled.toggleMode = true;
    Settings started;
    started.runOnStartup = true;
    started.startMinimized = false;

    struct Case {
        std::string text;
        std::optional<Settings> settings;  // none: unparsable
        std::string error;                 // part of the description
    };
    // 100000 opening brackets. Closed under an unknown key, the text parses. Left open, it must
    // report the end of input. As the top-level value, it must report a sequence type, so deep
    // nesting alone is never a reason to refuse.
    const std::string deep(100000, '[');
    const Case cases[] = {
        {"{}", Settings{}, ""},
        {" \n\t{ \"toggleMode\" :\ttrue } \r\n", toggled, ""},
        {R"({"runOnStartup": true, "startMinimized": false})", started, ""},
        {R"({"runOnStartup": null})", Settings{}, ""},
        {R"({"foo": [1, {"a": null}], "bar": "x", "ToggleMode": true})", Settings{}, ""},
        {R"({"foo": 1, "foo": 2})", Settings{}, ""},
        {R"({"x": )" + deep + std::string(deep.size(), ']') + "}", Settings{}, ""},
        {"", std::nullopt, "unexpected end of input"},
        {"   ", std::nullopt, "unexpected end of input"},
        {"null", std::nullopt, "invalid type: null, expected a settings object"},
        {"true", std::nullopt, "invalid type: boolean `true`"},
        {"12", std::nullopt, "invalid type: integer `12`"},
        {R"("settings")", std::nullopt, "invalid type: string \"settings\""},
        {"[]", std::nullopt, "invalid type: sequence"},
        {R"({"toggleMode": "true"})", std::nullopt,
         "invalid type: string \"true\", expected a boolean for field `toggleMode`"},
        {R"({"toggleMode": true, "toggleMode": true})", std::nullopt, "duplicate field `toggleMode`"},
        {R"({"proxyUrl": null})", std::nullopt, "invalid type: null, expected a string for field `proxyUrl`"},
        {R"({"runOnStartup": 1})", std::nullopt, "expected a boolean or null for field `runOnStartup`"},
        {R"({"installId": {"a": 1}})", std::nullopt, "invalid type: map, expected a string"},
        {R"({"cleanupEnabled": []})", std::nullopt, "invalid type: sequence, expected a boolean"},
        {"{} x", std::nullopt, "syntax error"},
        {"{}{}", std::nullopt, "syntax error"},
        {R"({"toggleMode": true,})", std::nullopt, "syntax error"},
        {std::string("{\"a\":\0}", 7), std::nullopt, "syntax error"},
        {R"({"x": )" + deep, std::nullopt, "unexpected end of input"},
        {deep, std::nullopt, "invalid type: sequence"},
    };
    // The trace holds only the first 80 characters, so the deep cases do not flood the failure
    // output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto parsed = settings::parse(c.text);
        if (c.settings) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.settings);
        } else {
            ASSERT_FALSE(parsed);
            // The expected text only needs to appear somewhere in the error. That lets one table
            // row name a type or field without fixing the whole sentence.
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
            // No message may contain the text json.exception. Errors come out only in the store's
            // own wording.
            EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos) << parsed.error();
        }
    }
}

// Each test gets a fresh TempDir. The config directory sits two levels below it, so the first save
// must create both. file and backup are the paths the tests expect the store to use, built from
// the directory.
class SettingsFile : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    settings::ConfigDir dir = scratch / "config" / "com.velnor.app";
    fs::path file = *dir / "settings.json";
    fs::path backup = *dir / "settings.json.corrupt";

    // Loads with standard error captured.
    std::pair<Settings, std::string> load_logged() {
        ::testing::internal::CaptureStderr();
        // CaptureStderr is started before the load so its log line is caught, and it is stopped
        // before returning, so a test sees only this load's output.
        Settings loaded = settings::load(dir);
        return {loaded, ::testing::internal::GetCapturedStderr()};
    }
};

// With no file, load returns defaults, logs nothing and creates no directory. Only the first
// update creates both directory levels, and the file it writes is exactly the rendering of the
// changed settings.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndFirstUpdateCreatesTheDirectories) {
    auto [loaded, log] = load_logged();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_EQ(log, "");
    EXPECT_FALSE(fs::exists(*dir));

    ASSERT_TRUE(settings::update(dir, [](Settings& s) { s.toggleMode = true; }));
    Settings expected;
    expected.toggleMode = true;
    EXPECT_EQ(testsupport::read_bytes(file), settings::render(expected));
    EXPECT_EQ(settings::load(dir), expected);
}

// An unknown key, however nested, neither logs nor triggers a backup. The next update writes from
// the parsed Settings, so "later" vanishes while the known cleanupEnabled value survives.
TEST_F(SettingsFile, UnknownKeysAreSkippedSilentlyAndDroppedByTheNextSave) {
    testsupport::write_file(file, R"({"later": {"x": [1]}, "cleanupEnabled": true})");
    auto [loaded, log] = load_logged();
    EXPECT_TRUE(loaded.cleanupEnabled);
    EXPECT_EQ(log, "");
    EXPECT_FALSE(fs::exists(backup));

    ASSERT_TRUE(settings::update(dir, [](Settings& s) { s.toggleMode = true; }));
    EXPECT_EQ(testsupport::read_bytes(file).find("later"), std::string::npos);
    EXPECT_TRUE(settings::load(dir).cleanupEnabled);
}

// In each case the first content fails to parse and must be backed up. The second content also
// fails, but it must not overwrite that first backup. The backup is removed at the top of the
// loop, so every case starts without one.
TEST_F(SettingsFile, UnparsableFileIsBackedUpOnceAndTheFirstContentIsKept) {
    struct Case {
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {"", "null"},
        {R"({"toggleMode": "true"})", "{} trailing"},
        {R"({"proxyUrl": "a", "proxyUrl": "b"})", "[1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        fs::remove(backup);
        testsupport::write_file(file, c.first);
        auto [loaded, log] = load_logged();
        EXPECT_EQ(loaded, Settings{});
        // rfind(head, 0) == 0 is a starts-with test. Together with the ending and the count of one
        // newline, it holds the log to a single line of this exact form.
        const std::string head = "[settings] " + file.string() + " failed to parse (";
        EXPECT_EQ(log.rfind(head, 0), 0u) << log;
        EXPECT_TRUE(log.ends_with("); backing up to .corrupt\n")) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        EXPECT_EQ(testsupport::read_bytes(backup), c.first);
        // Loading never changes settings.json itself. A later save replaces it, and until then the
        // backup and the file hold the same bytes.
        EXPECT_EQ(testsupport::read_bytes(file), c.first) << "the unparsable file stays in place";

        testsupport::write_file(file, c.second);
        auto [again, log2] = load_logged();
        EXPECT_EQ(again, Settings{});
        EXPECT_EQ(log2.rfind(head, 0), 0u) << log2;
        // The second failure logs that the backup is kept, and the backup still holds the first
        // case's content, not the second's.
        EXPECT_TRUE(log2.ends_with("); .corrupt backup already exists \u2014 keeping it\n")) << log2;
        EXPECT_EQ(testsupport::read_bytes(backup), c.first);
    }
}

// The duplicate-key error from parse is carried into the log line, inside its parentheses.
TEST_F(SettingsFile, DuplicateKeyLineNamesTheField) {
    testsupport::write_file(file, R"({"toggleMode": true, "toggleMode": false})");
    auto [loaded, log] = load_logged();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_NE(log.find("(duplicate field `toggleMode`)"), std::string::npos) << log;
}

// Every case must load as defaults, and stored.refused must be true exactly when the case gives a
// problem text. bound is 1 << 20 = 1048576, the number the oversize message names.
TEST_F(SettingsFile, HostileFilesGiveDefaultsWithoutCrashing) {
    struct Case {
        const char* what;
        std::string content;
        const char* problem;  // how the line names what is wrong with it
    };
    // The reader takes up to a mebibyte: anything larger is not a settings file of this program.
    const std::size_t bound = 1 << 20;
    // The prefix is 13 bytes, the padding bound − 16 bytes and the closing quote and brace 2, so
    // the file is bound − 1 bytes. It is read and parsed, and its unknown key is skipped silently.
    const std::string huge_valid = "{\"padding\": \"" + std::string(bound - 16, 'a') + "\"}";
    const Case cases[] = {
        {"invalid UTF-8", std::string("{\"proxyUrl\": \"\xff\xfe\"}"), "failed to parse (not UTF-8 text)"},
        {"overlong UTF-8", std::string("{\"proxyUrl\": \"\xc0\xaf\"}"), "failed to parse (not UTF-8 text)"},
        {"surrogate in UTF-8", std::string("{\"proxyUrl\": \"\xed\xa0\x80\"}"),
         "failed to parse (not UTF-8 text)"},
        {"a single 0xFE byte", "\xfe", "failed to parse (not UTF-8 text)"},
        {"NUL bytes", std::string("\0\0\0{}", 5), "failed to parse ("},
        {"NUL inside a string", std::string("{\"proxyUrl\": \"a\0b\"}", 19), "failed to parse ("},
        {"deep nesting", std::string(bound, '['), "failed to parse ("},
        {"deep nesting under a key", "{\"x\": " + std::string(bound - 6, '['), "failed to parse ("},
        {"huge garbage", std::string(bound, '}'), "failed to parse ("},
        {"huge but valid", huge_valid, nullptr},
        {"garbage over the bound", std::string(bound + 1, '}'), "cannot be read (larger than 1048576 bytes)"},
        {"valid over the bound", "{\"toggleMode\": true, \"p\": \"" + std::string(bound, 'a') + "\"}",
         "cannot be read (larger than 1048576 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(backup);
        testsupport::write_file(file, c.content);
        ::testing::internal::CaptureStderr();
        // load_stored returns the Stored record: the settings plus a refused flag that load does
        // not give. That flag tells a rejected file from a clean one.
        const settings::Stored stored = settings::load_stored(dir);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stored.settings, Settings{});
        EXPECT_EQ(stored.refused, c.problem != nullptr);
        if (!c.problem) {
            EXPECT_EQ(log, "");
            EXPECT_FALSE(fs::exists(backup));
            continue;
        }
        // Whatever the store refuses is kept aside, byte for byte, before any save can replace it.
        EXPECT_EQ(log.rfind("[settings] " + file.string() + " " + c.problem, 0), 0u) << log.substr(0, 300);
        // Parse failures and oversize refusals end with the same backing-up words. Deep nesting of
        // exactly bound bytes fails to parse, while bound + 1 bytes are refused as too large, so
        // the size limit includes bound itself.
        EXPECT_TRUE(log.ends_with("; backing up to .corrupt\n")) << log.substr(0, 300);
        EXPECT_EQ(testsupport::read_bytes(backup), c.content);
        // After the backup, a save must succeed. It replaces settings.json while the backup keeps
        // the refused bytes.
        ASSERT_TRUE(settings::update(dir, [](Settings& s) { s.toggleMode = true; }));
        EXPECT_EQ(testsupport::read_bytes(backup), c.content) << "the save replaced the file, not the backup";
        EXPECT_TRUE(settings::load(dir).toggleMode);
    }
}

// What stands in the file's place but is no file is read at once as nothing, so start-up never waits on
// a FIFO nor reads a device without end. It holds nothing stored: named, and not copied.
TEST_F(SettingsFile, NotAFileIsRefusedWithoutACopy) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"link to /dev/urandom", [&] { fs::create_symlink("/dev/urandom", file); }},
        {"directory", [&] { fs::create_directory(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The config directory does not exist at first. After the first round, create_directories
        // does nothing.
        fs::create_directories(*dir);
        c.make();
        ::testing::internal::CaptureStderr();
        const settings::Stored stored = settings::load_stored(dir);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stored.settings, Settings{});
        EXPECT_TRUE(stored.refused);
        EXPECT_EQ(log, "[settings] " + file.string() +
                           " cannot be read (not a regular file); nothing to back up\n");
        // symlink_status also sees a dangling link, so no backup entry of any kind may exist.
        EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
        // remove_all does not follow a symlink. It removes the link itself, the FIFO or the
        // directory, clearing the path for the next case.
        fs::remove_all(file);
    }
    // A link is followed: one to a real file is read as that file.
    testsupport::write_file(scratch / "elsewhere.json", R"({"toggleMode": true})");
    // A link to a regular file is loaded through the link, and it is not reported as refused.
    fs::create_symlink(scratch / "elsewhere.json", file);
    EXPECT_TRUE(settings::load(dir).toggleMode);
    EXPECT_FALSE(settings::load_stored(dir).refused);
}

// A file far over the bound is kept aside as it is, without reading or writing its bytes: a sparse
// gigabyte takes no time and no room.
TEST_F(SettingsFile, OutsizedFileIsKeptAsTheSameFile) {
    // The text has no closing brace. It is only there so the start of the backup can be recognised
    // later.
    testsupport::write_file(file, R"({"runOnStartup": false, "installId": "kept")");
    // resize_file pads the file with zero bytes up to 1 << 30 = 1073741824, far over 1048576. The
    // size check therefore refuses it before any parsing.
    fs::resize_file(file, std::uintmax_t{1} << 30);
    auto [loaded, log] = load_logged();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_EQ(log, "[settings] " + file.string() +
                       " cannot be read (larger than 1048576 bytes); backing up to .corrupt\n");
    // equivalent holds only when both paths name the same file. So the backup is another name for
    // the oversized file itself, not a copy.
    EXPECT_TRUE(fs::equivalent(file, backup));
    // The save writes a new settings.json and leaves the backup at its full 1 GiB size.
    ASSERT_TRUE(settings::update(dir, [](Settings& s) { s.cleanupEnabled = true; }));
    EXPECT_TRUE(settings::load(dir).cleanupEnabled);
    EXPECT_EQ(fs::file_size(backup), std::uintmax_t{1} << 30);
    std::ifstream kept(backup);
    // The 23 bytes are the opening written before the resize, which shows the backup holds the
    // original content.
    std::string head(23, '\0');
    kept.read(head.data(), 23);
    EXPECT_EQ(head, R"({"runOnStartup": false,)");

    // Once there is a backup it stays the first one.
    testsupport::write_file(file, std::string((1 << 20) + 1, ' '));
    auto [again, log2] = load_logged();
    EXPECT_TRUE(log2.ends_with("; .corrupt backup already exists \u2014 keeping it\n")) << log2;
    EXPECT_EQ(fs::file_size(backup), std::uintmax_t{1} << 30);
}

// A file its owner may not read (mode 000) is named with the system's words and kept aside all the same.
TEST_F(SettingsFile, UnreadableFileIsKeptAside) {
    testsupport::write_file(file, R"({"runOnStartup": false})");
    fs::permissions(file, fs::perms::none);
    // Root reads anything: as root, the directory and the file go to "nobody", who reads as their owner.
    const bool root = ::geteuid() == 0;
    if (root) {
        // As root, the scratch and config directories gain execute bits for group and others, so
        // the lower identity can still reach dir.
        for (const fs::path& up : {scratch.path(), scratch / "config"}) {
            fs::permissions(up, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        }
        // The directory and the file are given to the identity named in the comment above, so the
        // mode-000 file is denied to a reader that acts as its owner.
        ASSERT_EQ(::chown(dir->c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    settings::Stored stored;
    std::string log;
    // setfsuid changes only the calling thread's file-system identity. Switching inside a separate
    // thread leaves the main thread's root rights for the checks that follow.
    std::thread reader([&] {
        if (root) ::setfsuid(65534);
        ::testing::internal::CaptureStderr();
        stored = settings::load_stored(dir);
        log = ::testing::internal::GetCapturedStderr();
    });
    reader.join();
    EXPECT_TRUE(stored.refused);
    EXPECT_EQ(
        log, "[settings] " + file.string() + " cannot be read (Permission denied); backing up to .corrupt\n");
    // Owner read is restored on settings.json before the backup's bytes are compared.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(testsupport::read_bytes(backup), R"({"runOnStartup": false})");
}

// A backup that cannot be made is said as such: the file stays, so nothing is lost yet.
TEST_F(SettingsFile, ABackupThatFailsIsNotReportedAsMade) {
    // SmallDisk mounts a 1 MiB file system on dir. Without root it cannot mount, and the test is
    // skipped.
    const testsupport::SmallDisk disk(*dir, "1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    testsupport::write_file(file, "{} trailing");
    // The file is written first and the mount is then made read-only, so loading can read it but
    // cannot create a backup.
    ASSERT_TRUE(disk.make_read_only());
    auto [loaded, log] = load_logged();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_EQ(log.rfind("[settings] " + file.string() + " failed to parse (", 0), 0u) << log;
    // The failed backup is reported with the system's error text, still on the single log line. No
    // backup appears, and the unparsable file is left as it was.
    EXPECT_TRUE(log.ends_with("); could not back it up (Read-only file system)\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(testsupport::read_bytes(file), "{} trailing");
}

// Setting the same id still saves. The rewrite is visible because the unknown "stale" key
// disappears, and a second call with a new id is then loaded back.
TEST_F(SettingsFile, SetInstanceIdRewritesEvenWhenUnchanged) {
    testsupport::write_file(file, R"({"instanceId": "abc", "stale": 1})");
    settings::set_instance_id(dir, "abc");
    const std::string text = testsupport::read_bytes(file);
    EXPECT_EQ(text.find("stale"), std::string::npos);
    EXPECT_NE(text.find("\"instanceId\": \"abc\""), std::string::npos);
    settings::set_instance_id(dir, "xyz");
    EXPECT_EQ(settings::load(dir).instanceId, "xyz");
}

// Each error is the bare system text: "Not a directory" when the directory's parent is a plain
// file, "Is a directory" when settings.json is a directory. A missing ConfigDir gives "no config
// dir" without touching the disk.
TEST_F(SettingsFile, SaveFailuresReturnTheSystemTextAndKeepTheOldFile) {
    EXPECT_EQ(settings::update(std::nullopt, [](Settings&) {}).error(), "no config dir");

    // The configuration directory's parent is a regular file.
    testsupport::write_file(scratch / "plain", "x");
    const settings::ConfigDir blocked = scratch / "plain" / "com.velnor.app";
    auto status = settings::update(blocked, [](Settings&) {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Not a directory");

    // settings.json is a directory that a rename cannot replace: the sibling is removed again.
    fs::create_directories(file / "inside");
    status = settings::update(dir, [](Settings& s) { s.toggleMode = true; });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Is a directory");
    // After the failed rename, no settings.json.tmp.* sibling may remain in the directory.
    for (const auto& entry : fs::directory_iterator(*dir)) {
        EXPECT_EQ(entry.path().filename().string().find("settings.json.tmp."), std::string::npos);
    }
}

// The file is saved first, and the directory is then made read and execute only. The second save
// must fail with "Permission denied", and the bytes on disk must stay those of the first save.
TEST_F(SettingsFile, ReadOnlyDirectoryFailsTheSaveAndLeavesTheFileIntact) {
    ASSERT_TRUE(settings::update(dir, [](Settings& s) { s.cleanupEnabled = true; }));
    const std::string before = testsupport::read_bytes(file);
    fs::permissions(*dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    velnor::Status status;
    // Root ignores permission bits; a thread whose file-system identity is "nobody" does not.
    std::thread writer([&] {
        if (::geteuid() == 0) ::setfsuid(65534);
        status = settings::update(dir, [](Settings& s) { s.toggleMode = true; });
    });
    writer.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Permission denied");
    EXPECT_EQ(testsupport::read_bytes(file), before);
}

// The install id must be a lowercase version-4 UUID. A repeated true keeps the existing id, false
// clears it, and a later true makes a new one different from the first.
TEST(SettingsTelemetryChoice, InstallIdLivesWhileUsageDataIsOn) {
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    Settings s;
    settings::apply_telemetry_choice(s, true);
    EXPECT_TRUE(s.telemetryEnabled);
    EXPECT_TRUE(std::regex_match(s.installId, uuid)) << s.installId;
    const std::string first = s.installId;
    settings::apply_telemetry_choice(s, true);
    EXPECT_EQ(s.installId, first);
    settings::apply_telemetry_choice(s, false);
    EXPECT_FALSE(s.telemetryEnabled);
    EXPECT_EQ(s.installId, "");
    settings::apply_telemetry_choice(s, true);
    EXPECT_TRUE(std::regex_match(s.installId, uuid));
    EXPECT_NE(s.installId, first);
}

TEST(SettingsProxy, AcceptsSecureOrLocalUrlsOnly) {
    // The fallback must itself pass the secure rule, since every rejected value turns into it.
    const std::string fallback = settings::default_proxy_url();
    ASSERT_TRUE(fallback.starts_with("wss://"));
    struct Case {
        std::string stored;
        std::string effective;
        bool logged;
    };
    const Case cases[] = {
        {"", fallback, false},
        {" \t\u3000 ", fallback, false},
        {"  wss://example.test/ws  ", "wss://example.test/ws", false},
        {"wss://", fallback, true},
        {"wss://x", "wss://x", false},
        {"ws://localhost:876/ws", "ws://localhost:876/ws", false},
        {"ws://127.0.0.1", "ws://127.0.0.1", false},
        {"ws://[::1]:900/", "ws://[::1]:900/", false},
        {"ws://[::1", fallback, true},
        {"ws://localhost.example.test/", fallback, true},
        {"ws://LOCALHOST/", fallback, true},
        {"ws://example.test:80/", fallback, true},
        {"ws://", fallback, true},
        {"WSS://example.test", fallback, true},
        {"https://example.test", fallback, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Settings s;
        s.proxyUrl = c.stored;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(s.proxy(), c.effective);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log,
                  c.logged
                      ? "[settings] ignoring insecure proxy_url (needs wss://; ws:// only for localhost)\n"
                      : "");
    }
}

}  // namespace

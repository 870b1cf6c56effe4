/*
 * Checks the synchronous side of app::Dispatcher and the command table it draws from. The table
 * tests pin each sampled command's argument kind, argument key and async flag. The DispatcherTest
 * fixture registers four bodies and drives them through dispatch and apptest::call, comparing
 * reply texts exactly. A name is looked up before its argument is checked, and the argument is
 * checked before any body runs, so the fixture's `runs` counter stays at zero on every rejected
 * call.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "replies.hpp"

namespace {

using apptest::Outcome;
using velnor::Json;

TEST(CommandTable, HoldsTheThirtyFiveCommandsWithTheirArguments) {
    std::set<std::string_view> names;
    for (const app::CommandDef& def : app::command_table()) {
        names.insert(def.name);
        // A command takes an argument exactly when it names a key for it: ArgKind::None goes only
        // with an empty key.
        EXPECT_EQ(def.arg == app::ArgKind::None, def.key.empty()) << def.name;
    }
    // Counted through a set, so a name listed twice would bring the count below 35.
    EXPECT_EQ(names.size(), 35u);
    struct Case {
        std::string_view name;
        app::ArgKind arg;
        std::string_view key;
        bool async;
    };
    // A sample of the table, not all 35 rows; it includes every command marked async.
    const Case cases[] = {
        {"get_settings", app::ArgKind::None, "", false},
        {"delete_recording", app::ArgKind::Text, "id", false},
        {"import_file", app::ArgKind::Text, "path", false},
        {"insert_text", app::ArgKind::Text, "text", true},
        {"set_assistant_hotkey", app::ArgKind::Text, "combo", false},
        {"set_recording_mode", app::ArgKind::Flag, "toggle", false},
        {"set_cleanup", app::ArgKind::Flag, "enabled", false},
        {"set_proxy_url", app::ArgKind::Text, "url", false},
        {"open_privacy_settings", app::ArgKind::Text, "pane", false},
        {"request_microphone", app::ArgKind::None, "", true},
        {"install_update", app::ArgKind::None, "", true},
        {"close_panel", app::ArgKind::None, "", false},
        {"quit_app", app::ArgKind::None, "", false},
    };
    for (const Case& c : cases) {
        const app::CommandDef* def = app::find_command(c.name);
        ASSERT_NE(def, nullptr) << c.name;
        EXPECT_EQ(def->arg, c.arg) << c.name;
        EXPECT_EQ(def->key, c.key) << c.name;
        EXPECT_EQ(def->async, c.async) << c.name;
    }
    int async = 0;
    for (const app::CommandDef& def : app::command_table()) async += def.async ? 1 : 0;
    // With the cases above, this makes insert_text, request_microphone and install_update the only
    // async commands.
    EXPECT_EQ(async, 3);
}

// Each counting body bumps `runs`, so a test can prove that no body ran; import_file's body only
// returns an error and does not count.
class DispatcherTest : public ::testing::Test {
  protected:
    app::Dispatcher d;
    std::atomic<int> runs{0};
    std::string last_text;
    bool last_flag = false;

    void SetUp() override {
        ASSERT_TRUE(d.add("set_hotkey",
                          app::Dispatcher::TextBody([this](const std::string& combo) -> app::CommandResult {
                              ++runs;
                              last_text = combo;
                              return app::nothing();
                          })));
        ASSERT_TRUE(d.add("set_telemetry", app::Dispatcher::FlagBody([this](bool on) -> app::CommandResult {
                              ++runs;
                              last_flag = on;
                              return app::nothing();
                          })));
        ASSERT_TRUE(d.add("model_status", app::Dispatcher::NoArgBody([this]() -> app::CommandResult {
                              ++runs;
                              return Json("ready");
                          })));
        ASSERT_TRUE(
            d.add("import_file", app::Dispatcher::TextBody([](const std::string& path) -> app::CommandResult {
                      return velnor::Error{"cannot import " + path};
                  })));
    }
};

// Lookup is exact: a different case, a trailing space, an empty or prefixed name all miss, as does
// a table name with no registered body.
TEST_F(DispatcherTest, NamesOutsideTheTableOrWithoutABodyAreNotHandled) {
    for (const std::string name : {"get_setting", "Get_settings", "", "model_status ", "plugin:app|version",
                                   "get_clips" /* in the table, but no body registered here */}) {
        SCOPED_TRACE(name);
        apptest::Replies replies;
        // An unhandled name makes dispatch return false and send nothing, while apptest::call
        // still gets the "not found" error.
        EXPECT_FALSE(d.dispatch(name, Json::object(), replies.reply()));
        EXPECT_TRUE(replies.now().empty());
        const Outcome outcome = apptest::call(d, name);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, "Command " + name + " not found");
    }
    EXPECT_EQ(runs.load(), 0);
}

// Each message names the key and the command; a missing key, a differently cased key, or a null or
// array argument all report the missing key, while a present key of the wrong JSON type reports
// the type found.
TEST_F(DispatcherTest, ArgumentErrorsAreRejectedBeforeTheBodyRuns) {
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const std::string combo = "invalid args `combo` for command `set_hotkey`: ";
    const std::string enabled = "invalid args `enabled` for command `set_telemetry`: ";
    const Case cases[] = {
        {"set_hotkey", Json::object(), combo + "command set_hotkey missing required key combo"},
        {"set_hotkey", Json::parse(R"({"Combo": "x"})"),
         combo + "command set_hotkey missing required key combo"},
        {"set_hotkey", Json(nullptr), combo + "command set_hotkey missing required key combo"},
        {"set_hotkey", Json::parse(R"(["combo"])"), combo + "command set_hotkey missing required key combo"},
        {"set_hotkey", Json::parse(R"({"combo": 5})"),
         combo + "invalid type: integer `5`, expected a string"},
        {"set_hotkey", Json::parse(R"({"combo": null})"), combo + "invalid type: null, expected a string"},
        {"set_hotkey", Json::parse(R"({"combo": true})"),
         combo + "invalid type: boolean `true`, expected a string"},
        {"set_hotkey", Json::parse(R"({"combo": ["a"]})"),
         combo + "invalid type: sequence, expected a string"},
        {"set_telemetry", Json::object(), enabled + "command set_telemetry missing required key enabled"},
        {"set_telemetry", Json::parse(R"({"enabled": 1})"),
         enabled + "invalid type: integer `1`, expected a boolean"},
        {"set_telemetry", Json::parse(R"({"enabled": 1.5})"),
         enabled + "invalid type: floating point `1.5`, expected a boolean"},
        {"set_telemetry", Json::parse(R"({"enabled": "true"})"),
         enabled + "invalid type: string \"true\", expected a boolean"},
        {"set_telemetry", Json::parse(R"({"enabled": {}})"),
         enabled + "invalid type: map, expected a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Outcome outcome = apptest::call(d, c.name, c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, c.error);
    }
    // The argument is checked before the body, so none of these rejected calls ran one.
    EXPECT_EQ(runs.load(), 0);
}

// Keys other than the command's own are ignored, and a body's result is sent as its JSON text:
// app::nothing() as null, the string ready in quotes.
TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndResultsBecomeReplies) {
    Outcome outcome = apptest::call(d, "set_telemetry", Json::parse(R"({"enabled": true, "x": 1})"));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, "null");
    EXPECT_TRUE(last_flag);

    // The unrelated `text` key with a wrong type does not matter; only `combo` is read.
    outcome = apptest::call(d, "set_hotkey", Json::parse(R"({"text": 1, "combo": "\u2325 Space"})"));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(last_text, "\u2325 Space");

    // A command without arguments ignores whatever it is given.
    for (const Json& args : {Json::object(), Json(nullptr), Json::parse(R"({"id": 3})"), Json::array()}) {
        outcome = apptest::call(d, "model_status", args);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.text, "\"ready\"");
    }

    // An error returned by a body becomes a failed reply carrying its message.
    outcome = apptest::call(d, "import_file", Json::parse(R"({"path": "/x.wav"})"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "cannot import /x.wav");
}

// add refuses a name outside the table with this message, a Flag body offered for get_clips, and a
// second body for set_hotkey, which SetUp already registered.
TEST_F(DispatcherTest, RegistrationChecksTheTable) {
    EXPECT_EQ(d.add("get_setting", app::Dispatcher::NoArgBody([] { return app::nothing(); })).error(),
              "no command get_setting in the command table");
    EXPECT_FALSE(d.add("get_clips", app::Dispatcher::FlagBody([](bool) { return app::nothing(); })));
    EXPECT_FALSE(
        d.add("set_hotkey", app::Dispatcher::TextBody([](const std::string&) { return app::nothing(); })));
    EXPECT_TRUE(d.has("set_hotkey"));
    // The refused registration left get_clips without a body.
    EXPECT_FALSE(d.has("get_clips"));
}

TEST(ReplyHandle, DeliversOnlyTheFirstReply) {
    apptest::Replies replies;
    app::Reply reply = replies.reply();
    reply.send(Json(1));
    // Dropped: the handle has already sent the number 1, so this error never reaches `replies`.
    reply.send(velnor::Error{"late"});
    EXPECT_TRUE(reply.sent());
    const auto got = replies.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1");
}

}  // namespace

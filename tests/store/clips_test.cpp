// Clip record forms, the clip file and the page commands over the history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "clip_samples.hpp"
#include "store/clips.hpp"

using namespace cliptest;

// clip_stamp takes both values from one timespec: the id is the letter plus whole nanoseconds
// since the epoch in decimal, and createdAt is milliseconds. For {1700000000, 123456789} the id is
// "r1700000000123456789" and createdAt is 1700000000*1000 + 123 = 1700000000123. Readings before
// the epoch count as 0.
TEST(ClipStamp, IdAndCreatedAtComeFromOneReading) {
    struct Case {
        std::timespec reading;
        char letter;
        std::string id;
        std::uint64_t created_at;
    };
    // {1, 999999} is 1000999999 ns, so the id is f1000999999 and createdAt is 1000, because 999999
    // ns falls short of a millisecond. {0, 5} shows there is no zero padding: "r5".
    const Case cases[] = {
        {{1700000000, 123456789}, 'r', "r1700000000123456789", 1700000000123},
        {{1, 999999}, 'f', "f1000999999", 1000},
        {{0, 5}, 'r', "r5", 0},
        {{-5, 0}, 'r', "r0", 0},  // before the epoch counts as 0
        {{-1, 999999999}, 'f', "f0", 0},
        // Past 64-bit nanoseconds: the id keeps every digit.
        {{std::numeric_limits<std::time_t>::max(), 999999999},
         'r',
         "r9223372036854775807999999999",
         9223372036854775807ull * 1000u + 999u},
    };
    for (const auto& c : cases) {
        const auto stamp = store::clip_stamp(c.letter, c.reading);
        EXPECT_EQ(stamp.id, c.id);
        EXPECT_EQ(stamp.created_at, c.created_at) << c.id;
    }
}

// createdAt is not earlier than a millisecond reading taken just before. Dividing the id's
// nanoseconds by 1,000,000 gives createdAt exactly, which shows that one clock reading feeds both.
TEST(ClipStamp, NowUsesTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto stamp = store::clip_stamp_now('f');
    ASSERT_EQ(stamp.id.front(), 'f');
    EXPECT_GE(stamp.created_at, static_cast<std::uint64_t>(before));
    // The id's nanoseconds and createdAt's milliseconds agree.
    EXPECT_EQ(std::stoull(stamp.id.substr(1)) / 1'000'000, stamp.created_at);
}

// dur_text divides a sample count by 16000, dropping the remainder, and prints minutes:two-digit
// seconds. For example, 112000 / 16000 = 7 gives "0:07" and 59999 gives 3 seconds. Minutes do not
// roll into hours, so 3600 seconds is "60:00".
TEST(DurText, MinutesAndTwoDigitSeconds) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0:00"},
        {15'999, "0:00"},
        {16'000, "0:01"},
        {59'999, "0:03"},
        {112'000, "0:07"},
        {959'999, "0:59"},
        {960'000, "1:00"},
        {16'000 * 65, "1:05"},
        {16'000 * 720, "12:00"},
        {16'000 * 3'599, "59:59"},
        {16'000 * 3'600, "60:00"},
    };
    for (const auto& [samples, text] : cases) EXPECT_EQ(store::dur_text(samples), text) << samples;
}

TEST(ClipJson, CompactFormKeepsOrderAndOmissionRules) {
    EXPECT_EQ(store::clip_json(dictation()),
              R"({"id":"r1700000000123456789","text":"Hello \"world\"\n","raw":"hello world","empty":false,)"
              R"("app":"Firefox","hasAudio":true,"dur":"0:07","createdAt":1700000000123})");
    EXPECT_EQ(store::clip_json(import_clip()),
              "{\"id\":\"f42\",\"text\":\"Grüße\\t\\u0001\",\"empty\":true,\"app\":null,\"hasAudio\":false,"
              "\"dur\":\"12:00\",\"createdAt\":42}");
    // get_clips carries the same form.
    EXPECT_EQ(velnor::to_compact(store::clip_value(dictation())), store::clip_json(dictation()));
    // Both samples must compact from clip_value to the same text clip_json writes, since get_clips
    // sends clip_value.
    EXPECT_EQ(velnor::to_compact(store::clip_value(import_clip())), store::clip_json(import_clip()));
}

// Our escaping against the JSON library's over the characters that need care: every ASCII byte, the
// edges of each UTF-8 length, and malformed sequences (which the library replaces by U+FFFD).
TEST(ClipJson, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    // Bytes 1 to 0x7F. NUL is tested separately with an explicit length, since a C string would
    // end there.
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    // The NUL string needs the (pointer, 12) constructor. The literal split after "\xE6" keeps the
    // hex escape from taking in the following "A".
    const std::string texts[] = {
        ascii,
        std::string("nul \0 inside", 12),
        "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
        "\xF4\x8F\xBF\xBF",
        "caf\u00E9 \u65E5\u672C \U0001F399 \"quoted\" back\\slash / slash",
        "\x80 lone continuation",
        "\xC0\x80 overlong nul",
        "\xC1\xBF overlong",
        "\xE0\x80\x80 and \xE0\x9F\xBF overlong",
        "\xED\xA0\x80 surrogate",
        "\xF0\x80\x80\x80 overlong, \xF4\x90\x80\x80 too large",
        "\xF5\x80\x80\x80 \xFF \xFE",
        "cut at the end \xE6\x97",
        "cut before ASCII \xE6"
        "A and \xF0\x9F\x8E",
        "",
    };
    // text, raw and app all get the same string, so every string field goes through the escaper.
    for (const std::string& text : texts) {
        ClipRecord clip = dictation();
        clip.text = text;
        clip.raw = text;
        clip.app = text;
        // The library's compact writing of clip_value is the reference for each string, malformed
        // ones included.
        EXPECT_EQ(store::clip_json(clip), velnor::to_compact(store::clip_value(clip))) << text;
    }
}

// clips_file_text uses two-space indents, ": " after keys and no trailing newline. An empty list
// is a bare "[]" with no inner line.
TEST(ClipsFile, PrettyLayout) {
    EXPECT_EQ(store::clips_file_text({}), "[]");
    EXPECT_EQ(store::clips_file_text({dictation(), import_clip()}),
              "[\n"
              "  {\n"
              "    \"id\": \"r1700000000123456789\",\n"
              "    \"text\": \"Hello \\\"world\\\"\\n\",\n"
              "    \"raw\": \"hello world\",\n"
              "    \"empty\": false,\n"
              "    \"app\": \"Firefox\",\n"
              "    \"hasAudio\": true,\n"
              "    \"dur\": \"0:07\",\n"
              "    \"createdAt\": 1700000000123\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"f42\",\n"
              "    \"text\": \"Grüße\\t\\u0001\",\n"
              "    \"empty\": true,\n"
              "    \"app\": null,\n"
              "    \"hasAudio\": false,\n"
              "    \"dur\": \"12:00\",\n"
              "    \"createdAt\": 42\n"
              "  }\n"
              "]");
}

// The reader keeps duplicate clips: dictation appears twice and survives the round trip.
TEST(ClipsFile, RoundTripsThroughTheReader) {
    const std::vector<ClipRecord> clips = {dictation(), import_clip(), dictation()};
    const auto back = store::parse_clips(store::clips_file_text(clips));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, clips);
}

// parse_clips accepts only an array of objects that each carry id, text, empty, hasAudio, dur and
// createdAt with the right JSON types. raw and app may be missing or null, and unknown keys are
// skipped. Any other fault rejects the whole text, as do a byte-order mark, comments and trailing
// data.
TEST(ClipsFile, StrictReader) {
    const std::string good =
        R"({"id":"r1","text":"t","empty":false,"app":null,"hasAudio":true,"dur":"0:01","createdAt":5})";
    // with replaces the first occurrence of a substring in the good clip and wraps the result in
    // an array. Each target must occur in good, or replace throws.
    auto with = [&](const std::string& replace, const std::string& by) {
        std::string s = good;
        s.replace(s.find(replace), replace.size(), by);
        return "[" + s + "]";
    };
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // createdAt must be a non-negative integer literal that fits in 64 bits. 18446744073709551615
    // (2^64-1) passes and one more fails. 5.5 and 5e3 fail too, although 5e3 is a whole number.
    const Case cases[] = {
        {"one good clip", "[" + good + "]", true},
        {"white space around", " \n\t[" + good + "]\r\n ", true},
        {"empty array", "[]", true},
        {"unknown key ignored", with("\"id\"", "\"extra\":{\"a\":[1,2]},\"id\""), true},
        {"raw null is absent", with("\"empty\"", "\"raw\":null,\"empty\""), true},
        {"app missing is absent", with("\"app\":null,", ""), true},
        {"keys in any order",
         R"([{"createdAt":5,"dur":"0:01","hasAudio":true,"empty":false,"text":"t","id":"r1"}])", true},
        {"missing dur", with("\"dur\":\"0:01\",", ""), false},
        {"missing id", with("\"id\":\"r1\",", ""), false},
        {"missing empty", with("\"empty\":false,", ""), false},
        {"missing hasAudio", with("\"hasAudio\":true,", ""), false},
        {"missing createdAt", with(",\"createdAt\":5", ""), false},
        {"duplicate key", with("\"text\":\"t\"", "\"text\":\"t\",\"text\":\"u\""), false},
        {"trailing text", "[" + good + "]x", false},
        {"second value", "[" + good + "][]", false},
        {"id a number", with("\"id\":\"r1\"", "\"id\":1"), false},
        {"empty a string", with("\"empty\":false", "\"empty\":\"false\""), false},
        {"raw a number", with("\"empty\"", "\"raw\":3,\"empty\""), false},
        {"app a bool", with("\"app\":null", "\"app\":true"), false},
        {"text null", with("\"text\":\"t\"", "\"text\":null"), false},
        {"createdAt negative", with("\"createdAt\":5", "\"createdAt\":-5"), false},
        {"createdAt fraction", with("\"createdAt\":5", "\"createdAt\":5.5"), false},
        {"createdAt exponent", with("\"createdAt\":5", "\"createdAt\":5e3"), false},
        {"createdAt beyond 64 bits", with("\"createdAt\":5", "\"createdAt\":18446744073709551616"), false},
        {"createdAt at 64-bit max", with("\"createdAt\":5", "\"createdAt\":18446744073709551615"), true},
        {"createdAt a string", with("\"createdAt\":5", "\"createdAt\":\"5\""), false},
        {"not an array", good, false},
        {"array of non-objects", "[1]", false},
        {"one bad clip among good", "[" + good + ",{}]", false},
        {"empty text", "", false},
        {"invalid UTF-8", with("\"t\"", "\"\xff\""), false},
        {"byte-order mark", "\xEF\xBB\xBF[]", false},
        {"comment", "[] // x", false},
        {"unterminated", "[" + good, false},
    };
    for (const auto& c : cases) {
        const auto parsed = store::parse_clips(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.name;
    }
    // A null raw and a missing app both load as empty optionals.
    const auto raw_null = store::parse_clips(with("\"empty\"", "\"raw\":null,\"empty\""));
    ASSERT_TRUE(raw_null && raw_null->size() == 1);
    EXPECT_FALSE((*raw_null)[0].raw.has_value());
    EXPECT_FALSE((*raw_null)[0].app.has_value());
}

// load_clips gives an empty list with no data directory, with no file, with a bad file or with a
// directory in its place. A bad file is renamed to clips.json.corrupt, the first backup name.
TEST(ClipsFile, LoadGivesEmptyHistoryOnAnyProblem) {
    TempDir dir;
    EXPECT_TRUE(store::load_clips(std::nullopt).empty());
    EXPECT_TRUE(store::load_clips(dir.path()).empty());  // no file
    write_file(dir.path() / "clips.json", "[{\"id\":\"r1\"}]");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store::load_clips(dir.path()).empty());
    testing::internal::GetCapturedStderr();
    // The broken file is kept aside, so that no save replaces it.
    EXPECT_FALSE(fs::exists(dir.path() / "clips.json"));
    EXPECT_EQ(read_bytes(dir.path() / "clips.json.corrupt"), "[{\"id\":\"r1\"}]");
    // A directory called clips.json is left where it is: there is no history in it to keep.
    fs::create_directory(dir.path() / "clips.json");
    EXPECT_TRUE(store::load_clips(dir.path()).empty());
}

// A history that is there but cannot be taken is moved aside with its bytes, with one line saying
// where; an earlier backup is never replaced. What is not a file at all holds no history to keep.
TEST(ClipsFile, UnreadableHistoryIsKeptAside) {
    // Each case puts something at clips.json while two backups already exist. Readable bytes that
    // fail to parse, or an oversized file, are moved to the next free name, clips.json.corrupt.2,
    // with the line "[store] <path> <problem>; backing up to clips.json.corrupt.2".
    const std::string good = store::clips_file_text({dictation(), import_clip()});
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string problem;  // the middle of the line; empty: nothing kept, nothing logged
    };
    // bytes returns a maker that writes fixed text to the given path.
    const auto bytes = [](std::string text) { return [text](const fs::path& p) { write_file(p, text); }; };
    // The nesting case wraps 200000 brackets in an unknown key "x", then completes the object with
    // the rest of a good file. The reader must stop at 256 levels even for a key it would ignore.
    const Case cases[] = {
        {"truncated", bytes(good.substr(0, good.size() / 2)), "failed to parse (parse error at line"},
        {"garbage",
         bytes("\x7f"
               "ELF\x02\x01\x01 not a history"),
         "failed to parse (parse error"},
        {"not UTF-8", bytes("[{\"id\":\"\xff\"}]"), "failed to parse (parse error"},
        {"a clip lacking a key", bytes("[{\"id\":\"r1\"}]"), "failed to parse (clip 0 is not a clip record)"},
        {"deeply nested unknown key",
         bytes("[{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "," + good.substr(5)),
         "failed to parse (nesting deeper than 256 levels)"},
        {"over the size bound",
         [](const fs::path& p) {
             // The file becomes (64 << 20) + 1 = 67108865 bytes, one over the 67108864-byte limit
             // in the message, so it is refused by size.
             write_file(p, "[");
             fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
         },
         "cannot be read (larger than 67108864 bytes)"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, ""},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "clips.json";
        c.make(file);
        // The outsized file is told by its size: reading it here would take longer than the test.
        const bool small = fs::is_regular_file(file) && fs::file_size(file) < (1u << 20);
        const std::string original = small ? read_bytes(file) : "";
        const auto same_bytes = [&](const fs::path& p) {
            return small ? read_bytes(p) == original : fs::file_size(p) == (std::uintmax_t{64} << 20) + 1;
        };
        // Two earlier backups stay as they are.
        write_file(dir.path() / "clips.json.corrupt", "first");
        write_file(dir.path() / "clips.json.corrupt.1", "second");

        testing::internal::CaptureStderr();
        // For the directory, the FIFO and the /dev/zero link, nothing is moved and nothing is
        // logged. The test only finishes if load_clips neither waits on the FIFO nor keeps reading
        // /dev/zero.
        EXPECT_TRUE(store::load_clips(dir.path()).empty());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_bytes(dir.path() / "clips.json.corrupt"), "first");
        EXPECT_EQ(read_bytes(dir.path() / "clips.json.corrupt.1"), "second");
        if (c.problem.empty()) {
            EXPECT_EQ(log, "");
            EXPECT_FALSE(fs::exists(dir.path() / "clips.json.corrupt.2"));
            continue;
        }
        // rfind(..., 0) == 0 is a starts-with check. The line begins with the full path of
        // clips.json.
        EXPECT_EQ(log.rfind("[store] " + file.string() + " " + c.problem, 0), 0u) << log.substr(0, 300);
        EXPECT_TRUE(log.ends_with("; backing up to clips.json.corrupt.2\n")) << log.substr(0, 300);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(same_bytes(dir.path() / "clips.json.corrupt.2")) << "the original bytes";

        // The next save writes a new history and keeps the backup.
        ASSERT_TRUE(store::save_clips(dir.path(), {dictation()}));
        EXPECT_EQ(store::load_clips(dir.path()), std::vector<ClipRecord>{dictation()});
        EXPECT_TRUE(same_bytes(dir.path() / "clips.json.corrupt.2"));
    }
}

// The record of the program's own synthetic keys, as its keyboard listener consults it.
#include <gtest/gtest.h>

#include "platform/linux/x11/synthetic_keys.hpp"

namespace platform::x11 {
namespace {

struct Key {
    int keycode;
    bool press;
};

struct Case {
    const char* name;
    std::vector<Key> sent;
    std::vector<Key> came_back;
    std::vector<bool> own;  // for each that came back: one of the program's
};

TEST(SyntheticKeysTest, CrossesOffWhatTheProgramSent) {
    const Case cases[] = {
        {"each sent key once, in order",
         {{50, false}, {38, true}, {38, false}},
         {{50, false}, {38, true}, {38, false}},
         {true, true, true}},
        {"the same key again is the user's", {{38, true}}, {{38, true}, {38, true}}, {true, false}},
        {"a press is not its release", {{38, true}}, {{38, false}, {38, true}}, {false, true}},
        {"a user's key between the program's ones",
         {{38, true}, {38, false}},
         {{38, true}, {66, true}, {38, false}},
         {true, false, true}},
        // The server drops a second press of a held modifier: what was sent before a key that came back
        // is not waited for any more.
        {"a key the server dropped is passed over",
         {{50, true}, {38, true}, {50, true}},
         {{38, true}, {50, true}, {50, true}},
         {true, true, false}},
        {"nothing sent", {}, {{38, true}}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticKeys keys;
        for (const Key& k : c.sent) keys.sent(k.keycode, k.press);
        std::vector<bool> own;
        for (const Key& k : c.came_back) own.push_back(keys.take(k.keycode, k.press));
        EXPECT_EQ(own, c.own);
    }
}

}  // namespace
}  // namespace platform::x11

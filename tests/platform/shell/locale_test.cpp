// The GTK/WebKit shell under a locale that writes a decimal comma: GTK takes that locale at its start,
// yet the windows' colours are applied and numbers cross the bridge as they were sent.
#include <gtk/gtk.h>
#include <locale.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "support/decimal_comma_locale.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace velnor_assets {
// Declared here and passed to the shell as its table of pages in SetUpTestSuite.
platform::AssetTable shell_test_pages();
}

namespace {

using testsupport::pump_until;
using velnor::Json;

// One shell for the whole program: GTK reads the locale once, when it starts.
class ShellUnderDecimalComma : public ::testing::Test {
  protected:
    // Everything is kept in heap-allocated statics so that one shell outlives all the tests and
    // TearDownTestSuite can delete the parts in a set order.
    static void SetUpTestSuite() {
        scratch_ = new testsupport::TempDir();
        unavailable_ =
            new std::string(testsupport::provide_decimal_comma_locale(scratch_->path() / "locales"));
        // An empty text means the locale could be provided. Otherwise no shell is made, and SetUp
        // fails each test with that text, so no test ever touches a null shell_.
        if (!unavailable_->empty()) return;
        ::setenv("LC_ALL", testsupport::kDecimalCommaLocale, 1);
        platform::ShellOptions options{"com.velnor.test", "9.9.9-test", velnor_assets::shell_test_pages(),
                                       scratch_->path() / "webdata"};
        auto made = platform::gtk::make_shell(std::move(options));
        // On failure this returns from SetUpTestSuite and leaves shell_ null.
        ASSERT_TRUE(made) << made.error();
        // Ownership leaves the result here and ends in TearDownTestSuite's delete.
        shell_ = std::move(*made).release();
        // Only "report" is handled: its args are stored whole for find_report. Any other command
        // returns false and is left unhandled here. The mutex guards reports_, which find_report
        // also reads.
        shell_->set_invoke_handler([](const platform::Invocation& call, const platform::Reply& reply) {
            if (call.command != "report") return false;
            std::lock_guard lock(mutex_);
            reports_.push_back(call.args);
            reply.resolve(nullptr);
            return true;
        });
    }
    // The shell goes before the scratch directory that holds its webdata. Each pointer may still
    // be null if setup stopped early, and deleting null is harmless.
    static void TearDownTestSuite() {
        delete shell_;
        delete unavailable_;
        delete scratch_;
    }
    void SetUp() override { ASSERT_EQ(*unavailable_, "") << "the test needs the locale"; }

    // Returns the first report whose "what" matches. The result is its "value", a null Json if
    // that key is absent, or nullopt if no report matches yet.
    static std::optional<Json> find_report(const std::string& what) {
        std::lock_guard lock(mutex_);
        for (const auto& r : reports_) {
            if (r.value("what", "") == what) return r.value("value", Json());
        }
        return std::nullopt;
    }

    // Finds the first toplevel whose role equals the given one. Only the list is freed; the
    // windows in it are left alone.
    static GtkWidget* toplevel(const std::string& role) {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* at = all; at != nullptr && found == nullptr; at = at->next) {
            const char* r = gtk_window_get_role(GTK_WINDOW(at->data));
            if (r != nullptr && role == r) found = GTK_WIDGET(at->data);
        }
        g_list_free(all);
        return found;
    }

    static inline testsupport::TempDir* scratch_ = nullptr;
    static inline std::string* unavailable_ = nullptr;
    static inline platform::Shell* shell_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::vector<Json> reports_;
};

TEST_F(ShellUnderDecimalComma, WindowColoursAreApplied) {
    // Confirms that the decimal-comma locale really is active in this process, so any number
    // formatted or parsed through the C locale in the steps below would use a comma.
    ASSERT_STREQ(localeconv()->decimal_point, ",") << "GTK took the locale of the environment";
    struct Row {
        const char* label;
        platform::Rgba colour;
    };
    // The three rows exercise alpha 255, 51 and 0; for example, the translucent row wants alpha
    // 51/255 = 0.2 and red 200/255 ≈ 0.784.
    const Row rows[] = {
        {"opaque", {22, 21, 26, 255}},  // the main window's
        {"translucent", {200, 100, 50, 51}},
        {"clear", {1, 2, 3, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        platform::WindowConfig config;
        config.label = row.label;
        config.page = std::string("index.html?role=") + row.label;
        config.title = row.label;
        config.size = {300, 200};
        config.background = row.colour;
        ASSERT_TRUE(shell_->create_window(config));
        GtkWidget* window = toplevel(row.label);
        ASSERT_NE(window, nullptr);
        GdkRGBA* got = nullptr;
        // The property comes back as a newly allocated GdkRGBA, freed below. The trailing nullptr
        // ends the property list.
        gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "background-color",
                              &got, nullptr);
        ASSERT_NE(got, nullptr);
        const double wanted[] = {row.colour.r / 255.0, row.colour.g / 255.0, row.colour.b / 255.0,
                                 row.colour.a / 255.0};
        const double seen[] = {got->red, got->green, got->blue, got->alpha};
        gdk_rgba_free(got);
        // The tolerance is half of one 8-bit step (0.5/255 ≈ 0.00196), so each channel must round
        // back to the exact byte that was configured.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen[i], wanted[i], 0.5 / 255) << "channel " << i;
    }
}

TEST_F(ShellUnderDecimalComma, NumbersCrossTheBridgeAsSent) {
    platform::WindowConfig config;
    config.label = "numbers";
    config.page = "index.html?role=numbers";
    config.title = "numbers";
    config.size = {300, 200};
    ASSERT_TRUE(shell_->create_window(config));
    // The emit below waits until the page has reported "ready".
    ASSERT_TRUE(pump_until([] { return find_report("ready").has_value(); }));
    // Covers a fraction, a larger number with a fraction, exponent notation and an integer.
    shell_->emit("ping", R"({"pct":0.4567,"big":12345.5,"tiny":1e-7,"whole":3})");
    ASSERT_TRUE(pump_until([] { return find_report("ping").has_value(); }));
    const Json ping = *find_report("ping");
    // Exact equality: the double must survive the round trip unchanged, not merely come close.
    EXPECT_EQ(ping["pct"].get<double>(), 0.4567);
    EXPECT_EQ(ping["big"].get<double>(), 12345.5);
    EXPECT_EQ(ping["tiny"].get<double>(), 1e-7);
    // The whole number is compared as the integer 3.
    EXPECT_EQ(ping["whole"], 3);
}

}  // namespace

// Desktop-entry names, and the front application of a real X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "frontapp/frontapp.hpp"
#include "platform/linux/front_window/desktop_entry.hpp"
#include "platform/linux/front_window/x11_front_application.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/x11_test_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;
using testsupport::write_file;

// Lays out a user and a system applications directory whose entries exercise locale names, a
// hidden entry, a file without the .desktop suffix, a class repeated in the system directory and
// whitespace around keys.
class DesktopEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The Name[...] variants and the Desktop Action group's own Name let the cases check that
        // the best locale match wins and that the action's name is never returned.
        write_file(
            user / "applications/writer.desktop",
            "[Desktop Entry]\nType=Application\nName=Writer\nName[de]=Schreiber\nName[de_AT]=Schreiberl\n"
            "Name[sr@latin]=Pisac\nStartupWMClass=WriterMain\n\n[Desktop Action New]\nName=New Document\n");
        write_file(user / "applications/org.example.Viewer.desktop",
                   "[Desktop Entry]\nName=Picture Viewer\n");
        write_file(user / "applications/hidden.desktop",
                   "[Desktop Entry]\nName=Gone\nHidden=true\nStartupWMClass=Ghost\n");
        write_file(user / "applications/notes.txt",
                   "[Desktop Entry]\nName=Not An Entry\nStartupWMClass=Notes\n");
        // Same class as writer.desktop in other letter case; the user directory comes first in
        // dirs(), so the cases expect Writer and never Shadow Writer.
        write_file(system / "applications/shadow.desktop",
                   "[Desktop Entry]\nName=Shadow Writer\nStartupWMClass=writermain\n");
        write_file(system / "applications/term.desktop", "# comment\n[Desktop Entry]\nName = Terminal \n");
    }
    // User directory first, then system; the order in which the lookup searches them decides which
    // entry wins.
    std::vector<fs::path> dirs() const {
        return {user.path() / "applications", system.path() / "applications"};
    }
    TempDir user, system;
};

TEST_F(DesktopEntryTest, NameByClassFileNameAndLocale) {
    struct Case {
        std::string instance, klass, locale;
        std::optional<std::string> expected;
    };
    // Traced: class WRITERMAIN with de_AT.UTF-8 matches StartupWMClass regardless of case, drops
    // the .UTF-8 part and finds Name[de_AT]=Schreiberl. de_DE.UTF-8 has no Name[de_DE], so it
    // falls back to Name[de]. fr_FR has neither and gets the plain Name. Hidden=true and the .txt
    // file give no name even though their classes match.
    const Case cases[] = {
        {"writer", "WriterMain", "", "Writer"},
        {"writer", "WriterMain", "C", "Writer"},
        {"x", "writermain", "de_DE.UTF-8", "Schreiber"},
        {"x", "WRITERMAIN", "de_AT.UTF-8", "Schreiberl"},
        {"x", "WriterMain", "sr_RS.UTF-8@latin", "Pisac"},
        {"x", "WriterMain", "fr_FR", "Writer"},
        {"viewer", "Viewer", "", "Picture Viewer"},  // reverse-domain file name
        {"term", "Term", "", "Terminal"},
        {"ghost", "Ghost", "", std::nullopt},
        {"notes", "Notes", "", std::nullopt},
        {"unknown", "Unknown", "", std::nullopt},
        {"", "", "", std::nullopt},
    };
    // Term is found through the file name term.desktop; its value " Terminal " must come back
    // trimmed, even with a comment line before the group.
    for (const Case& c : cases) {
        EXPECT_EQ(application_name(c.instance, c.klass, dirs(), c.locale), c.expected)
            << c.klass << " " << c.locale;
    }
    // A missing directory is just skipped.
    EXPECT_EQ(application_name("term", "Term", {user.path() / "nothing", system.path() / "applications"}, ""),
              "Terminal");
}

// With LC_ALL unset, LC_MESSAGES decides the locale rather than LANG.
TEST(LocaleAndDirsTest, FromTheEnvironment) {
    testsupport::ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", "nl_NL.UTF-8"),
        lang("LANG", "de_DE");
    EXPECT_EQ(messages_locale(), "nl_NL.UTF-8");
    // XDG_DATA_HOME comes first, and the empty entry in "/a::/b" is skipped, so three directories
    // result.
    testsupport::ScopedEnv data_home("XDG_DATA_HOME", "/data/home"), data_dirs("XDG_DATA_DIRS", "/a::/b");
    EXPECT_EQ(application_dirs(),
              (std::vector<fs::path>{"/data/home/applications", "/a/applications", "/b/applications"}));
}

// A top-level window of the test X server with a WM_CLASS.
class ClassWindow {
  public:
    // Opens its own connection to DISPLAY; closing it in the destructor also destroys both
    // windows.
    ClassWindow(const char* instance, const char* klass) : display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        // Waits for MapNotify, because X refuses input focus on a window that is not yet viewable,
        // and focus_child needs the child to be viewable.
        for (XEvent event; XNextEvent(display_, &event), event.type != MapNotify;) {
        }
        // A child window holding the focus, as toolkits do.
        child_ = XCreateSimpleWindow(display_, window_, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(display_, child_);
        XSync(display_, False);
    }
    ~ClassWindow() { XCloseDisplay(display_); }
    void focus_child() {
        XSetInputFocus(display_, child_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    void make_active() {
        const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        // Writes the window id as one format-32 item into the root's _NET_ACTIVE_WINDOW, the
        // property a window manager would set.
        XChangeProperty(display_, DefaultRootWindow(display_), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window_), 1);
        XSync(display_, False);
    }
    // Uses a connection of its own so it works before any ClassWindow exists, and it removes any
    // value an earlier window left behind.
    static void clear_active() {
        ::Display* display = XOpenDisplay(nullptr);
        XDeleteProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
        XCloseDisplay(display);
    }

  private:
    ::Display* display_;
    Window window_ = 0, child_ = 0;
};

TEST(X11FrontApplicationTest, NamesTheFocusedOrActiveWindow) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    TempDir data;
    write_file(data / "applications/writer.desktop",
               "[Desktop Entry]\nName=Writer\nName[de]=Schreiber\nStartupWMClass=WriterMain\n");
    // Points the data home at the temporary directory and the system dirs at a path that does not
    // exist, so only writer.desktop is found. German names are forced through LC_ALL.
    testsupport::ScopedEnv data_home("XDG_DATA_HOME", data.path().string()),
        data_dirs("XDG_DATA_DIRS", (data.path() / "none").string()), all("LC_ALL", "de_DE.UTF-8");
    ClassWindow::clear_active();

    ClassWindow writer("writer", "WriterMain");
    writer.focus_child();
    EXPECT_EQ(x11_front_application_name(), "Schreiber");

    // Calculator has no desktop entry, so the WM_CLASS class is returned as it stands.
    ClassWindow calc("calc", "Calculator");
    calc.focus_child();
    EXPECT_EQ(x11_front_application_name(), "Calculator");

    // A window manager's _NET_ACTIVE_WINDOW wins over the focus.
    writer.make_active();
    EXPECT_EQ(x11_front_application_name(), "Schreiber");
    ClassWindow::clear_active();

    // The raw lookup reports Velnor, but frontmost_app given that function returns none for it;
    // with Calculator focused it passes the name through.
    ClassWindow self("velnor", "Velnor");
    self.focus_child();
    EXPECT_EQ(x11_front_application_name(), "Velnor");
    EXPECT_EQ(frontapp::frontmost_app(x11_front_application_name), std::nullopt);
    calc.focus_child();
    EXPECT_EQ(frontapp::frontmost_app(x11_front_application_name), "Calculator");
}

TEST(X11FrontApplicationTest, NothingToTellGivesNone) {
    {
        // No X server can be opened on this display, so the answer is none rather than an error.
        testsupport::ScopedEnv display("DISPLAY", ":4093");
        EXPECT_EQ(x11_front_application_name(), std::nullopt);
    }
    x11test::PrivateXServer server;
    ASSERT_TRUE(server.started());
    testsupport::ScopedEnv display("DISPLAY", server.name());
    EXPECT_EQ(x11_front_application_name(), std::nullopt);  // focus on the root, nothing active
    {
        ::Display* raw = XOpenDisplay(nullptr);
        const Window plain = XCreateSimpleWindow(raw, DefaultRootWindow(raw), 0, 0, 5, 5, 0, 0, 0);
        XMapWindow(raw, plain);
        XSync(raw, False);
        XSetInputFocus(raw, plain, RevertToPointerRoot, CurrentTime);
        XSync(raw, False);
        EXPECT_EQ(x11_front_application_name(), std::nullopt);  // no WM_CLASS anywhere
        // An active window that no longer exists.
        const Atom active = XInternAtom(raw, "_NET_ACTIVE_WINDOW", False);
        // An id that names no window on this server; reading its class fails, and the result must
        // still be none.
        const Window stale = 0x7fffff;
        XChangeProperty(raw, DefaultRootWindow(raw), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&stale), 1);
        XSync(raw, False);
        EXPECT_EQ(x11_front_application_name(), std::nullopt);
        XCloseDisplay(raw);
    }
}

}  // namespace
}  // namespace platform

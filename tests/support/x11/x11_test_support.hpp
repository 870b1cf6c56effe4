#pragma once
// Test helpers around a real X server: commands such as xdotool, a private Xvfb that a test may kill,
// and a plain client window that records the keys it receives.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace x11test {

// Runs a program (looked up on PATH) with these arguments, without a shell; returns its exit status.
int run(const std::vector<std::string>& argv);
// Same, returning what it wrote to standard output.
std::optional<std::string> run_output(const std::vector<std::string>& argv);

// Synthetic input through XTest on a connection of its own, by keysym name ("Super_R", "k").
class FakeInput {
  public:
    // Keys from XTest's own keyboard device, as every synthetic input sends them, or from the server's
    // keyboard device, as the user's hands would: the server keeps a key state for each device.
    enum class Keyboard { Synthetic, Hands };

    explicit FakeInput(Keyboard keyboard = Keyboard::Synthetic);
    ~FakeInput();
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;
    bool ok() const { return display_ != nullptr; }
    void down(const char* keysym);
    void up(const char* keysym);
    void tap(const char* keysym) {
        down(keysym);
        up(keysym);
    }
    void click(unsigned button);

  private:
    void key(const char* keysym, bool press);
    ::Display* display_ = nullptr;
    void* device_ = nullptr;  // the XInput device of the hands
};

// An Xvfb of its own on a free display number; stopped when destroyed or by stop().
class PrivateXServer {
  public:
    // One screen of this size and depth, in Xvfb's form.
    explicit PrivateXServer(const std::string& screen = "640x480x24");
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    bool started() const { return pid_ > 0; }
    const std::string& name() const { return name_; }
    void stop();

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// A child process whose standard output is read line by line; killed when destroyed.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }
    // The next line without its line break, or none when nothing came within `wait` or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds wait);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A private X server that $DISPLAY names while the object lives: keyboard focus, grabs and the key map
// are the test's own even when other tests run beside it.
class OwnDisplay {
  public:
    explicit OwnDisplay(const std::string& screen = "640x480x24");
    bool ok() const { return display_.has_value(); }
    const std::string& name() const { return server_.name(); }

  private:
    PrivateXServer server_;
    std::optional<testsupport::ScopedEnv> display_;
};

// A mapped top-level window with the input focus that records the keysyms of its key presses.
class KeyRecorderWindow {
  public:
    explicit KeyRecorderWindow(const char* wm_class = "keyrecorder");
    ~KeyRecorderWindow();
    KeyRecorderWindow(const KeyRecorderWindow&) = delete;
    KeyRecorderWindow& operator=(const KeyRecorderWindow&) = delete;

    bool ok() const { return display_ && window_; }
    ::Window window() const { return window_; }
    void focus();
    // Reads the events that arrived within `wait` and returns every key press so far, by keysym name.
    const std::vector<std::string>& presses(std::chrono::milliseconds wait);
    // Waits until a press of `keysym_name` has arrived (up to 5 s).
    bool wait_for_press(const std::string& keysym_name);

  private:
    void pump();
    ::Display* display_ = nullptr;
    ::Window window_ = 0;
    std::vector<std::string> presses_;
};

}  // namespace x11test

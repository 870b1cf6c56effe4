/*
 * Runs helper programs and drives a real X server for tests. run and run_output start a program
 * with posix_spawnp and wait for its exit status; run_output also collects its stdout through a
 * close-on-exec pipe. Child does the same with extra environment entries, but keeps the pipe to
 * read lines while the program runs. FakeInput sends XTest key and button events, for keys either
 * as XTest's device or through a real slave keyboard it opens. PrivateXServer forks Xvfb and
 * learns its display through -displayfd, OwnDisplay points DISPLAY at it, and KeyRecorderWindow
 * maps a focused window and collects the keysym names of its presses.
 */
#include "support/x11/x11_test_support.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/wait.hpp"

extern char** environ;

namespace x11test {
namespace {

// Returns -1 when posix_spawnp fails, e.g. when the program is not on PATH. A negative stdout_fd
// leaves the child writing to the parent's stdout. args points into argv's strings, which must
// outlive the call.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, char** env = environ) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child a descriptor 1 without close-on-exec, while the original pipe end still
    // closes at exec.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Returns -1 both for a failed wait and for a child ended by a signal, so a crash never reads as
// exit status 0.
int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1);
    return pid > 0 ? wait_status(pid) : -1;
}

std::optional<std::string> run_output(const std::vector<std::string>& argv) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the copy placed on its stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(argv, fds[1]);
    // The parent's write end must be closed first, or read would never see end of file once the
    // child exits.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    // Any nonzero exit discards the output, even when some was read.
    if (pid <= 0 || wait_status(pid) != 0) return std::nullopt;
    return out;
}

// With Synthetic, device_ stays null and key() sends as XTest's own device. With Hands and no
// matching keyboard, the display is closed, so ok() reports false.
FakeInput::FakeInput(Keyboard keyboard) : display_(XOpenDisplay(nullptr)) {
    if (!display_ || keyboard == Keyboard::Synthetic) return;
    // The first keyboard behind the core keyboard that is not XTest's.
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count && !device_; ++i) {
        const std::string name = devices[i].name ? devices[i].name : "";
        // The loop stops at the first slave keyboard whose name lacks "XTEST".
        if (devices[i].use == XISlaveKeyboard && name.find("XTEST") == std::string::npos)
            device_ = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
    }
    if (devices) XIFreeDeviceInfo(devices);
    if (!device_) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

FakeInput::~FakeInput() {
    if (device_) XCloseDevice(display_, static_cast<XDevice*>(device_));
    if (display_) XCloseDisplay(display_);
}

void FakeInput::key(const char* keysym, bool press) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
    if (device_) {
        XTestFakeDeviceKeyEvent(display_, static_cast<XDevice*>(device_), code, press ? True : False, nullptr,
                                0, CurrentTime);
    } else {
        XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    }
    // XSync returns only after the server has processed the event, so a check right afterwards can
    // see its effect.
    XSync(display_, False);
}

void FakeInput::down(const char* keysym) {
    key(keysym, true);
}
void FakeInput::up(const char* keysym) {
    key(keysym, false);
}

void FakeInput::click(unsigned button) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_strings;
    // The child gets the parent's entries followed by extra_env. env points into env_strings,
    // which lives until spawn returns.
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (std::string& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    int fds[2];
    // If the pipe fails, pid_ stays -1 and started() is false.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawn(argv, fds[1], env.data());
    close(fds[1]);
    out_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0) {
        // SIGTERM followed by a blocking wait, so the destructor returns only once the child is
        // reaped.
        kill(pid_, SIGTERM);
        wait_status(pid_);
    }
    if (out_ >= 0) close(out_);
}

// Serves lines already buffered before reading again. One read of up to 4096 bytes may bring
// several lines; the extra ones stay for later calls. For example, a buffer holding "ab\ncd"
// yields "ab" and keeps "cd". A last line with no newline is never returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

PrivateXServer::PrivateXServer(const std::string& screen) {
    // Xvfb picks a free display number itself and writes it to the pipe once it accepts clients, so
    // tests running side by side never race for a number.
    int fds[2];
    if (pipe(fds) != 0) return;
    // The read end is close-on-exec, so Xvfb inherits only the write end it reports into.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // The server must never outlive the test (an orphan would hold the test runner's output open).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // Reached only if Xvfb cannot be executed; 127 is the usual "command not found" status.
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until a newline ends the number, the pipe closes or 10 s pass; a poll timeout just
    // checks the deadline again.
    while (pid_ > 0 && number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        if (poll(&fd, 1, 100) <= 0) continue;
        char chunk[32];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        number.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Without a full line, Xvfb failed or was too slow; stop() kills and reaps it, and started()
    // turns false.
    if (number.find('\n') == std::string::npos) {
        stop();
        return;
    }
    // For example, "1\n" becomes ":1".
    name_ = std::string(":").append(number, 0, number.find('\n'));
    // Accepting already, as a rule; a loaded machine may still need a moment.
    const bool up = testsupport::wait_until(
        [&] {
            ::Display* probe = XOpenDisplay(name_.c_str());
            if (probe) XCloseDisplay(probe);
            return probe != nullptr;
        },
        std::chrono::seconds(5));
    if (!up) stop();
}

OwnDisplay::OwnDisplay(const std::string& screen) : server_(screen) {
    // DISPLAY is set only when the server started, so ok() is false otherwise.
    if (server_.started()) display_.emplace("DISPLAY", server_.name());
}

PrivateXServer::~PrivateXServer() {
    stop();
}

void PrivateXServer::stop() {
    // Setting pid_ to -1 makes a second call, such as the one from the destructor, do nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait_status(pid_);
    pid_ = -1;
}

KeyRecorderWindow::KeyRecorderWindow(const char* wm_class) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
    // The same string serves as both res_name and res_class.
    XClassHint hint{const_cast<char*>(wm_class), const_cast<char*>(wm_class)};
    XSetClassHint(display_, window_, &hint);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    // Wait for the map before focusing.
    for (;;) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify) break;
    }
    focus();
}

KeyRecorderWindow::~KeyRecorderWindow() {
    if (display_) XCloseDisplay(display_);
}

void KeyRecorderWindow::focus() {
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
}

void KeyRecorderWindow::pump() {
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        // Index 0 gives the key's unshifted keysym, so Shift+k is recorded as "k".
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(keysym);
        presses_.push_back(name ? name : "?");
    }
}

// Always spends the whole `wait` and runs at least one round. It returns every press since
// construction, not only the new ones.
const std::vector<std::string>& KeyRecorderWindow::presses(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        XSync(display_, False);
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return presses_;
}

// Also matches presses recorded by earlier calls.
bool KeyRecorderWindow::wait_for_press(const std::string& keysym_name) {
    return testsupport::wait_until(
        [&] {
            XSync(display_, False);
            pump();
            for (const std::string& press : presses_) {
                if (press == keysym_name) return true;
            }
            return false;
        },
        std::chrono::seconds(5));
}

}  // namespace x11test

// The whole road: a program replaces its own executable with a signed release and re-executes itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_server.hpp"

namespace {

// status stays -1 when the pipe cannot be made, because run_capturing then returns a default
// ProgramRun.
struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs argv[0] by its path (execv does no PATH search) with stdout sent into a pipe; stderr goes
// to the test's own output. A child whose exec fails exits 127.
ProgramRun run_capturing(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child closes both pipe ends after dup2, so only its fd 1 writes. The parent closes its
    // write end before reading, or read would never see end of file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ProgramRun run;
    char buffer[4096];
    // Reads to end of file before waitpid, so a child with a lot of output cannot block on a full
    // pipe. A re-executed image keeps fd 1, so its output lands here too.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A copy of the probe at version 0.2.16 is offered 0.2.17, signed with the key it is configured
// with. The new build prints its argv, so the expected output proves the restart reused the
// original arguments.
TEST(UpdateRestart, TheInstalledReleaseIsReExecutedWithTheSameArguments) {
    testsupport::TempDir scratch;
    const auto key = updatetest::make_key(scratch.path(), "release");
    // The directory name holds a space, so paths with spaces are exercised through install and
    // re-exec.
    const auto installed = scratch / "app dir" / "velnor";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(RESTART_PROBE, installed);
    const std::string new_build = testsupport::read_bytes(RESTART_PROBE_NEW);

    updatetest::ReleaseHost host;
    host.serve_package(new_build);
    host.offer("0.2.17", updatetest::sign(key, RESTART_PROBE_NEW));

    const ProgramRun run = run_capturing({installed.string(), host.manifest_url(), key.configured()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "new build running\n" + installed.string() + "\n" + host.manifest_url() + "\n" +
                           key.configured() + "\n");
    EXPECT_EQ(testsupport::read_bytes(installed), new_build);
    // The package is fetched exactly once.
    EXPECT_EQ(host.server.request_count("/pkg/velnor"), 1u);
}

// The release is signed with a second key that the program does not trust, so verification must
// fail before the file is replaced.
TEST(UpdateRestart, ABadSignatureKeepsTheProgramAndItDoesNotRestart) {
    testsupport::TempDir scratch;
    const auto key = updatetest::make_key(scratch.path(), "release");
    const auto other = updatetest::make_key(scratch.path(), "other");
    const auto installed = scratch / "velnor";
    std::filesystem::copy_file(RESTART_PROBE, installed);
    const std::string before = testsupport::read_bytes(installed);

    updatetest::ReleaseHost host;
    host.serve_package(testsupport::read_bytes(RESTART_PROBE_NEW));
    host.offer("0.2.17", updatetest::sign(other, RESTART_PROBE_NEW));

    const ProgramRun run = run_capturing({installed.string(), host.manifest_url(), key.configured()});
    // 4 is the probe's code for a failed download_and_install. Stdout is empty because the probe
    // writes only to stderr and the new build never runs.
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testsupport::read_bytes(installed), before);
}

}  // namespace

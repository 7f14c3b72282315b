#include "platform/installer/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/files.h"
#include "platform/sim/machine.h"
#include "platform/sim/store.h"

extern char** environ;

namespace qvplat {
namespace {

[[noreturn]] void report_and_exit(int report_fd, int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// In the grandchild: only async-signal-safe calls from here to the exec.
[[noreturn]] void exec_child(int program_fd, int report_fd, char* const* argv, const char* cwd) {
    auto fail = [&](int err) { report_and_exit(report_fd, err); };
    // Parked high first, so the moves below never meet their own numbers.
    const int prog = ::fcntl(program_fd, F_DUPFD_CLOEXEC, 64);
    const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 64);
    if (prog < 0 || report < 0) fail(errno);
    report_fd = report;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail(errno);
    for (int s = 0; s < 3; ++s)
        if (::dup2(null_fd, s) < 0) fail(errno);
    if (::dup3(prog, 3, O_CLOEXEC) < 0 || ::dup3(report, 4, O_CLOEXEC) < 0) fail(errno);
    report_fd = 4;
    if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
        for (int fd = 5; fd < 4096; ++fd) ::close(fd);
    }
    if (::chdir(cwd) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_execveat, 3, "", argv, environ, AT_EMPTY_PATH);
    report_and_exit(report_fd, errno);
}

}  // namespace

bool in_job() { return sim::folder() && sim::machine()->in_job; }

Err launch_from_file(const File& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& working_dir, bool breakaway_from_job) {
    if (!program.valid() || argv.empty()) return Err::invalid_parameter;
    if (breakaway_from_job && in_job() && !sim::machine()->job_breakaway_allowed) return Err::access_denied;
    if (::fchmod(program.native_fd(), 0700) != 0) return Err::access_denied;

    std::vector<std::string> args = argv;
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    const std::string cwd = working_dir.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Err::generic_failure;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return Err::generic_failure;
    }
    if (child == 0) {
        // The child only makes the new session and its leader, then leaves:
        // the program is nobody's child here and never waited for.
        ::close(report[0]);
        if (::setsid() < 0) report_and_exit(report[1], errno);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(report[1], errno);
        if (grandchild == 0) exec_child(program.native_fd(), report[1], ptrs.data(), cwd.c_str());
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // End of stream without a word: the exec went through (the report end
    // closed with it).
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != 0) return Err::generic_failure;
    return Err::ok;
}

}  // namespace qvplat

// What a process does about itself: its id, CPU time, priority and the exit
// code it reports to the parent that started it.
#include "platform/process/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/files/files_exit.h"
#include "platform/process/process_exit.h"

namespace qvplat {
namespace {

// The side file named by the parent, taken before main (or at the first
// report, should that come earlier) so a signal handler need not read the
// environment.
char side_file_path[4096];
std::atomic<bool> side_file_loaded{false};

const char* side_file() {
    if (!side_file_loaded.load(std::memory_order_acquire)) {
        const char* p = std::getenv(exit_code_file_env);
        if (p != nullptr && std::strlen(p) < sizeof side_file_path) std::strcpy(side_file_path, p);
        side_file_loaded.store(true, std::memory_order_release);
    }
    return side_file_path;
}
[[maybe_unused]] const char* const side_file_at_start = side_file();

constexpr int kHighRealtimeLevel = 1;   // the lowest real-time level: above every normal thread

int nice_of(Priority p) {
    switch (p) {
    case Priority::idle: return 19;
    case Priority::below_normal: return 10;
    case Priority::normal: return 0;
    case Priority::above_normal: return -5;
    case Priority::high: return -10;
    }
    return 0;
}

}  // namespace

void report_exit_code(std::uint32_t code) {
    const char* path = side_file();
    if (path[0] == '\0') return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char text[16];
    int n = 0;
    char rev[12];
    int r = 0;
    std::uint32_t v = code;
    do {
        rev[r++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (r > 0) text[n++] = rev[--r];
    text[n++] = '\n';
    const char* p = text;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
        if (w <= 0) break;
        p += w;
        n -= static_cast<int>(w);
    }
    ::close(fd);
}

void exit_process(std::uint32_t code) {
    if (code > 255) report_exit_code(code);
    std::fflush(nullptr);
    detail::remove_delete_on_close_names();
    ::_exit(exit_status_for_code(code));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::optional<double> process_cpu_time_ms() {
    if (fault::hit("process.times")) return std::nullopt;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    const double user = static_cast<double>(ru.ru_utime.tv_sec) * 1000.0 + static_cast<double>(ru.ru_utime.tv_usec) / 1000.0;
    const double sys = static_cast<double>(ru.ru_stime.tv_sec) * 1000.0 + static_cast<double>(ru.ru_stime.tv_usec) / 1000.0;
    return user + sys;
}

bool set_process_priority(pid_t pid, Priority priority) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_of(priority)) == 0;
}

bool set_current_thread_priority(Priority priority) {
    // On Linux a nice value set on a thread id applies to that thread only.
    const auto tid = static_cast<id_t>(current_thread_id());
    const bool weighted = setpriority(PRIO_PROCESS, tid, nice_of(priority)) == 0;
    // A thread of the highest priority runs before every ready thread of
    // normal priority, however many there are; nice values only weigh threads
    // against each other, so a crowd of busy ones keeps a raised thread
    // waiting for tens of milliseconds. Such a thread takes the lowest
    // real-time level where the process may give it one (its nice value then
    // only serves where it may not). Threads it starts begin at normal again.
    if (priority == Priority::high) {
        const sched_param level{kHighRealtimeLevel};
        return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &level) == 0 || weighted;
    }
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
        const sched_param normal{0};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    return weighted;
}

}  // namespace qvplat

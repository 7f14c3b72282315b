#pragma once
// Lets a test program serve as its own child process. Started as
//   <test program> --qv-child <mode> [args...]
// it does what the mode says and ends before GoogleTest starts. Include this
// header in exactly one file of a test program.
//
// Modes:
//   print N            N bytes ('a'..'z' repeating, a '\n' every 100) on stdout
//   interleave         "out1\n" stdout, "err1\n" stderr, "out2\n" stdout
//   print_sleep TEXT MS   TEXT on stdout, then sleeps MS milliseconds
//   late TEXT MS       sleeps MS milliseconds, prints TEXT, exits 0
//   exit CODE          exits with CODE (32 bits through exit_process)
//   signal SIG         dies by signal SIG
//   report CODE SIG    reports CODE to the parent, then dies by SIG
//   report_exit CODE STATUS   reports CODE, then exits with STATUS
//   cwd                prints the working folder
//   env NAME           prints the variable's value, or "<unset>"
//   echo               copies stdin to stdout until its end
//   fds                prints the open descriptor numbers, space-separated
//   now                prints the wall clock (qvplat::unix_time_ms)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "tests/support/self.h"

namespace qvtest {

inline std::vector<std::string> child_argv(std::vector<std::string> args) {
    args.insert(args.begin(), {self_exe(), "--qv-child"});
    return args;
}

inline void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline void die_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(99);
}

inline int run_child_mode(const std::vector<std::string>& a) {
    const std::string& mode = a.size() > 2 ? a[2] : std::string();
    auto arg = [&](std::size_t i) { return a.size() > 3 + i ? a[3 + i] : std::string(); };
    if (mode == "print") {
        const long n = std::atol(arg(0).c_str());
        std::string s;
        for (long i = 0; i < n; ++i) s.push_back((i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26));
        write_all(1, s);
        return 0;
    }
    if (mode == "interleave") {
        write_all(1, "out1\n");
        ::usleep(20000);
        write_all(2, "err1\n");
        ::usleep(20000);
        write_all(1, "out2\n");
        return 0;
    }
    if (mode == "print_sleep") {
        write_all(1, arg(0));
        ::usleep(static_cast<useconds_t>(std::atol(arg(1).c_str())) * 1000);
        return 0;
    }
    if (mode == "late") {
        ::usleep(static_cast<useconds_t>(std::atol(arg(1).c_str())) * 1000);
        write_all(1, arg(0));
        return 0;
    }
    if (mode == "exit") qvplat::exit_process(static_cast<std::uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 0)));
    if (mode == "signal") die_by(std::atoi(arg(0).c_str()));
    if (mode == "report") {
        qvplat::report_exit_code(static_cast<std::uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 0)));
        die_by(std::atoi(arg(1).c_str()));
    }
    if (mode == "report_exit") {
        qvplat::report_exit_code(static_cast<std::uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 0)));
        return std::atoi(arg(1).c_str());
    }
    if (mode == "cwd") {
        char buf[4096];
        write_all(1, ::getcwd(buf, sizeof buf) ? buf : "?");
        return 0;
    }
    if (mode == "env") {
        const char* v = std::getenv(arg(0).c_str());
        write_all(1, v ? v : "<unset>");
        return 0;
    }
    if (mode == "echo") {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            write_all(1, std::string(buf, static_cast<std::size_t>(n)));
        }
        return 0;
    }
    if (mode == "fds") {
        std::string out;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(d);
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
                out += std::string(e->d_name) + " ";
            }
            ::closedir(d);
        }
        write_all(1, out);
        return 0;
    }
    if (mode == "now") {
        write_all(1, std::to_string(qvplat::unix_time_ms()));
        return 0;
    }
    write_all(2, "unknown child mode\n");
    return 98;
}

// Runs before main: a child started with --qv-child never reaches GoogleTest.
inline const bool child_mode_checked = [] {
    const std::vector<std::string> args = own_args();
    if (args.size() >= 3 && args[1] == "--qv-child") ::_exit(run_child_mode(args));
    return true;
}();

}  // namespace qvtest

// Role functions of the test-only entry build "quorvane_probe": each prints
// its role and arguments, then does what QV_PROBE says, so that tests can
// drive the real entry, wrapper and crash handling from a child process.
//
// QV_PROBE actions:
//   ret:N          return N
//   loop:N         mark the sender's main loop as entered, return N
//   throw-std:TEXT throw std::runtime_error(TEXT)
//   throw-com:CODE:TEXT  throw qvplat::ComError(CODE, TEXT) (CODE in hex)
//   throw-int      throw an int (neither kind the wrapper reports)
//   segv           write through a null pointer
//   jump           call address 0x1234
//   trap           execute an illegal instruction
//   overflow       recurse until the stack overflows
//   thread-overflow, thread-segv  the same, or segv, on a worker thread
//   short-thread-overflow  recurse until the stack overflows on a short thread
//                  (a kept stack, platform/process/thread_start.h)
//   kill-segv      send SIGSEGV to itself (a signal no fault raised)
//   spam:N         write lines on stdout until a write fails (at most 100000),
//                  say "stdout write failed" on stderr, return N
//   untagged-segv  tray-style set-up without a tag (crash_filter only), then segv
//   stop-event     print "stop-event=<0|1>" from sender_stop_event_exists()
//   print-after-open:PATH  open PATH for writing, then print "out after open"
//                  on stdout and "err after open" on stderr, close it
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/process/crash_handler.h"
#include "common/process/process_state.h"
#include "common/process/roles.h"
#include "common/process/stop_event.h"
#include "common/files/data_folder.h"
#include "platform/com_error.h"
#include "platform/process/crash.h"
#include "platform/process/thread_start.h"

namespace qv {
namespace {

void print_role(const char* role, int argc, char** argv) {
    std::string line = std::string("role=") + role + " argc=" + std::to_string(argc);
    for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void no_core_files() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

__attribute__((noinline, no_sanitize("undefined"))) void write_through_null() {
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline)) void call_0x1234() {
    volatile std::uintptr_t address = 0x1234;
    reinterpret_cast<void (*)()>(address)();
}

// Each frame keeps a buffer the compiler cannot drop, so the recursion
// really eats the stack.
volatile int recurse_limit = 1 << 30;

__attribute__((noinline, no_sanitize("address"))) int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = static_cast<char>(depth);
    if (depth >= recurse_limit) return 0;
    return recurse(depth + 1) + frame[0] + frame[sizeof frame - 1];
}

void on_worker(void (*body)()) {
    auto t = qvplat::start_thread("probe-worker", body);
    t.join();
}

int act() {
    const char* env = std::getenv("QV_PROBE");
    const std::string a = env != nullptr ? env : "";
    auto after = [&](std::size_t n) { return a.substr(n); };
    if (a.rfind("ret:", 0) == 0) return std::atoi(after(4).c_str());
    if (a.rfind("loop:", 0) == 0) {
        sender_loop_entered = true;
        return std::atoi(after(5).c_str());
    }
    if (a.rfind("throw-std:", 0) == 0) throw std::runtime_error(after(10));
    if (a.rfind("throw-com:", 0) == 0) {
        const std::string rest = after(10);
        const auto colon = rest.find(':');
        const auto code = static_cast<std::uint32_t>(std::strtoul(rest.substr(0, colon).c_str(), nullptr, 16));
        throw qvplat::ComError(code, colon == std::string::npos ? std::string() : rest.substr(colon + 1));
    }
    if (a == "throw-int") throw 42;
    if (a == "segv") {
        no_core_files();
        write_through_null();
    }
    if (a == "jump") {
        no_core_files();
        call_0x1234();
    }
    if (a == "overflow" || a == "thread-overflow" || a == "thread-segv" || a == "short-thread-overflow") {
        no_core_files();
        if (a == "overflow") return recurse(0);
        if (a == "short-thread-overflow") {
            // Detached: the crash ends the process.
            (void)qvplat::start_short_thread("probe-short", [] { std::printf("%d\n", recurse(0)); });
            for (;;) ::pause();
        }
        if (a == "thread-overflow") on_worker([] { std::printf("%d\n", recurse(0)); });
        on_worker(write_through_null);
    }
    if (a == "kill-segv") {
        no_core_files();
        ::kill(::getpid(), SIGSEGV);
    }
    if (a.rfind("spam:", 0) == 0) {
        for (int i = 0; i < 100000; ++i) {
            if (std::printf("line %d\n", i) < 0 || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "stdout write failed\n");
                break;
            }
        }
        return std::atoi(after(5).c_str());
    }
    if (a == "trap") {
        no_core_files();
        __builtin_trap();
    }
    if (a == "untagged-segv") {
        no_core_files();
        crash_folder() = data_folder();
        qvplat::set_unhandled_exception_filter(crash_filter);
        write_through_null();
    }
    if (a == "stop-event") {
        std::printf("stop-event=%d\n", sender_stop_event_exists() ? 1 : 0);
        return 0;
    }
    if (a.rfind("print-after-open:", 0) == 0) {
        const int fd = ::open(after(17).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::printf("out after open\n");
        std::fflush(stdout);
        std::fprintf(stderr, "err after open\n");
        if (fd >= 0) ::close(fd);
        return fd >= 0 ? 0 : 98;
    }
    std::fprintf(stderr, "probe: unknown action \"%s\"\n", a.c_str());
    return 99;
}

}  // namespace

int tray_main() {
    std::vector<char*> argv;
    for (const auto& s : process_arguments()) argv.push_back(const_cast<char*>(s.c_str()));
    print_role("tray", static_cast<int>(argv.size()), argv.data());
    return act();
}

int run(int argc, char** argv) {
    print_role("sender", argc, argv);
    return act();
}

int preview_main(int argc, char** argv) {
    print_role("preview", argc, argv);
    return act();
}

void fill_feature_slots() {}

}  // namespace qv

#pragma once
// Crash handling of the platform layer: the unhandled-exception filter and the
// pieces a filter needs to leave a crash line and a minidump.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate
// becomes a CrashRecord shaped like a Windows exception record and is handed
// to the installed filter. The signal handlers run on an alternate stack, so a
// stack overflow still reaches the filter. When the filter returns, the
// process ends by the same signal (default action), so a parent sees a signal
// death, which the processes service maps to the Windows exception code.
//
// A filter runs inside a signal handler: it may use only the
// async-signal-safe helpers below (SafeText, crash_write_stderr,
// module_of_address, crash_exe_path, crash_local_time, the dump file
// functions and the watchdog), never stdio, allocation or locks.
#include <cstddef>
#include <cstdint>

#include "platform/system/clock.h"

namespace qvplat {

// Exception codes (the Windows values the product reports and maps to).
inline constexpr std::uint32_t exception_access_violation = 0xC0000005u;
inline constexpr std::uint32_t exception_int_divide_by_zero = 0xC0000094u;
inline constexpr std::uint32_t exception_illegal_instruction = 0xC000001Du;
inline constexpr std::uint32_t exception_stack_overflow = 0xC00000FDu;
inline constexpr std::uint32_t exception_fail_fast = 0xC0000409u;   // abort()
inline constexpr std::uint32_t exception_cpp = 0xE06D7363u;         // an uncaught C++ exception

// The filter's answer that ends the process (the only answer used).
inline constexpr int exception_execute_handler = 1;

struct CrashRecord {
    std::uint32_t code = 0;          // exception code
    std::uintptr_t address = 0;      // instruction address of the fault
    std::uint32_t param_count = 0;   // 2 for faults the kernel raised on an access, else 0
    std::uintptr_t params[2] = {};   // [0]: 0 read, 1 write; [1]: the address accessed
    std::uint32_t thread_id = 0;     // the crashing thread
    int signal = 0;                  // the signal behind it (SIGABRT for std::terminate)
};

using CrashFilter = int (*)(const CrashRecord&);

// Installs `filter` for the fatal signals and std::terminate, with an
// alternate signal stack for the calling thread. A later call replaces the
// filter. Also takes, outside any signal handler, what the helpers below need
// later (executable path, local-time offsets, a pinned wall clock).
void set_unhandled_exception_filter(CrashFilter filter);

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose
// reader has gone fails with EPIPE instead of ending the process.
void ignore_broken_pipes();

// Gives the calling thread an alternate signal stack of its own (threads do
// not inherit one), so a stack overflow on it still reaches the filter, and
// notes where its stack ends, so that the overflow reports
// exception_stack_overflow. Kept until the thread ends. Harmless to call
// twice.
void crash_prepare_thread();

// Maps a signal to the exception code a crash by it reports (0 for others).
std::uint32_t exception_code_of_signal(int sig);

// ---- async-signal-safe helpers -------------------------------------------

// A fixed-size text buffer, formatted without allocation or locale.
// Appending past the end sets overflowed() and keeps what fitted.
template <std::size_t N>
class SafeText {
public:
    SafeText& add(const char* s) {
        while (s != nullptr && *s != '\0') put(*s++);
        return *this;
    }
    SafeText& add(char c) {
        put(c);
        return *this;
    }
    // Upper-case hexadecimal, at least `min_digits` digits, no prefix.
    SafeText& add_hex(std::uint64_t v, int min_digits = 1) {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789ABCDEF"[v & 0xF];
            v >>= 4;
        } while (v != 0 && n < 16);
        while (n < min_digits && n < 16) tmp[n++] = '0';
        while (n > 0) put(tmp[--n]);
        return *this;
    }
    // Decimal, zero-padded to at least `width` digits.
    SafeText& add_dec(std::uint64_t v, int width = 1) {
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 20);
        while (n < width && n < 20) tmp[n++] = '0';
        while (n > 0) put(tmp[--n]);
        return *this;
    }
    const char* c_str() const { return buf_; }
    std::size_t size() const { return len_; }
    bool overflowed() const { return overflow_; }

private:
    void put(char c) {
        if (len_ + 1 < N) {
            buf_[len_++] = c;
            buf_[len_] = '\0';
        } else {
            overflow_ = true;
        }
    }
    char buf_[N] = {};
    std::size_t len_ = 0;
    bool overflow_ = false;
};

// Writes the bytes to standard error (retrying short writes).
void crash_write_stderr(const char* data, std::size_t size);

// The module (executable or shared library) that holds an address: its full
// path (valid for the life of the process) and its load address. False when
// no module holds it.
struct ModuleInfo {
    const char* path = "";
    std::uintptr_t base = 0;
};
bool module_of_address(std::uintptr_t address, ModuleInfo& out);

// Full path of the running executable ("" when unknown).
const char* crash_exe_path();

// Local time now (a pinned wall clock honoured), from offsets taken at
// installation.
SystemTime crash_local_time();

// Creates or replaces the dump file for writing, not shared (an exclusive
// lock that other opens of the file respect), mode 0600. -1 on failure.
int crash_create_file(const char* path);
// Writes a minidump of the crash: a 32-byte "MDMP" header (flags 0, the
// normal dump type), an exception stream and the process's memory map.
bool crash_write_minidump(int fd, const CrashRecord& record);
// Stamps the file's last-write time with the (possibly pinned) wall clock and
// closes it.
void crash_close_file(int fd);

// Ends the whole process `delay_ms` after this call with the crash behind
// `exit_code` (the signal that maps to it), should the filter hang. Makes no
// thread: it rides on a timer signal.
void crash_arm_watchdog(std::uint32_t delay_ms, std::uint32_t exit_code);

}  // namespace qvplat

#include "platform/process/crash.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>

#include "platform/files/fd_io.h"
#include "platform/process/process.h"

namespace qvplat {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t alt_stack_size = 64 * 1024;

std::atomic<CrashFilter> g_filter{nullptr};

// Taken at installation, read by the handlers.
char g_exe_path[PATH_MAX] = {};
std::uintptr_t g_exe_base = 0;

// Local-time offsets: from `from` (Unix seconds) on, local = UTC + offset.
struct TzSpan {
    std::int64_t from;
    std::int32_t offset;
};
constexpr int tz_max = 16;
TzSpan g_tz[tz_max] = {};
std::atomic<int> g_tz_count{0};

// A pinned wall clock in force at installation.
std::atomic<bool> g_pinned{false};
std::atomic<std::int64_t> g_pin_ms{0};

std::atomic<int> g_watchdog_signal{SIGABRT};
std::atomic<std::uint32_t> g_watchdog_code{exception_fail_fast};

alignas(16) char g_first_alt_stack[alt_stack_size];

// The lowest address of the calling thread's stack (0 when unknown). A fault
// near it is a stack overflow.
thread_local std::uintptr_t t_stack_low = 0;
// How far from the stack's low end a fault still counts as an overflow: the
// guard area below it, and a frame that started just above it.
constexpr std::uintptr_t overflow_window = 1024 * 1024;

// ---- civil time ----------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

SystemTime civil_from_unix_ms(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    SystemTime t;
    t.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>(sod / 60 % 60);
    t.second = static_cast<int>(sod % 60);
    t.milliseconds = static_cast<int>(rem);
    return t;
}

// Local time minus UTC at Unix second t (uses the C library; not for handlers).
std::int32_t local_offset_at(std::int64_t t) {
    const SystemTime l = local_time_of(filetime_from_unix_ms(t * 1000));
    const std::int64_t as_utc = days_from_civil(l.year, static_cast<unsigned>(l.month), static_cast<unsigned>(l.day)) * 86400 +
                                l.hour * 3600 + l.minute * 60 + l.second;
    return static_cast<std::int32_t>(as_utc - t);
}

// Offsets from a day before `base` to two years after it, with the exact
// second of each change.
void build_tz_table(std::int64_t base) {
    TzSpan table[tz_max];
    int count = 0;
    std::int64_t t = base - 86400;
    std::int32_t off = local_offset_at(t);
    table[count++] = {INT64_MIN, off};
    for (int day = 1; day <= 2 * 366 && count < tz_max; ++day) {
        const std::int64_t t2 = t + 86400;
        const std::int32_t o2 = local_offset_at(t2);
        if (o2 != off) {
            std::int64_t lo = t, hi = t2;
            while (hi - lo > 1) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (local_offset_at(mid) == off) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            table[count++] = {hi, o2};
            off = o2;
        }
        t = t2;
    }
    // Readers only look at entries below the published count.
    g_tz_count.store(0, std::memory_order_release);
    for (int i = 0; i < count; ++i) g_tz[i] = table[i];
    g_tz_count.store(count, std::memory_order_release);
}

std::int64_t now_unix_ms() {
    if (g_pinned.load(std::memory_order_acquire)) return g_pin_ms.load(std::memory_order_relaxed);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- ending the process ------------------------------------------------

// Lets one signal through to the calling thread (async-signal-safe).
void unblock_signal(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void end_by_signal(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    unblock_signal(sig);
    raise(sig);
    // Not reached: the default action of every signal used here ends the process.
    _exit(128 + sig);
}

int signal_of_exception_code(std::uint32_t code) {
    switch (code) {
    case exception_access_violation:
    case exception_stack_overflow: return SIGSEGV;
    case exception_int_divide_by_zero: return SIGFPE;
    case exception_illegal_instruction: return SIGILL;
    default: return SIGABRT;
    }
}

std::uintptr_t instruction_address(const void* uc_void) {
    const auto* uc = static_cast<const ucontext_t*>(uc_void);
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

std::uintptr_t stack_pointer(const void* uc_void) {
    const auto* uc = static_cast<const ucontext_t*>(uc_void);
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    return 0;
#endif
}

bool near_stack_low(std::uintptr_t addr, std::uintptr_t low) {
    if (addr == 0) return false;
    return addr < low ? low - addr <= overflow_window : addr - low <= 64 * 1024;
}

// A fault on an access at or below the low end of the thread's stack, or
// with the stack pointer already there, is a stack overflow.
bool is_stack_overflow(const siginfo_t* info, const void* uc) {
    const std::uintptr_t low = t_stack_low;
    if (low == 0) return false;
    return near_stack_low(reinterpret_cast<std::uintptr_t>(info->si_addr), low) ||
           near_stack_low(stack_pointer(uc), low);
}

// Windows access kinds: 0 read, 1 write, 8 execute.
std::uintptr_t access_kind(const void* uc_void) {
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(uc_void);
    if (uc == nullptr) return 0;
    const auto err = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10) return 8;  // instruction fetch
    if (err & 0x2) return 1;   // write
    return 0;
#else
    (void)uc_void;
    return 0;
#endif
}

void on_fatal_signal(int sig, siginfo_t* info, void* uc) {
    CrashRecord r;
    r.signal = sig;
    r.code = exception_code_of_signal(sig);
    r.address = instruction_address(uc);
    r.thread_id = current_thread_id();
    // The filter's writes must not end the process when a reader has gone.
    ignore_broken_pipes();
    // Only a fault the kernel raised (si_code > 0) has an address; for a
    // signal another process sent, the same field holds the sender's pid.
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
        if (sig == SIGSEGV && is_stack_overflow(info, uc)) {
            r.code = exception_stack_overflow;
        } else {
            r.param_count = 2;
            r.params[0] = access_kind(uc);
            r.params[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
        }
    }
    if (CrashFilter f = g_filter.load(std::memory_order_acquire)) f(r);
    // The process ends with the exception code: the parent reads it from the
    // side file; the signal death says the same to anyone else.
    report_exit_code(r.code);
    end_by_signal(sig);
}

[[noreturn]] void on_terminate() {
    CrashRecord r;
    r.signal = SIGABRT;
    r.code = exception_cpp;
    r.address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    r.thread_id = current_thread_id();
    if (CrashFilter f = g_filter.load(std::memory_order_acquire)) f(r);
    report_exit_code(r.code);
    end_by_signal(SIGABRT);
}

void on_watchdog(int) {
    report_exit_code(g_watchdog_code.load(std::memory_order_relaxed));
    end_by_signal(g_watchdog_signal.load(std::memory_order_relaxed));
}

// ---- alternate stacks --------------------------------------------------

bool has_alt_stack() {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0) return false;
    return (cur.ss_flags & SS_DISABLE) == 0 && cur.ss_sp != nullptr;
}

// Notes the low end of the calling thread's stack for is_stack_overflow.
void note_stack_low() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack_low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
}

// A mapped alternate stack, dropped when its thread ends.
// Alternate stacks of threads that ended, kept for the next threads: a
// short-lived thread (one per local HTTP connection) then costs no map and
// unmap, whose TLB flush reaches every core the process runs on.
class AltStackPool {
public:
    void* take() {
        {
            std::lock_guard lock(mu_);
            if (count_ > 0) return free_[--count_];
        }
        void* p = mmap(nullptr, alt_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void give(void* p) {
        {
            std::lock_guard lock(mu_);
            if (count_ < kept) {
                free_[count_++] = p;
                return;
            }
        }
        munmap(p, alt_stack_size);
    }

private:
    static constexpr std::size_t kept = 32;
    std::mutex mu_;
    void* free_[kept] = {};
    std::size_t count_ = 0;
};

// Trivially destructible, so it stays usable by threads that end while the
// process exits.
constinit AltStackPool g_alt_stack_pool;
static_assert(std::is_trivially_destructible_v<AltStackPool>);

AltStackPool& alt_stack_pool() { return g_alt_stack_pool; }

class ThreadAltStack {
public:
    ThreadAltStack() {
        note_stack_low();
        if (has_alt_stack()) return;
        void* p = alt_stack_pool().take();
        if (p == nullptr) return;
        stack_t st{};
        st.ss_sp = p;
        st.ss_size = alt_stack_size;
        if (sigaltstack(&st, nullptr) != 0) {
            alt_stack_pool().give(p);
            return;
        }
        mem_ = p;
    }
    ~ThreadAltStack() {
        if (mem_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        alt_stack_pool().give(mem_);
    }
    ThreadAltStack(const ThreadAltStack&) = delete;
    ThreadAltStack& operator=(const ThreadAltStack&) = delete;

private:
    void* mem_ = nullptr;
};

void prepare_process_state() {
    ssize_t n = readlink("/proc/self/exe", g_exe_path, sizeof g_exe_path - 1);
    g_exe_path[n > 0 ? n : 0] = '\0';
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&on_fatal_signal), &self) != 0) {
        g_exe_base = reinterpret_cast<std::uintptr_t>(self.dli_fbase);
    }
    const auto pin = fake_wall_clock_unix_ms();
    if (pin) g_pin_ms.store(*pin, std::memory_order_relaxed);
    g_pinned.store(pin.has_value(), std::memory_order_release);
    build_tz_table(unix_time_ms() / 1000);
}

}  // namespace

std::uint32_t exception_code_of_signal(int sig) {
    // The fatal signals map as a parent sees them (platform/process/process.h); any
    // other signal is not an exception.
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT: return exit_code_of_signal(sig);
    default: return 0;
    }
}

void set_unhandled_exception_filter(CrashFilter filter) {
    prepare_process_state();
    ignore_broken_pipes();
    note_stack_low();
    if (!has_alt_stack()) {
        stack_t st{};
        st.ss_sp = g_first_alt_stack;
        st.ss_size = sizeof g_first_alt_stack;
        sigaltstack(&st, nullptr);
    }
    g_filter.store(filter, std::memory_order_release);
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : fatal_signals) sigaddset(&sa.sa_mask, s);
    for (int s : fatal_signals) sigaction(s, &sa, nullptr);
    std::set_terminate(on_terminate);
}

void crash_prepare_thread() { thread_local ThreadAltStack stack; }

void ignore_broken_pipes() {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

void crash_write_stderr(const char* data, std::size_t size) { write_all_fd(STDERR_FILENO, data, size); }

bool module_of_address(std::uintptr_t address, ModuleInfo& out) {
    Dl_info info{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return false;
    out.base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // The loader names the main program by how it was started; use its full path.
    if (out.base == g_exe_base && g_exe_path[0] != '\0') {
        out.path = g_exe_path;
    } else {
        out.path = info.dli_fname != nullptr ? info.dli_fname : "";
    }
    return true;
}

const char* crash_exe_path() { return g_exe_path; }

SystemTime crash_local_time() {
    const std::int64_t ms = now_unix_ms();
    const std::int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    std::int32_t off = 0;
    const int count = g_tz_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (g_tz[i].from <= s) off = g_tz[i].offset;
    }
    return civil_from_unix_ms(ms + static_cast<std::int64_t>(off) * 1000);
}

int crash_create_file(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Minidump layout.
constexpr std::uint32_t md_signature = 0x504D444Du;  // "MDMP"
constexpr std::uint32_t md_version = 0x0000A793u;
constexpr std::uint32_t md_exception_stream = 6;
constexpr std::uint32_t md_linux_maps_stream = 0x47670009u;  // the memory map as text
constexpr std::uint32_t header_size = 32;
constexpr std::uint32_t stream_count = 2;
constexpr std::uint32_t directory_size = stream_count * 12;
constexpr std::uint32_t exception_stream_size = 168;
constexpr std::uint32_t max_maps_bytes = 4u << 20;

}  // namespace

bool crash_write_minidump(int fd, const CrashRecord& record) {
    const std::uint32_t exception_rva = header_size + directory_size;
    const std::uint32_t maps_rva = exception_rva + exception_stream_size;

    unsigned char head[header_size + directory_size + exception_stream_size] = {};
    unsigned char* h = head;
    put32(h + 0, md_signature);
    put32(h + 4, md_version);
    put32(h + 8, stream_count);
    put32(h + 12, header_size);  // the directory follows the header
    put32(h + 16, 0);            // checksum
    put32(h + 20, static_cast<std::uint32_t>(now_unix_ms() / 1000));
    put64(h + 24, 0);            // flags: the normal dump type

    unsigned char* dir = head + header_size;
    put32(dir + 0, md_exception_stream);
    put32(dir + 4, exception_stream_size);
    put32(dir + 8, exception_rva);
    put32(dir + 12, md_linux_maps_stream);
    put32(dir + 16, 0);  // size filled in once the map is written
    put32(dir + 20, maps_rva);

    unsigned char* ex = head + exception_rva;
    put32(ex + 0, record.thread_id);
    // ex + 4: alignment; the exception record starts at ex + 8
    put32(ex + 8, record.code);
    put32(ex + 12, 1);  // non-continuable
    put64(ex + 16, 0);  // no nested record
    put64(ex + 24, record.address);
    put32(ex + 32, record.param_count);
    for (std::uint32_t i = 0; i < record.param_count && i < 2; ++i) put64(ex + 40 + 8 * i, record.params[i]);
    // ex + 160: thread context location, none

    if (!write_all_fd(fd, head, sizeof head)) return false;

    std::uint32_t maps_size = 0;
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(maps, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || maps_size + static_cast<std::uint32_t>(n) > max_maps_bytes) break;
            if (!write_all_fd(fd, buf, static_cast<std::size_t>(n))) break;
            maps_size += static_cast<std::uint32_t>(n);
        }
        close(maps);
    }
    unsigned char size_field[4];
    put32(size_field, maps_size);
    return pwrite(fd, size_field, 4, header_size + 16) == 4;
}

void crash_close_file(int fd) {
    if (fd < 0) return;
    const std::int64_t ms = now_unix_ms();
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    times[1].tv_nsec = static_cast<long>((ms - static_cast<std::int64_t>(times[1].tv_sec) * 1000) * 1000000);
    futimens(fd, times);
    close(fd);
}

void crash_arm_watchdog(std::uint32_t delay_ms, std::uint32_t exit_code) {
    g_watchdog_code.store(exit_code, std::memory_order_relaxed);
    g_watchdog_signal.store(signal_of_exception_code(exit_code), std::memory_order_relaxed);
    struct sigaction sa{};
    sa.sa_handler = on_watchdog;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    // The timer signal may land on any thread that does not block it.
    unblock_signal(SIGALRM);
    const unsigned secs = (delay_ms + 999) / 1000;
    alarm(secs == 0 ? 1 : secs);
}

}  // namespace qvplat

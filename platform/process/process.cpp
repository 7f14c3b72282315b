/*
 * Starts children with posix_spawn and works out a 32-bit exit code for each once it ends. spawn
 * plans the standard streams, names a side file, builds the environment and fills a Spawned, whose
 * Process then owns the pid, the pidfd and the side file. The waiting and querying methods go
 * through reap, which collects the status once and caches the code. A Process dropped while its
 * child runs moves pid and side file to a mutex-guarded orphan list, which the next spawn sweeps.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fault.h"
#include "platform/process/process_exit.h"

extern char** environ;

namespace qvplat {
namespace {

// ---- exit-code side files ----------------------------------------------------

// A private folder for the side files of our children; empty when none can be
// made (children then report signal deaths by the signal alone).
const std::string& side_folder() {
    // Worked out once per process, on first use. A failure is kept as well: an empty result stays
    // empty for later children.
    static const std::string folder = []() -> std::string {
        std::string dir;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/') {
            dir = std::string(runtime) + "/quorvane-exit";
        } else {
            dir = "/tmp/quorvane-exit-" + std::to_string(::getuid());
        }
        // An existing folder is accepted here and judged by the type, owner and mode checks that
        // follow.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
        struct stat st{};
        // Must be our own real folder, not a link someone planted.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
        // A folder open to group or others is narrowed: 0755 & 077 leaves 055, so chmod runs. If
        // that fails, no side files are used.
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
        return dir;
    }();
    return folder;
}

// Only picks a name and creates nothing, so a spawn that fails later leaves no file behind. Pid
// plus counter, such as 4321-7, keeps parallel spawns apart.
std::string new_side_file() {
    static std::atomic<std::uint64_t> counter{0};
    const std::string& dir = side_folder();
    if (dir.empty()) return {};
    std::string path = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(path.c_str());  // a leftover of an earlier process with our pid
    return path;
}

// The code a child reported, if it wrote one.
std::optional<std::uint32_t> read_side_file(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::ifstream in(path);
    unsigned long long v = 0;
    // A missing, empty or non-numeric file fails the extraction, and a value above 4294967295 does
    // not fit the code; both count as no report.
    if (!(in >> v) || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// ---- children nobody waits for any more ----------------------------------------

struct Orphan {
    pid_t pid;
    std::string side_file;
};
std::mutex orphans_mutex;
std::vector<Orphan> orphans;

void reap_orphans() {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    for (auto it = orphans.begin(); it != orphans.end();) {
        int status = 0;
        const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        // A result of 0 means the child still runs, so it stays listed. ECHILD means its status
        // was collected elsewhere; no later call could succeed, so the entry goes too.
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
            if (!it->side_file.empty()) ::unlink(it->side_file.c_str());
            it = orphans.erase(it);
        } else {
            ++it;
        }
    }
}

void adopt_orphan(pid_t pid, std::string side_file) {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    orphans.push_back({pid, std::move(side_file)});
}

// ---- spawn helpers ------------------------------------------------------------

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        // Only an object whose init succeeded may be destroyed, so ok_ guards the call.
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

std::vector<std::string> build_environment(const SpawnOptions& o, const std::string& side_file) {
    std::vector<std::string> env;
    if (o.environment) {
        env = *o.environment;
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    auto changes = o.env_changes;
    // Set last, so it wins over the caller's own changes. Without a side file the variable is
    // removed: if this process was itself started by spawn, the child would otherwise inherit our
    // side file and report its code to our parent as if it were ours.
    changes[exit_code_file_env] = side_file.empty() ? std::nullopt : std::optional<std::string>(side_file);
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";
        // The = in the prefix keeps a change of PATH from matching PATHEXT. Each item of that name
        // goes, so a duplicate cannot hide the new value.
        std::erase_if(env, [&](const std::string& item) { return item.compare(0, prefix.size(), prefix) == 0; });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

// Sets up one standard stream of the child. `own_end` receives the parent's
// end of a new pipe, `child_end` the end the child gets (closed in the parent
// after the spawn).
Err plan_stdio(FileActions& fa, const Stdio& s, int target, bool child_reads, PipeEnd& own_end,
               PipeEnd& child_end) {
    switch (s.kind) {
    case Stdio::Kind::inherit:
        return Err::ok;
    case Stdio::Kind::null:
        return posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0) == 0
                   ? Err::ok
                   : Err::generic_failure;
    case Stdio::Kind::pipe: {
        Pipe p;
        if (Err e = make_pipe(p); e != Err::ok) return e;
        if (child_reads) {
            own_end = std::move(p.write);
            child_end = std::move(p.read);
        } else {
            own_end = std::move(p.read);
            child_end = std::move(p.write);
        }
        // The pipe ends are close-on-exec, but the copy dup2 makes on target is not, so it
        // survives into the child. The action stores just the number: child_end has to stay open
        // until the spawn has run.
        return posix_spawn_file_actions_adddup2(fa.get(), child_end.native_fd(), target) == 0 ? Err::ok
                                                                                             : Err::generic_failure;
    }
    case Stdio::Kind::fd:
        if (s.fd < 0) return Err::invalid_handle;
        return posix_spawn_file_actions_adddup2(fa.get(), s.fd, target) == 0 ? Err::ok : Err::generic_failure;
    case Stdio::Kind::as_stdout:
        if (target != STDERR_FILENO) return Err::invalid_parameter;
        // Copies whatever descriptor 1 is in the child at that moment, so the stdout action has to
        // be added before this one.
        return posix_spawn_file_actions_adddup2(fa.get(), STDOUT_FILENO, STDERR_FILENO) == 0 ? Err::ok
                                                                                            : Err::generic_failure;
    }
    return Err::invalid_parameter;
}

// Gives -1 when the kernel or its headers lack the call; Process::wait then falls back to short
// sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::uint32_t exit_code_of_signal(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;   // access violation
    case SIGFPE: return 0xC0000094u;   // integer divide by zero
    case SIGILL: return 0xC000001Du;   // illegal instruction
    case SIGABRT: return 0xC0000409u;  // fail fast (abort)
    case SIGINT: return 0xC000013Au;   // ended by Ctrl+C
    default: return 1;                 // ended from outside, as by TerminateProcess(..., 1)
    }
}

// ---- Process --------------------------------------------------------------------

Process::~Process() { release(); }

// The member initialisers have already made this object empty, so the release() inside the
// assignment finds nothing to give up.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        ended_ = std::exchange(other.ended_, false);
        code_ = std::exchange(other.code_, still_active);
        terminated_with_ = std::exchange(other.terminated_with_, std::nullopt);
        side_file_ = std::exchange(other.side_file_, std::string());
    }
    return *this;
}

void Process::release() {
    // One last non-blocking try. A child that still runs goes to the orphan list, since without a
    // later waitpid it would stay a zombie until this process ends.
    if (pid_ > 0 && !ended_ && !reap(false)) adopt_orphan(pid_, side_file_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    ended_ = false;
    code_ = still_active;
    terminated_with_.reset();
    side_file_.clear();
}

bool Process::reap(bool block) {
    if (ended_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Only the non-blocking call returns 0: the child still runs and nothing is recorded.
    if (r == 0) return false;
    ended_ = true;
    // Has to come before the unlink. ended_ is already set, so later calls use the cached code and
    // do not look for the file again.
    const std::optional<std::uint32_t> reported = read_side_file(side_file_);
    if (!side_file_.empty()) ::unlink(side_file_.c_str());
    if (r < 0) {
        // Reaped elsewhere: the status is lost.
        code_ = terminated_with_.value_or(1);
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The code given to terminate counts only if SIGKILL really ended the child. Had it
        // crashed with SIGSEGV just before, the crash code is kept: the reported one, else
        // 0xC0000005.
        if (terminated_with_ && sig == SIGKILL) {
            code_ = *terminated_with_;
        } else {
            code_ = reported.value_or(exit_code_of_signal(sig));
        }
    } else {
        const int st = WEXITSTATUS(status);
        // An exit status carries only 8 bits, so the full code comes from the side file, but only
        // if it maps to the status seen. A child that reported a code and then exited with an
        // unrelated status gives that plain status.
        code_ = (reported && exit_status_for_code(*reported) == st) ? *reported : static_cast<std::uint32_t>(st);
    }
    return true;
}

bool Process::wait(int timeout_ms) {
    if (ended_) return true;
    if (pid_ <= 0) return false;
    if (timeout_ms < 0) return reap(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (reap(false)) return true;
        // Rounded down to whole milliseconds, so less than 1 ms left counts as timed out. With a
        // limit of 0 the child is checked once and the call returns.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        if (pidfd_ >= 0) {
            // The pidfd turns readable when the child ends. The result of poll is not needed,
            // because the next round asks reap and recomputes the time left, also after an
            // interruption.
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

bool Process::running() { return pid_ > 0 && !reap(false); }

std::uint32_t Process::exit_code() {
    if (pid_ <= 0) return still_active;
    reap(false);
    return ended_ ? code_ : still_active;
}

bool Process::terminate(std::uint32_t code) {
    // Reaping first lets a child that has already ended keep its own exit code.
    if (pid_ <= 0 || reap(false)) return false;
    // The child is not reaped yet, so its pid cannot have been reused.
    if (::kill(pid_, SIGKILL) != 0) return false;
    // Set before the wait, because the reap inside it reads this value. If the child takes longer
    // than the 2 seconds to go, a later reap still finds the code here.
    terminated_with_ = code;
    wait(2000);
    return true;
}

// ---- spawn --------------------------------------------------------------------

Err spawn(const SpawnOptions& o, Spawned& out) {
    // Closes pipe ends and releases a child still held in out. If that child runs on, it becomes
    // an orphan before the sweep below.
    out = Spawned{};
    reap_orphans();
    if (o.argv.empty() || o.argv[0].empty()) return Err::invalid_parameter;
    if (fault::hit("process.spawn")) return Err::file_not_found;

    FileActions fa;
    SpawnAttr attr;
    if (!fa.ok() || !attr.ok()) return Err::not_enough_memory;

    PipeEnd child_in, child_out, child_err;
    if (Err e = plan_stdio(fa, o.in, STDIN_FILENO, true, out.in, child_in); e != Err::ok) return e;
    if (Err e = plan_stdio(fa, o.out, STDOUT_FILENO, false, out.out, child_out); e != Err::ok) return e;
    if (Err e = plan_stdio(fa, o.err, STDERR_FILENO, false, out.err, child_err); e != Err::ok) return e;
    // Nothing but the three standard streams reaches the child.
    if (posix_spawn_file_actions_addclosefrom_np(fa.get(), 3) != 0) return Err::generic_failure;
    // The directory change happens in the child before the program is executed, which is why a
    // relative program path is made absolute further down.
    if (o.working_dir && posix_spawn_file_actions_addchdir_np(fa.get(), o.working_dir->c_str()) != 0) {
        return Err::generic_failure;
    }

    // A clean signal state: nothing blocked, every signal at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    // The two signal sets take effect only through these flags.
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A relative program path names a file from our folder, not the child's.
    std::string program = o.argv[0];
    const bool has_slash = program.find('/') != std::string::npos;
    if (has_slash && program[0] != '/') {
        std::error_code ec;
        // With /opt as our folder, bin/tool becomes /opt/bin/tool. The child sees this absolute
        // form as its argv[0] too.
        program = std::filesystem::absolute(program, ec).string();
    }

    std::string side_file = new_side_file();
    const std::vector<std::string> env = build_environment(o, side_file);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // These pointers refer to the strings in env, so env must stay alive and unchanged until the
    // spawn call has returned.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.reserve(o.argv.size() + 1);
    argv.push_back(program.data());
    for (std::size_t i = 1; i < o.argv.size(); ++i) argv.push_back(const_cast<char*>(o.argv[i].c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = has_slash ? posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data())
                             : posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
    // posix_spawn returns the error number and does not report it through errno. Resetting out
    // closes the parent's pipe ends, so the caller gets no half-filled result.
    if (rc != 0) {
        out = Spawned{};
        return err_from_errno(rc);
    }
    out.process.pid_ = pid;
    // Opened before anything here waits for the child, so the pid still names it even if it has
    // already ended.
    out.process.pidfd_ = open_pidfd(pid);
    out.process.side_file_ = std::move(side_file);
    // Applied after the start, so the child may run briefly at the inherited priority. A refusal
    // is ignored and does not fail the spawn.
    if (o.priority && *o.priority != Priority::normal) set_process_priority(pid, *o.priority);
    // child_in/out/err close here: the child holds its own copies.
    return Err::ok;
}

}  // namespace qvplat

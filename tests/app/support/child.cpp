/*
 * Runs the test executables as child processes inside a throwaway folder and gathers their output
 * and exit code. There are two ways to start one: through the platform's process service with both
 * outputs piped, or by a direct posix_spawn that can also close standard output or attach a
 * pseudo-terminal. Both lay the caller's environment changes over the sandbox's own, read the
 * streams on separate threads while the child runs, end it at the time-out, and join the readers
 * only after it has ended.
 */
#include "tests/app/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process/process.h"
#include "tests/support/pipe_text.h"

extern char** environ;

namespace qvtest {
// The data folder below "local" is left out on purpose of this set: a test that needs it creates
// it, and otherwise it appears only if the child makes it.
Sandbox::Sandbox() : dir_("qv-app-test") {
    std::filesystem::create_directories(root() / "local");
    std::filesystem::create_directories(root() / "home");
    std::filesystem::create_directories(root() / "sim");
}

// An empty optional removes the variable, so a fake clock, fault or probe action set in the test's
// own environment does not leak into a child unless the caller passes it in `extra`.
std::map<std::string, std::optional<std::string>> Sandbox::env() const {
    return {
        {"LOCALAPPDATA", (root() / "local").string()},
        {"HOME", (root() / "home").string()},
        {"QUORVANE_SIM", (root() / "sim").string()},
        {"QV_FAKE_NOW_UNIX_MS", std::nullopt},
        {"QV_FAULTS", std::nullopt},
        {"QV_PROBE", std::nullopt},
    };
}

std::string bin(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

namespace {

ChildResult run_child_with(const Sandbox& box, const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& extra, int timeout_ms,
                           bool close_out, bool close_err) {
    qvplat::SpawnOptions opts;
    opts.argv = argv;
    opts.working_dir = box.root();
    opts.env_changes = box.env();
    // Applied after the sandbox's values, so `extra` wins where both name the same variable.
    for (const auto& [k, v] : extra) opts.env_changes[k] = v;
    opts.out = qvplat::Stdio::pipe();
    opts.err = qvplat::Stdio::pipe();
    qvplat::Spawned child;
    ChildResult result;
    if (qvplat::spawn(opts, child) != qvplat::Err::ok) {
        result.err = "spawn failed";
        // With `finished` still false, this code keeps a failed start apart from the codes the
        // tests expect.
        result.exit_code = 0xFFFFFFFFu;
        return result;
    }
    // Closed before the reader threads start, so no thread is reading a descriptor while it is
    // closed; each reader skips a closed end and leaves its text empty.
    if (close_out) child.out.close();
    if (close_err) child.err.close();
    // One thread per stream: reading them one after the other could leave the child blocked on a
    // full pipe while the test waits on the other one.
    std::thread err_reader([&] {
        if (child.err) result.err = read_all(child.err);
    });
    std::thread out_reader([&] {
        if (child.out) result.out = read_all(child.out);
    });
    result.finished = child.process.wait(timeout_ms);
    // After a time-out the child is ended first, and the wait without limit then makes sure it is
    // gone before the exit code is read.
    if (!result.finished) child.process.terminate(1);
    child.process.wait(-1);
    out_reader.join();
    err_reader.join();
    result.exit_code = child.process.exit_code();
    return result;
}

}  // namespace

ChildResult run_child(const Sandbox& box, const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& extra, int timeout_ms) {
    return run_child_with(box, argv, extra, timeout_ms, false, false);
}

ChildResult run_child_reader_gone(const Sandbox& box, const std::vector<std::string>& argv,
                                  const std::map<std::string, std::optional<std::string>>& extra, bool close_out,
                                  int timeout_ms) {
    // Exactly one stream loses its reader: with `close_out` false it is standard error.
    return run_child_with(box, argv, extra, timeout_ms, close_out, !close_out);
}

namespace {

// An owned descriptor of the test side.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        // Forgetting the number matters because the destructor calls this again, and by then the
        // system may have given the same number to another file.
        fd = -1;
    }
};

// Reads until the end (or, for a terminal, until its last holder closed it).
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of a pipe. A terminal's master side reports its last holder's leaving as
        // an error instead, so a negative result also ends the text normally.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Starts from this process's own environment and lays the changes over it. The map keeps one entry
// per name, so a changed variable replaces the inherited one instead of standing beside it.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name "A"
        // and the value "b=c".
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

// A direct posix_spawn: the processes service cannot start a child with its
// standard output closed or with a controlling terminal.
TerminalResult run_child_on_terminal(const Sandbox& box, const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& extra,
                                     TerminalSetup setup, int timeout_ms) {
    TerminalResult result;
    // Stays in place for each early return and for a child ended by a signal; only a normal exit
    // replaces it.
    result.exit_code = 0xFFFFFFFFu;
    auto changes = box.env();
    changes[qvplat::exit_code_file_env] = std::nullopt;
    for (const auto& [k, v] : extra) changes[k] = v;
    const std::vector<std::string> env_text = child_environment(changes);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    // The descriptors get owners at once, so that each return below closes them.
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    Fd out_read, out_write;
    if (!setup.stdout_closed) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
        out_read.fd = out_pipe[0];
        out_write.fd = out_pipe[1];
    }
    Fd master, slave_hold;
    // Without a terminal the child's standard input is /dev/null.
    std::string slave_path = "/dev/null";
    if (setup.terminal) {
        // Set ahead of the steps that can fail, so each of their returns carries it, and cleared
        // once the terminal is ready.
        result.err = no_terminal;
        // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
        master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) return result;
        const char* name = ::ptsname(master.fd);
        if (name == nullptr) return result;
        slave_path = name;
        // Held until the child has ended, so that reading the terminal cannot
        // end before the child opened it; closing it then ends the reading.
        slave_hold.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_hold.fd < 0) return result;
        result.err.clear();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // A new session: opening the terminal without O_NOCTTY then makes it the
    // child's controlling terminal.
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    ::posix_spawn_file_actions_addopen(&actions, 0, slave_path.c_str(), O_RDWR, 0);
    // File actions run in the order they were added. The copies onto 1 and 2 must come before
    // everything from 3 up is closed, and a copy does not inherit the close-on-exec flag of its
    // source.
    if (setup.stdout_closed) {
        ::posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        ::posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    }
    ::posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawn_file_actions_addchdir_np(&actions, box.root().c_str());

    // These arrays only point into `argv` and `env_text`, which outlive the spawn; both must end
    // with a null pointer.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // The child has its own copies now. If these stayed open here, the readers would never see the
    // end of the pipes.
    out_write.reset();
    err_write.reset();
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    std::thread out_reader, tty_reader;
    std::thread err_reader([&] { result.err = drain(err_read.fd); });
    if (out_read.fd >= 0) out_reader = std::thread([&] { result.out = drain(out_read.fd); });
    if (master.fd >= 0) {
        tty_reader = std::thread([&] {
            for (char c : drain(master.fd)) {
                if (c != '\r') result.tty += c;
            }
        });
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    result.finished = true;
    // Zero means the child is still running, so this polls every 5 ms until it ends or the
    // deadline passes. A killed child is reaped as well.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result.finished = false;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before the terminal reader is joined: while this side stays open, that reader
    // blocks.
    slave_hold.reset();
    err_reader.join();
    if (out_reader.joinable()) out_reader.join();
    if (tty_reader.joinable()) tty_reader.join();
    // The wait status carries only the low eight bits of an exit code, so 256 would read as 0
    // here.
    if (WIFEXITED(status)) result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    return result;
}

// A final '\n' adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a", ""
// and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace qvtest

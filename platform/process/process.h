#pragma once
// This folder is the process service: child processes and pipes, process
// queries, this process's own command line, path, console and session end,
// crash handling, threads and their message queues, the timer period and the
// named kernel objects processes share.
//
// Child processes and anonymous pipes.
//
// A child is started from an argument vector (never through a shell). Only
// the three standard streams reach it: every other descriptor of the parent
// is closed in the child, so a child never holds another child's pipe ends or
// a parent's lock files.
//
// Exit codes keep their Windows meaning and full 32 bits:
// - a normal exit gives its status;
// - a death by signal gives the matching exception code (SIGSEGV and SIGBUS
//   0xC0000005, SIGFPE 0xC0000094, SIGILL 0xC000001D, SIGABRT 0xC0000409,
//   SIGINT 0xC000013A, others 1);
// - a child that reported a code with report_exit_code (a crash filter, or
//   exit_process with a code beyond 255) gives that code: the parent hands
//   each child a side file for it (environment variable QV_EXIT_CODE_FILE);
// - Process::terminate(code) gives `code`.
//
// Fault point (platform/fault.h): "process.spawn" makes spawn fail as if the
// program were missing; "process.times" makes process_cpu_time_ms fail.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvplat {

// Exit code of a process that is still running (STILL_ACTIVE).
inline constexpr std::uint32_t still_active = 259;

// Name of the environment variable that carries the exit-code side file.
inline constexpr const char* exit_code_file_env = "QV_EXIT_CODE_FILE";

// The exit code a death by `sig` reports when the child reported none.
std::uint32_t exit_code_of_signal(int sig);

// An owned file descriptor of one pipe end. Move-only; closes on destruction.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) : fd_(fd) {}
    ~PipeEnd();
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int native_fd() const { return fd_; }
    void close();

    // Bytes that can be read at once without blocking (PeekNamedPipe).
    std::size_t bytes_waiting() const;
    // Waits up to timeout_ms (< 0: forever) until a read would not block
    // (data or end of stream). False on time-out.
    bool wait_readable(int timeout_ms) const;
    // One blocking read; got = 0 at the end of the stream (all writers closed).
    Err read(void* buffer, std::size_t size, std::size_t& got);
    // Writes all bytes (retrying short writes); a closed reader gives broken_pipe.
    Err write(std::string_view bytes);

private:
    int fd_ = -1;
};

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};
// A pipe whose two ends are close-on-exec.
Err make_pipe(Pipe& out);

// How one standard stream of a child is set up.
struct Stdio {
    enum class Kind {
        inherit,     // the parent's own stream
        null,        // /dev/null
        pipe,        // a new pipe; the parent's end comes back in Spawned
        fd,          // a descriptor the parent owns (a log file, a pipe end)
        as_stdout,   // stderr only: the same target as stdout (interleaved)
    };
    Kind kind = Kind::inherit;
    int fd = -1;  // for Kind::fd; the parent keeps ownership

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::null, -1}; }
    static Stdio pipe() { return {Kind::pipe, -1}; }
    static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
    static Stdio as_stdout() { return {Kind::as_stdout, -1}; }
};

// Scheduling priority of a process or thread (the Windows priority classes).
enum class Priority { idle, below_normal, normal, above_normal, high };

struct SpawnOptions {
    // argv[0] names the program: a path when it holds a '/', else it is
    // looked up in PATH.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_dir;
    // The whole environment ("NAME=value" items); unset: the parent's.
    std::optional<std::vector<std::string>> environment;
    // Changes on top of that environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env_changes;
    Stdio in = Stdio::null();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();
    std::optional<Priority> priority;
};

struct Spawned;

// A started child. Move-only. Destroying it does not end the child (as
// closing a process handle does not); it is reaped in the background.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool valid() const { return pid_ > 0; }
    explicit operator bool() const { return valid(); }
    pid_t pid() const { return pid_; }

    // Waits up to timeout_ms (< 0: forever) for the child to end. True when it
    // has ended (then exit_code() is final).
    bool wait(int timeout_ms);
    bool running();
    // The exit code, or still_active while the child runs.
    std::uint32_t exit_code();
    // Ends the child at once (SIGKILL); exit_code() then reports `code`.
    // False when the child had already ended.
    bool terminate(std::uint32_t code);

private:
    friend Err spawn(const SpawnOptions&, Spawned&);
    bool reap(bool block);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ended_ = false;
    std::uint32_t code_ = still_active;
    std::optional<std::uint32_t> terminated_with_;
    std::string side_file_;
};

struct Spawned {
    Process process;
    PipeEnd in;   // write end of the child's stdin, for Stdio::pipe
    PipeEnd out;  // read end of the child's stdout, for Stdio::pipe
    PipeEnd err;  // read end of the child's stderr, for Stdio::pipe
};

// Starts a child. A missing or non-executable program fails here
// (file_not_found, access_denied), before anything runs.
Err spawn(const SpawnOptions& options, Spawned& out);

// Splits a command line by the Windows rules (CommandLineToArgvW), as
// platform/process/command_line_rules.h describes them.
std::vector<std::string> split_command_line(std::string_view command_line);
// Quotes one argument so that split_command_line gives it back unchanged.
std::string quote_command_line_arg(std::string_view arg);
// Joins arguments with quote_command_line_arg and single spaces.
std::string join_command_line(const std::vector<std::string>& argv);

// Called in a child: records the code its parent should see. Safe inside a
// signal handler. Without a side file (not started by spawn) it does nothing.
void report_exit_code(std::uint32_t code);
// Ends the calling process with `code`, reporting it first when it does not
// fit an exit status. Flushes stdio and removes the names of the
// delete-on-close files still open (as the system's closing of the handles
// does); runs no static destructors or atexit handlers.
[[noreturn]] void exit_process(std::uint32_t code);

// This process.
std::uint32_t current_process_id();
// Whether a process with this id exists now (one that has ended but was not
// yet reaped by its parent counts). Ids are reused, so a true answer may be
// about another program.
bool process_running(std::uint32_t pid);
// The calling thread (its kernel thread id). Safe inside a signal handler.
std::uint32_t current_thread_id();
// Kernel plus user CPU time of this process in milliseconds; nullopt when
// it cannot be read.
std::optional<double> process_cpu_time_ms();

// Priorities. Raising above normal may need privileges; false when refused.
bool set_process_priority(pid_t pid, Priority priority);
bool set_current_thread_priority(Priority priority);

}  // namespace qvplat

/*
 * Starts a helper program with its output on one pipe and polls that pipe until the output ends,
 * the child exits or the deadline passes. The capturing overloads all end in
 * run_capture_output_started, and a child still running when polling stops is terminated.
 */
#include "common/process/child_process.h"

#include <algorithm>
#include <chrono>

#include "platform/process/process.h"

namespace qv {

std::mutex& spawn_lock() {
    static std::mutex lock;
    return lock;
}

std::string run_capture_output(std::string_view command_line, int timeout_ms) {
    return run_capture_output(qvplat::split_command_line(command_line), timeout_ms);
}

std::string run_capture_output(const std::vector<std::string>& argv, int timeout_ms) {
    std::string output;
    (void)run_capture_output_started(argv, output, timeout_ms);
    return output;
}

bool run_capture_output_started(const std::vector<std::string>& argv, std::string& output, int timeout_ms) {
    output.clear();
    qvplat::Spawned child;
    {
        // Held only while spawning, so a slow child does not keep others from starting.
        std::lock_guard<std::mutex> lock(spawn_lock());
        qvplat::SpawnOptions options;
        options.argv = argv;
        options.in = qvplat::Stdio::null();
        options.out = qvplat::Stdio::pipe();
        options.err = qvplat::Stdio::as_stdout();
        if (qvplat::spawn(options, child) != qvplat::Err::ok) return false;
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left_ms = [&] {
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
    };

    char buf[1024];
    auto read_some = [&](std::size_t want) {
        std::size_t got = 0;
        // A failed read and the end of the stream both come back as 0.
        if (child.out.read(buf, std::min(want, sizeof buf), got) != qvplat::Err::ok) return std::size_t{0};
        output.append(buf, got);
        return got;
    };
    // What is still in the pipe once the child has ended.
    auto drain = [&] {
        // Asking for waiting bytes first keeps this from blocking when a grandchild still holds
        // the pipe open.
        while (std::size_t n = child.out.bytes_waiting()) {
            if (read_some(n) == 0) break;
        }
    };

    bool end_of_stream = false;
    while (left_ms() > 0) {
        if (std::size_t n = child.out.bytes_waiting()) {
            read_some(n);
            continue;
        }
        if (end_of_stream) {
            // Every writer closed the pipe; only the exit is left to see.
            child.process.wait(static_cast<int>(left_ms()));
            break;
        }
        // Short waits of at most 20 ms let the exit check below run even if the pipe stays open
        // and silent.
        if (child.out.wait_readable(static_cast<int>(std::min<long long>(20, left_ms())))) {
            // Readable with nothing waiting is either the end or data that has just arrived; the
            // read tells which.
            if (child.out.bytes_waiting() == 0 && read_some(sizeof buf) == 0) end_of_stream = true;
            continue;
        }
        if (!child.process.running()) {
            drain();
            break;
        }
    }
    child.out.close();
    // A timeout_ms of 0 or less skips the loop, so the child is ended right after it starts.
    if (child.process.running()) child.process.terminate(1);
    return true;
}

double process_cpu_ms() {
    return qvplat::process_cpu_time_ms().value_or(-1.0);
}

}  // namespace qv

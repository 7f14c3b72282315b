#pragma once
// Running a helper program and collecting what it prints, and the shared lock
// around creating child processes.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Held while a child process is created together with the pipes it inherits,
// so that no child is started while another child's pipe ends are being set
// up. Every place that starts a child with pipes takes it.
std::mutex& spawn_lock();

// How long run_capture_output waits for its child.
inline constexpr int capture_output_timeout_ms = 5000;

// Runs a command line (split by the Windows rules, never through a shell)
// with no standard input and returns what the child wrote on standard output
// and standard error, interleaved as it arrived. Waits at most timeout_ms
// from the start: a child still running then is ended (exit code 1) and the
// text holds what was read so far. A program that cannot be started gives ""
// at once.
std::string run_capture_output(std::string_view command_line, int timeout_ms = capture_output_timeout_ms);
std::string run_capture_output(const std::vector<std::string>& argv, int timeout_ms = capture_output_timeout_ms);
// The same, telling a program that could not be started (false, output
// empty) from one that printed nothing.
bool run_capture_output_started(const std::vector<std::string>& argv, std::string& output,
                                int timeout_ms = capture_output_timeout_ms);

// Kernel plus user CPU time of this process in milliseconds; -1 when it
// cannot be read.
double process_cpu_ms();

}  // namespace qv

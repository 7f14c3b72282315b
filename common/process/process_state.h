#pragma once
// Process-wide values the entry and the roles share.
#include <atomic>
#include <string>
#include <vector>

namespace qv {

// Set by the sender's `run` once, just before it enters its main sending
// loop; the entry wrapper reads it after `run` returns (a clean exit after
// sending leaves a marker).
inline std::atomic<bool> sender_loop_entered{false};

// The process's command line as the entry received it (argv[0] first).
const std::vector<std::string>& process_arguments();
// Recorded once by the entry.
void set_process_arguments(int argc, const char* const* argv);

}  // namespace qv

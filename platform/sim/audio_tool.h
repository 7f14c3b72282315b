#pragma once
// quorvane-sim's sound commands: list endpoints and sessions, and change them.
#include <string>
#include <vector>

namespace qvplat::sim {

// Usage lines of the sound commands.
extern const char* const audio_tool_usage;

// Runs args (command first) when it is a sound command: sets `handled` and
// answers the exit code (0 done, 1 failed, 2 bad arguments).
int audio_tool_command(const std::vector<std::string>& args, bool& handled);

}  // namespace qvplat::sim

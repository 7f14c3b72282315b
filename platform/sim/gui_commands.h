#pragma once
// quorvane-sim commands that act as the user of a process's windows: click
// its notify icon, choose from its menu, answer message boxes and file
// dialogs, end the session (see platform/gui/).
#include <optional>
#include <string>
#include <vector>

namespace qvplat::sim {

extern const char* const gui_commands_usage;
// The exit code when args name a GUI command; nullopt otherwise.
std::optional<int> run_gui_command(const std::vector<std::string>& args);

// The process whose notify icon was added last and not removed yet (0: none),
// read from the journal.
unsigned tray_icon_pid();

}  // namespace qvplat::sim

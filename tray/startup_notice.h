#pragma once
// Start-up problems the user has to hear of, said once each in plain words:
// on the tray's output and in a message box (shown from a thread of its own,
// so the start goes on behind it).
#include <filesystem>
#include <functional>
#include <string>

namespace qv {

enum class StartupProblem { data_folder, prefs_unreadable };

// Prints the line and shows the box the first time `kind` is told in this
// process; later calls for the same kind do nothing. True when it was told now.
bool tell_startup_problem(StartupProblem kind, const std::string& text);
// Tests: forget what was told, and put their own box in place (unset: the real one).
void reset_startup_problems(std::function<void(const std::string& text)> box = {});

// Whether the data folder takes a new file: one small file is made and
// removed. Empty when it does, else the sentence that says what is wrong.
std::string data_folder_problem(const std::filesystem::path& folder);

}  // namespace qv

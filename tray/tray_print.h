#pragma once
// The tray's console lines: standard output for the sender-control steps,
// standard error for Start with Windows. Each line is flushed at once so that
// a line written just before a crash is not lost.
#include <string_view>

namespace qv {

void tray_print(std::string_view line);
void tray_print_err(std::string_view line);

}  // namespace qv

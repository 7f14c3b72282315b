#pragma once
// Splitting one Windows command line into its arguments, by the rules the
// system's own splitter uses. The tray builds the sender's command line as one
// text; the spawn and the sender's option parser both split it here, so the
// two sides always agree on where each argument begins and ends.
//
// The rules: platform/process/command_line_rules.h (one implementation for both).
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::vector<std::u16string> split_command_line(std::u16string_view line);

// The same over UTF-8 text (the result is UTF-8).
std::vector<std::string> split_command_line_utf8(std::string_view line);

}  // namespace qv

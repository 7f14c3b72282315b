#pragma once
// Splitting one Windows command line into its arguments, by the rules the
// system's own splitter uses. The tray builds the sender's command line as one
// text; the spawn and the sender's option parser both split it here, so the
// two sides always agree on where each argument begins and ends.
//
// Rules:
// - The program (first argument): when the line starts with '"', everything
//   up to the next '"' (no escapes); otherwise everything up to the first
//   blank or tab. A line that starts with a blank or tab has an empty program.
// - Later arguments are separated by runs of blanks and tabs outside quotes.
// - 2n backslashes before '"' give n backslashes, and the quote opens or
//   closes a quoted part; 2n+1 backslashes before '"' give n backslashes and a
//   literal '"'. Backslashes not before '"' are literal.
// - Inside a quoted part, a run of quotes counts modulo three: every third
//   quote is a literal '"' ("" inside quotes gives '"' and ends the part).
// - An empty line gives no arguments.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::vector<std::u16string> split_command_line(std::u16string_view line);

// The same over UTF-8 text (the result is UTF-8).
std::vector<std::string> split_command_line_utf8(std::string_view line);

}  // namespace qv

#pragma once
// printf-style formatting into a std::string, for the program's log lines.
// The text is cut at 1023 bytes, as the fixed line buffers it replaces were.
#include <string>

namespace qv {

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv

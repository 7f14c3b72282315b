// Drives the report line pass with arbitrary bytes: the result is valid
// UTF-8 and has exactly as many line feeds as the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diag/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = qvdiag::redact_report_text(text);
    if (!qvdiag::valid_utf8(out)) __builtin_trap();
    if (std::count(out.begin(), out.end(), '\n') != std::count(text.begin(), text.end(), '\n')) __builtin_trap();
    return 0;
}

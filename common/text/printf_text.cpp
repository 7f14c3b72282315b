/*
 * Formats into a stack buffer; vsnprintf returns the untruncated length, so that is capped at 1023
 * before copying, and an error gives empty text.
 */
#include "common/text/printf_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qv {

std::string printf_text(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace qv

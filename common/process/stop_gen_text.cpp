/*
 * Parses a stop generation strictly and checks it against the starting one, using -1 for anything
 * unusable.
 */
#include "common/process/stop_gen_text.h"

namespace qv {

std::int64_t parse_stop_gen(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text.size() > 18) return -1;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');  // 18 digits fit in 63 bits
    }
    if (value >= 1'000'000'000'000'000LL) return -1;
    return value;
}

std::int64_t check_stop_gen(int read_state, std::string_view text, std::int64_t start_gen) {
    if (read_state < 0) return -1;
    // Without a stored value the generation counts as 0, which is too old once start_gen is above
    // 0.
    if (read_state == stop_gen_absent) return start_gen > 0 ? -1 : 0;
    const std::int64_t value = parse_stop_gen(text);
    // With start_gen 5, "4" is refused and "5" accepted.
    if (value < 0 || value < start_gen) return -1;
    return value;
}

}  // namespace qv

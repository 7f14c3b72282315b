#pragma once
// Internal to the platform layer: ASCII case folding for the names it
// compares without regard to case (registry keys, services, file patterns).
// Bytes outside A-Z are left as they are.
#include <string_view>

namespace qvplat {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal lengths and equal bytes after folding A-Z to a-z.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace qvplat

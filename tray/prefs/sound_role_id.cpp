/*
 * Tests a candidate id character by character, so a single space, quote, backslash or other letter
 * anywhere refuses the whole string.
 */
#include "tray/prefs/sound_role_id.h"

namespace qv {

bool is_sound_role_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    for (const char c : id) {
        const bool ok = c == '-' || c == '.' || c == '{' || c == '}' || (c >= '0' && c <= '9') ||
                        (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

}  // namespace qv

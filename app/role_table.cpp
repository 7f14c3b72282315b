/*
 * Turns a command line into a role by comparing whole arguments, with the preview test run over
 * the full line before any sender option is looked up.
 */
#include "app/role_table.h"

#include <algorithm>

namespace qv {

bool has_preview_arg(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--preview") return true;
    }
    return false;
}

Role pick_role(int argc, const char* const* argv) {
    if (has_preview_arg(argc, argv)) return Role::preview;
    for (int i = 1; i < argc; ++i) {
        // A string_view must not be built from a null pointer.
        if (argv[i] == nullptr) continue;
        const std::string_view arg(argv[i]);
        if (std::find(sender_role_options.begin(), sender_role_options.end(), arg) != sender_role_options.end()) {
            return Role::sender;
        }
    }
    return Role::tray;
}

}  // namespace qv

#pragma once
// Which role a command line selects.
#include <array>
#include <string_view>

namespace qv {

enum class Role { tray, sender, preview };

// An argument equal to one of these selects the sender role. "--preview"
// stands in the table but is always caught first by its own test.
inline constexpr std::array<std::string_view, 19> sender_role_options = {
    "--display", "--monitor", "--window", "--exe", "--test-window", "--synthetic", "--to-rx",
    "--url", "--rx", "--app-volume", "--list-audio", "--list-apps", "--list-personal-devices",
    "--pair", "--cloud-link", "--to-cloud", "--preview", "--local-levels", "--remote-invite",
};

// True when an argument from 1 on is exactly "--preview".
bool has_preview_arg(int argc, const char* const* argv);

// The role of a command line. Arguments are compared whole and
// case-sensitively, wherever they stand (a value of another option counts
// too); argv[0] is never looked at. "--preview" anywhere selects the preview
// role; else any sender option selects the sender role; else the tray.
Role pick_role(int argc, const char* const* argv);

}  // namespace qv

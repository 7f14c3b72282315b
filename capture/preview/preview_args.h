#pragma once
// The preview process's command line and the picture width rule it shares
// with the preview routes.
#include <string>
#include <string_view>
#include <vector>

namespace qvcap {

inline constexpr int preview_min_width = 160;
inline constexpr int preview_max_width = 320;

// The leading decimal number of text (blanks, then an optional sign, then
// digits; saturating instead of overflowing, 0 when there is none), clamped
// to 160..320.
int preview_width_from(std::string_view text);

struct PreviewArgs {
    std::vector<int> screens;     // monitor numbers in the order given, each once, at most 8
    bool camera_requested = false;
    std::string mic;              // empty or 64 lower-case hex
    int width = preview_max_width;
};

// The command-line step: the next argument (after `at`, which it moves on),
// "" when there is none.
std::string next_arg_utf8(const std::vector<std::string>& args, std::size_t& at);

// Parses the arguments after the program path. False on an argument that is
// no option or an id that breaks its rule. A valid camera id only marks the
// camera as asked for: the preview opens no camera.
bool parse_preview_args(const std::vector<std::string>& args, PreviewArgs& out);

}  // namespace qvcap

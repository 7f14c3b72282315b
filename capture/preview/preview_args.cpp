/*
 * Reads the preview's options into a PreviewArgs that is reset first, walking the arguments once
 * and letting an option with a value move the shared index past it. A bad id or an unknown option
 * ends the parse with false, while odd screen lists and widths are trimmed to what is allowed.
 */
#include "capture/preview/preview_args.h"

#include <algorithm>
#include <climits>

#include "capture/capture_devices.h"

namespace qvcap {

int preview_width_from(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    // The cap is applied after each digit, so the next value * 10 cannot overflow: "99999999999"
    // stays at INT_MAX and comes out as 320.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, preview_min_width, preview_max_width));
}

std::string next_arg_utf8(const std::vector<std::string>& args, std::size_t& at) {
    if (at + 1 >= args.size()) {
        // Puts the index at the end, so the caller's loop stops after this option.
        at = args.size();
        return {};
    }
    return args[++at];
}

bool parse_preview_args(const std::vector<std::string>& args, PreviewArgs& out) {
    out = PreviewArgs{};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--preview") continue;
        if (a == "--screens") {
            // Each character stands alone: "3,1,3" gives 3 and 1, as the comma is out of range and
            // the second 3 is already listed.
            for (char c : next_arg_utf8(args, i)) {
                const int n = c - '0';
                if (n < 1 || n > 8 || out.screens.size() >= 8) continue;
                if (std::find(out.screens.begin(), out.screens.end(), n) == out.screens.end())
                    out.screens.push_back(n);
            }
        } else if (a == "--camera") {
            const std::string id = next_arg_utf8(args, i);
            if (!is_device_id_or_empty(id)) return false;
            out.camera_requested = !id.empty();
        } else if (a == "--mic") {
            out.mic = next_arg_utf8(args, i);
            if (!is_device_id_or_empty(out.mic)) return false;
        } else if (a == "--w") {
            out.width = preview_width_from(next_arg_utf8(args, i));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace qvcap

/*
 * Keeps the list of notification-area icons and journals what a user would see of them. A call
 * checks and changes the shared list under the GUI lock and journals after releasing it. The list
 * holds just the window, id and callback number needed to route clicks; picture, tooltip and
 * balloon text go to the journal alone. The pixel hash made here also serves window paints.
 */
#include "platform/gui/notify_icon.h"

#include <algorithm>
#include <cstdio>

#include "platform/fault.h"
#include "platform/gui/gui_state.h"
#include "platform/keys/hash.h"

namespace qvplat::gui {

using namespace detail;

namespace {

const char* balloon_icon_name(BalloonIcon i) {
    switch (i) {
        case BalloonIcon::info: return "info";
        case BalloonIcon::warning: return "warning";
        case BalloonIcon::error: return "error";
        case BalloonIcon::none: break;
    }
    return "none";
}

sim::Json icon_json(const std::shared_ptr<const IconImage>& icon) {
    if (!icon) return nullptr;
    return {{"name", icon->name}, {"size", icon->size}, {"badges", icon->badges}, {"hash", icon_hash(*icon)}};
}

}  // namespace

// Only the pixels count, not name, size or badges. They are fed low byte first, so 0xAARRGGBB
// becomes BB GG RR AA on any host. The first 8 digest bytes give the 16 digits; a failed digest
// gives an empty string.
std::string icon_hash(const IconImage& icon) {
    std::uint8_t d[32] = {};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(icon.pixels.size() * 4);
    for (std::uint32_t p : icon.pixels)
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
    if (!sha256_digest(bytes.data(), bytes.size(), d)) return "";
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in hex[16], hence 17 bytes.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 16);
}

bool shell_notify_icon(NotifyOp op, const NotifyIconData& data) {
    State& s = state();
    const char* op_name = op == NotifyOp::add ? "add" : op == NotifyOp::modify ? "modify" : "delete";
    if (op != NotifyOp::remove && fault::hit(op == NotifyOp::add ? "gui.notify_icon.add" : "gui.notify_icon.modify"))
        return false;
    {
        std::lock_guard lk(s.mu);
        // A remove skips the window check and is judged by the icon lookup alone.
        if (s.windows.count(data.window) == 0 && op != NotifyOp::remove) return false;
        auto it = std::find_if(s.icons.begin(), s.icons.end(),
                               [&](const Icon& i) { return i.window == data.window && i.id == data.id; });
        if (op == NotifyOp::add) {
            if (it != s.icons.end()) return false;
            s.icons.push_back({data.window, data.id, (data.flags & nif::message) ? data.callback_message : 0});
        } else if (it == s.icons.end()) {
            return false;
        } else if (op == NotifyOp::remove) {
            s.icons.erase(it);
        } else if (data.flags & nif::message) {
            it->callback = data.callback_message;
        }
    }
    if (op == NotifyOp::modify && (data.flags & nif::info)) {
        journal("balloon", {{"hwnd", data.window},
                            {"title", data.info_title},
                            {"text", data.info_text},
                            {"icon", balloon_icon_name(data.info_icon)},
                            {"sound", !data.info_no_sound}});
        // A modify with flags 0x10 journals only the balloon; with 0x12 it goes on and journals
        // the icon change as well.
        if ((data.flags & (nif::icon | nif::tip)) == 0) return true;
    }
    sim::Json f = {{"op", op_name}, {"hwnd", data.window}, {"id", data.id}};
    if (op != NotifyOp::remove) {
        if (data.flags & nif::icon) f["icon"] = icon_json(data.icon);
        if (data.flags & nif::tip) f["tooltip"] = data.tooltip;
    }
    journal("tray_icon", f);
    return true;
}

}  // namespace qvplat::gui

/*
 * Turns a status snapshot into the notification-area icon and sends it to the shell. The state
 * number and the platform flag give a resource name, the name finds a picture among the embedded
 * ones or in the .ico folders, and the badges are drawn on a copy of that picture. TrayIconUpdater
 * compares the state, tooltip and name with those it last stored, and calls the shell only on a
 * difference. The icon data is guarded by mu_, but the last-sent fields are not, so update() has
 * to stay on one thread while balloon() works on its own copy.
 */
#include "tray/ui/tray_icon.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/text/text.h"
#include "platform/drawing/canvas.h"
#include "platform/drawing/ico.h"
#include "platform/process/own_exe.h"
#include "platform/system/registry.h"
#include "tray/ui/icon_art.h"

namespace qv {

using qvplat::gui::IconImage;

// State 1 is split by the colour word: "blue" gives TRAY_PRIVATE, any other word TRAY_SENDING. A
// number outside 0 to 2 falls to TRAY_UNKNOWN. State 2 with the platform flag set gives
// TRAY_LIVE_ATTENTION.
std::string tray_icon_resource(int state, const TrayStatus& s) {
    std::string name = state == 0   ? "TRAY_IDLE"
                       : state == 1 ? (s.state1 == "blue" ? "TRAY_PRIVATE" : "TRAY_SENDING")
                       : state == 2 ? "TRAY_LIVE"
                                    : "TRAY_UNKNOWN";
    if (s.platform) name += "_ATTENTION";
    return name;
}

// Drops the first five characters without checking that they are "TRAY_". The min() keeps substr
// from throwing on a shorter name: "ABC" gives "tray-.ico". tolower needs the unsigned char cast
// because a negative char is outside its domain.
std::string tray_icon_file_name(std::string_view resource) {
    std::string f = "tray-";
    for (char c : resource.substr(std::min<std::size_t>(5, resource.size())))
        f.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return f + ".ico";
}

std::vector<std::filesystem::path> tray_icon_folders(const std::filesystem::path& exe_folder) {
    return {exe_folder, exe_folder / "brand" / "tray", exe_folder / ".." / ".." / "brand" / "tray"};
}

IconPtr load_tray_icon(std::string_view resource, int size, const std::filesystem::path& exe_folder) {
    for (std::size_t i = 0; i < embedded_tray_icon_count; ++i) {
        const EmbeddedIcon& e = embedded_tray_icons[i];
        // The size must match exactly, as embedded pictures are not scaled here. Another size goes
        // on to the .ico files.
        if (e.size == size && resource == e.name) {
            auto icon = std::make_shared<IconImage>();
            icon->name = e.name;
            icon->size = size;
            icon->pixels.assign(e.pixels, e.pixels + static_cast<std::size_t>(size) * size);
            return icon;
        }
    }
    const std::string file = tray_icon_file_name(resource);
    for (const auto& folder : tray_icon_folders(exe_folder)) {
        if (auto img = qvplat::draw::load_ico_file(folder / file, size)) {
            auto icon = std::make_shared<IconImage>();
            icon->name = std::string(resource);
            // The requested size is recorded, not one read from the image. with_badges() checks
            // the pixel count against it and returns null when they disagree.
            icon->size = size;
            icon->pixels = std::move(img->argb);
            return icon;
        }
    }
    return nullptr;
}

IconPtr tray_icon_for(int state, int size, const TrayStatus& s) {
    return load_tray_icon(tray_icon_resource(state, s), size, qvplat::own_exe_path().parent_path());
}

// Integer division rounds down before the clamp: 96 gives 16, 120 gives 20 and 144 gives 24. The
// ends are held by the clamp: 72 works out at 12 and becomes 16, 480 works out at 80 and becomes
// 48.
int tray_icon_size_for_dpi(std::optional<std::uint32_t> dpi) {
    if (!dpi || *dpi < 72 || *dpi > 480) return 32;
    return std::clamp(static_cast<int>(((*dpi + 3) * 16) / 96), 16, 48);
}

int tray_icon_size() {
    std::uint32_t dpi = 0;
    if (qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Control Panel\\Desktop\\WindowMetrics", "AppliedDPI",
                               dpi) != qvplat::Err::ok)
        return tray_icon_size_for_dpi(std::nullopt);
    return tray_icon_size_for_dpi(dpi);
}

IconPtr with_badges(const IconImage& icon, bool camera, bool mic) {
    const int n = icon.size;
    // The loops and the canvas below rely on exactly n * n pixels, so any other count ends here
    // with null.
    if (n <= 0 || icon.pixels.size() != static_cast<std::size_t>(n) * n) return nullptr;
    std::vector<std::uint8_t> bgra(icon.pixels.size() * 4);
    // Splits each 32-bit pixel into bytes, lowest first, which is the blue, green, red, alpha
    // order the canvas takes: 0xFF102030 becomes 30 20 10 FF.
    for (std::size_t i = 0; i < icon.pixels.size(); ++i)
        for (int k = 0; k < 4; ++k) bgra[4 * i + k] = static_cast<std::uint8_t>(icon.pixels[i] >> (8 * k));
    qvplat::draw::Canvas c(n, n, bgra.data());
    c.set_antialias(false);   // hard edges, as GDI draws them: no grey fringe on transparent pixels
    // Badge coordinates are laid out on a 32-pixel grid. Adding 16 rounds to the nearest pixel: 19
    // becomes 10 in a 16-pixel icon and 29 in a 48-pixel one.
    auto s = [n](int v) { return (n * v + 16) / 32; };
    const auto white = qvplat::draw::Rgb::hex(0xFFFFFF);
    if (camera) {
        c.fill_rect({s(19), s(5), s(26), s(13)}, white);
        c.fill_polygon({{double(s(25)), double(s(8))}, {double(s(30)), double(s(5))}, {double(s(30)), double(s(13))},
                        {double(s(25)), double(s(10))}},
                       white, {0, 0, n, n});
    }
    if (mic) {
        c.fill_rounded_rect({s(5), s(19), s(11), s(28)}, s(5), s(5), white);
        c.fill_rect({s(7), s(27), s(9), s(31)}, white);
        c.fill_rect({s(4), s(30), s(12), s(32)}, white);
    }
    const std::vector<std::uint8_t> after = c.bgra();
    auto out = std::make_shared<IconImage>(icon);
    for (std::size_t i = 0; i < out->pixels.size(); ++i) {
        // Compares the three colour bytes and leaves out the fourth, so what the canvas does to
        // alpha has no effect on the result.
        const bool changed = std::memcmp(&after[4 * i], &bgra[4 * i], 3) != 0;
        const std::uint32_t colour = static_cast<std::uint32_t>(after[4 * i]) |
                                     static_cast<std::uint32_t>(after[4 * i + 1]) << 8 |
                                     static_cast<std::uint32_t>(after[4 * i + 2]) << 16;
        out->pixels[i] = colour | (changed ? 0xFF000000u : (icon.pixels[i] & 0xFF000000u));
    }
    if (camera) out->badges.push_back("camera");
    if (mic) out->badges.push_back("mic");
    return out;
}

// The size is settled before the lookup because embedded pictures are found by exact size. Without
// a badge the loaded picture is returned as it is; a missing picture is passed on as null.
IconPtr badged_tray_icon(int size, const TrayStatus& s) {
    if (size <= 0) size = tray_icon_size();
    IconPtr icon = tray_icon_for(tray_state(s), size, s);
    if (!icon || (!s.camera && !s.mic)) return icon;
    return with_badges(*icon, s.camera, s.mic);
}

std::string tray_tooltip(const TrayStatus& s) {
    std::string prefix;
    if (s.camera && s.mic)
        prefix = "Camera ON + mic: sent to your Streaming PC\n";
    else if (s.camera)
        prefix = "Camera ON: sent to your Streaming PC\n";
    else if (s.mic)
        prefix = "Sending mic\n";
    return prefix + s.line1 + "\n" + s.line2;
}

// A text that fits is returned byte for byte, without a trip through UTF-16. When the cut at 127
// falls inside a surrogate pair, the result has 126 units.
std::string cut_utf16(std::string_view utf8, std::size_t units) {
    std::u16string w = to_utf16(utf8);
    if (w.size() <= units) return std::string(utf8);
    w.resize(units);
    // A lone high surrogate at the cut would not convert back.
    if (w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    return to_utf8(w);
}

// Has to run before the first update() or balloon(), since both send a copy of this data and the
// shell finds the icon by its window and id.
void TrayIconUpdater::set_data(const qvplat::gui::NotifyIconData& d) {
    std::lock_guard lk(mu_);
    data_ = d;
}

qvplat::gui::NotifyIconData TrayIconUpdater::data_copy() const {
    std::lock_guard lk(mu_);
    return data_;
}

bool TrayIconUpdater::update(const TrayStatus& s, int size) {
    const std::string tooltip = tray_tooltip(s);
    const int state = tray_state(s);
    // The picture's name is part of the change test: the attention variant
    // follows the platform flag even when state and tooltip stay the same.
    const std::string resource = tray_icon_resource(state, s);
    // No tray state is -1, so the first call always sends. A change of camera or mic alone is
    // caught by the tooltip, whose prefix differs for each combination.
    if (state == last_state_ && tooltip == last_tooltip_ && resource == last_resource_) return false;
    last_state_ = state;
    last_tooltip_ = tooltip;
    last_resource_ = resource;
    qvplat::gui::NotifyIconData d;
    {
        std::lock_guard lk(mu_);
        data_.icon = badged_tray_icon(size, s);
        data_.flags = qvplat::gui::nif::tip | qvplat::gui::nif::icon | qvplat::gui::nif::message;
        data_.tooltip = cut_tooltip(tooltip);
        // The copy lets the shell call below run without the lock, so a thread showing a balloon
        // does not wait for the shell.
        d = data_;
    }
    const bool ok = notify_(qvplat::gui::NotifyOp::modify, d);
    camera_badge_shown_ = ok && s.camera;
    if (!ok) last_state_ = -1;   // the next tick tries again
    return true;
}

bool TrayIconUpdater::balloon(const std::string& title, const std::string& text, qvplat::gui::BalloonIcon icon,
                              bool no_sound) {
    qvplat::gui::NotifyIconData d = data_copy();
    // With only the info flag set, the shell ignores the icon and tooltip in the copy. The cuts to
    // 63 and 255 units leave room for the closing zero in its 64 and 256 unit fields.
    d.flags = qvplat::gui::nif::info;
    d.info_title = cut_utf16(title, 63);
    d.info_text = cut_utf16(text, 255);
    d.info_icon = icon;
    d.info_no_sound = no_sound;
    return notify_(qvplat::gui::NotifyOp::modify, d);
}

TrayIconUpdater& tray_icon() {
    static TrayIconUpdater u;
    return u;
}

}  // namespace qv

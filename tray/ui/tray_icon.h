#pragma once
// The notification-area icon: which picture the tray state asks for, its
// size from the screen's DPI, the white camera and microphone badges, the
// tooltip, and the once-a-second update that sends the shell only changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/notify_icon.h"
#include "tray/ui/tray_status.h"

namespace qv {

using IconPtr = std::shared_ptr<const qvplat::gui::IconImage>;

// TRAY_IDLE, TRAY_PRIVATE, TRAY_SENDING, TRAY_LIVE or TRAY_UNKNOWN, with
// "_ATTENTION" when a platform needs the user.
std::string tray_icon_resource(int state, const TrayStatus& s);
// "tray-live-attention.ico" for TRAY_LIVE_ATTENTION.
std::string tray_icon_file_name(std::string_view resource);
// The folders the .ico fallback is looked for in, in order.
std::vector<std::filesystem::path> tray_icon_folders(const std::filesystem::path& exe_folder);

// The embedded picture, else the first fallback file that loads; null: none.
IconPtr load_tray_icon(std::string_view resource, int size, const std::filesystem::path& exe_folder);
IconPtr tray_icon_for(int state, int size, const TrayStatus& s);

// The icon size for an AppliedDPI value (none: unreadable): 32 outside 72 to
// 480, else ((dpi + 3) * 16) / 96 within 16 to 48.
int tray_icon_size_for_dpi(std::optional<std::uint32_t> dpi);
// From the current user's AppliedDPI.
int tray_icon_size();

// A copy of `icon` with the badges drawn in white: every pixel whose colour
// changed becomes opaque, every other keeps its alpha.
IconPtr with_badges(const qvplat::gui::IconImage& icon, bool camera, bool mic);
// The icon for the tray state with the badges the status asks for (size <= 0:
// by the DPI); null when there is no picture.
IconPtr badged_tray_icon(int size, const TrayStatus& s);

// The tooltip: a camera/mic prefix, then line 1 and line 2.
std::string tray_tooltip(const TrayStatus& s);
// The first `units` UTF-16 units of a text (a pair is never split).
std::string cut_utf16(std::string_view utf8, std::size_t units);
// The tooltip as the shell takes it: 127 units.
inline std::string cut_tooltip(std::string_view utf8) { return cut_utf16(utf8, 127); }

// The once-a-second icon update. The icon data is shared with the threads
// that show balloons: they copy it under data_lock().
class TrayIconUpdater {
public:
    using Notify = std::function<bool(qvplat::gui::NotifyOp, const qvplat::gui::NotifyIconData&)>;
    explicit TrayIconUpdater(Notify notify = qvplat::gui::shell_notify_icon) : notify_(std::move(notify)) {}

    void set_data(const qvplat::gui::NotifyIconData& d);
    qvplat::gui::NotifyIconData data_copy() const;

    // Sends the icon and tooltip when the state, the tooltip or the picture's
    // name changed since the last successful send. True when it sent (and the
    // card should be repainted).
    bool update(const TrayStatus& s, int size = 0);
    bool camera_badge_shown() const { return camera_badge_shown_; }

    // Shows a balloon on a copy of the icon data (any thread).
    bool balloon(const std::string& title, const std::string& text, qvplat::gui::BalloonIcon icon, bool no_sound);

private:
    Notify notify_;
    mutable std::mutex mu_;
    qvplat::gui::NotifyIconData data_;
    int last_state_ = -1;
    std::string last_tooltip_;
    std::string last_resource_;
    bool camera_badge_shown_ = false;
};

// The process's one icon updater.
TrayIconUpdater& tray_icon();

}  // namespace qv

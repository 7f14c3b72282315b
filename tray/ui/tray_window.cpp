/*
 * Runs the tray's window: its message loop, the icon's clicks, the menu commands and the
 * once-a-second refresh. run_tray_window() creates the window, adds the icon and starts the timer;
 * from then on everything arrives through tray_wnd_proc(). Start and Stop run on threads of their
 * own so that the loop keeps going, and a failed Start reports back by a posted message. Other
 * parts of the program plug in through the hooks, and reach the window through
 * post_to_tray_window().
 */
#include "tray/ui/tray_window.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/caught.h"
#include "common/logs.h"
#include "platform/system/clock.h"
#include "platform/drawing/canvas.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/notify_icon.h"
#include "platform/gui/window.h"
#include "platform/process/thread_start.h"
#include "tray/prefs/autostart.h"
#include "tray/resume/durable_stop.h"
#include "tray/supervise/liveness.h"
#include "tray/supervise/sender_control.h"
#include "tray/tray_flags.h"
#include "tray/tray_print.h"
#include "common/process/tray_shared.h"
#include "tray/ui/game_sound.h"
#include "tray/ui/status_card.h"
#include "tray/ui/status_lines.h"
#include "tray/ui/tray_commands.h"
#include "tray/ui/tray_icon.h"
#include "tray/ui/tray_menu.h"
#include "tray/ui/tray_notice.h"

namespace qv {

namespace gui = qvplat::gui;

namespace {

std::mutex g_hooks_mu;
TrayWindowHooks& hooks_store() {
    static TrayWindowHooks h;
    return h;
}
// Returns a copy so that the lock is free again before a hook is called. A slow hook then does not
// hold up set_tray_window_hooks(), and a hook may even call it.
TrayWindowHooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return hooks_store();
}

// 0 while there is no window. Atomic because other threads read it to post messages.
std::atomic<std::uint64_t> g_window{0};
// 0 means no web server. It is a plain int because it is written before the window exists and then
// read by the window's own code.
int g_ui_port = 0;
std::atomic<bool> menu_start_busy{false};
std::atomic<bool> menu_stop_busy{false};
std::mutex g_threads_mu;
std::thread g_start_thread;
std::thread g_stop_thread;
std::unique_ptr<GameSoundNotices> g_sound_notices;

constexpr const char* caption = "Quorvane";

void warn_box(const std::string& text) {
    (void)gui::message_box(g_window.load(), text, caption, gui::mb::ok | gui::mb::icon_warning);
}

// Brings the application up: the application window when the web server
// runs (and something can raise it), else the status window.
void open_app(bool foreground) {
    const TrayWindowHooks h = hooks();
    if (g_ui_port != 0 && h.start_raise_thread) {
        h.start_raise_thread();
        return;
    }
    const std::uint64_t w = g_window.load();
    gui::show_window(w, true);
    if (foreground) gui::set_foreground_window(w);
}

// Starts a body unless the previous one of its kind is still running. The busy flag is captured by
// reference and must outlive the thread; both callers pass a global.
void start_menu_thread(std::atomic<bool>& busy, std::thread& last, const char* name, std::function<void()> body,
                       const char* failure) {
    if (busy.exchange(true)) return;   // one at a time
    std::lock_guard lk(g_threads_mu);
    // Assigning to a std::thread that is still joinable ends the process, so the finished one is
    // joined first. The wait is short, since clearing the flag is the last thing it does.
    if (last.joinable()) last.join();   // it has finished its work: its flag was clear
    try {
        last = qvplat::start_thread(name, [body = std::move(body), &busy] {
            body();
            busy.store(false);
        });
    } catch (const std::exception&) {
        // No thread exists to clear the flag, so it is cleared here; otherwise later clicks would
        // be ignored.
        busy.store(false);
        warn_box(failure);
    }
}

void menu_start(std::uint64_t window) {
    start_menu_thread(
        menu_start_busy, g_start_thread, "menu-start",
        [window] {
            // An exception leaving this body would skip the clearing of the busy flag, and Start
            // would be ignored from then on.
            try {
                tray_start_sending(window);
            } catch (...) {
                tray_start_log("start (tray menu): failed with an exception: " + qv::caught_text());
            }
        },
        "Could not start sending. Open Quorvane and try again.");
}

void menu_stop() {
    start_menu_thread(menu_stop_busy, g_stop_thread, "menu-stop", [] { api_stop_from_tray(); },
                      "Could not start Stop. Open Quorvane and try again.");
}

// Reads the lines and flags from one snapshot, so they belong together even if a new status is
// published meanwhile. The autostart setting is asked for only when the entry is available.
TrayMenuInputs menu_inputs() {
    const auto s = tray_status();
    const TrayWindowHooks h = hooks();
    TrayMenuInputs in;
    in.line1 = s->line1;
    in.line2 = s->line2;
    in.sending = s->sending;
    in.liveness = sender_liveness();
    in.stop_pending = tray_flags().stop_pending.load();
    in.camera = s->camera;
    in.mic = s->mic;
    in.platform = s->platform;
    in.musiccheck_running = h.musiccheck_running && h.musiccheck_running();
    const RunEntry& entry = autostart_entry();
    in.autostart_available = entry.available();
    in.autostart_on = in.autostart_available && autostart_on(entry);
    return in;
}

void run_command(std::uint64_t window, std::uint32_t id) {
    const TrayWindowHooks h = hooks();
    switch (id) {
        case tray_cmd::open: open_app(false); break;
        // Leads to the destroy message, where the icon is removed and the message loop is told to
        // end.
        case tray_cmd::quit: gui::destroy_window(window); break;
        case tray_cmd::stop: menu_stop(); break;
        case tray_cmd::autostart:
            if (apply_autostart(2) == 2) warn_box("Could not change Start with Windows. Try again from the Quorvane window.");
            break;
        case tray_cmd::support_logs: {
            // The hook changes the status through the reference; 200 counts as success and shows
            // nothing. Without a hook the status becomes 501, so the user still gets a message.
            int status = 200;
            const std::string reply =
                h.support_logs ? h.support_logs(status) : (status = 501, std::string("{\"error\":\"Saving logs is not in this build yet\"}"));
            if (status != 200) {
                const std::size_t at = reply.find("\"error\":\"");
                // 9 is the length of the marker searched for, so the text starts right after it
                // and ends at the next quote: {"error":"Disk full"} shows Disk full.
                std::string text = at == std::string::npos ? reply : reply.substr(at + 9);
                if (const std::size_t q = text.find('"'); q != std::string::npos) text.resize(q);
                warn_box(text);
            }
            break;
        }
        case tray_cmd::camera_off:
            // A missing hook counts as a failure, so the user is not left believing that the
            // camera went off.
            if (!(h.camera_off_request && h.camera_off_request()))
                warn_box("Could not turn the camera off. Stop the feed to turn it off.");
            break;
        case tray_cmd::musiccheck: {
            std::string message = h.musiccheck_start ? h.musiccheck_start() : std::string();
            // A text returned by the hook is shown in place of these instructions.
            if (message.empty())
                message = "Have your music ready to play. The check takes about 30 seconds: play and pause your music when asked.";
            (void)tray_icon().balloon("Music check (Preview)", message, gui::BalloonIcon::info, true);
            if (g_ui_port != 0 && h.start_raise_thread) h.start_raise_thread();
            break;
        }
        case tray_cmd::musiccheck_cancel:
            if (h.musiccheck_cancel) h.musiccheck_cancel();
            break;
        case tray_cmd::start: menu_start(window); break;
        default: break;
    }
}

void icon_event(std::uint64_t window, std::uint32_t event) {
    switch (static_cast<gui::IconEvent>(event)) {
        case gui::IconEvent::balloon_click: open_app(false); break;
        case gui::IconEvent::left_up: {
            const TrayWindowHooks h = hooks();
            if (g_ui_port != 0 && h.start_raise_thread) {
                h.start_raise_thread();
            } else {
                // Read before the window is switched, so that it comes to the front only when this
                // click has shown it.
                const bool visible = gui::is_window_visible(window);
                gui::show_window(window, !visible);
                if (!visible) gui::set_foreground_window(window);
            }
            break;
        }
        case gui::IconEvent::right_up: {
            const auto items = build_tray_menu(menu_inputs());
            const gui::Point at = gui::cursor_pos();
            // Windows closes a popup menu on a click elsewhere only if its owner window is in the
            // foreground.
            gui::set_foreground_window(window);
            const std::uint32_t id = gui::track_popup_menu(window, items, at);
            // 0 means that the menu was dismissed without a choice.
            if (id != 0) run_command(window, id);
            break;
        }
        default: break;
    }
}

// The order matters: the lines are loaded first so that the snapshot taken next is this tick's.
// The card is repainted only when the icon update found a change.
void on_timer(std::uint64_t window) {
    load_tray_lines();
    const auto s = tray_status();
    if (tray_icon().update(*s)) gui::invalidate(window);
    // Comes after the icon update, so camera_badge_shown() already answers for this tick when the
    // hook runs.
    if (const auto h = hooks(); h.camera_ack_write) h.camera_ack_write();
    if (g_sound_notices) {
        for (const SoundNotice& n : g_sound_notices->tick(read_sender_status(), s->sending, qvplat::tick_count_ms()))
            (void)tray_icon().balloon(n.title, n.text, gui::BalloonIcon::warning, false);
    }
}

void paint(std::uint64_t window) {
    int w = card_width, h = card_height;
    gui::client_size(window, w, h);
    qvplat::draw::Canvas c(w, h);   // drawn whole off screen first: it never flickers
    (void)paint_status_card(c, w, h, *tray_status());
    c.set_alpha(255);
    const auto px = c.bgra();
    gui::painted(window, px.data(), w, h);
}

void end_session() {
    if (const auto h = hooks(); h.soundcheck_cancel) h.soundcheck_cancel();
    durable_stop_at_session_end();
}

std::int64_t tray_wnd_proc(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
    switch (message) {
        case gui::wm::paint: paint(window); return 0;
        // Closing only hides the window; the tray goes on running until a quit destroys it.
        case gui::wm::close: gui::show_window(window, false); return 0;
        case gui::wm::destroy: {
            // The copy carries the window and id by which the shell knows which icon to remove.
            // Clearing g_window next makes post_to_tray_window() return false from here on.
            gui::NotifyIconData d = tray_icon().data_copy();
            (void)gui::shell_notify_icon(gui::NotifyOp::remove, d);
            g_window.store(0);
            gui::post_quit_message(0);
            return 0;
        }
        case gui::wm::endsession:
            // Windows sends 0 when the session is not ending after all, for instance when a
            // shutdown was cancelled; the feed must not be stopped then.
            if (wparam != 0) end_session();
            return 0;
        case gui::wm::timer: on_timer(window); return 0;
        // The event is in the low 16 bits of lparam; the upper bits are masked off.
        case msg_tray_icon: icon_event(window, static_cast<std::uint32_t>(lparam & 0xFFFF)); return 0;
        case msg_tray_show: open_app(true); return 0;
        case msg_open_ui:
            if (const auto h = hooks(); g_ui_port != 0 && h.open_ui_window) h.open_ui_window();
            return 0;
        case msg_tray_quit: gui::destroy_window(window); return 0;
        case msg_start_failed:
            (void)tray_icon().balloon("Quorvane did not start sending", tray_notice(), gui::BalloonIcon::warning, true);
            open_app(false);
            return 0;
        default: return gui::default_window_proc(window, message, wparam, lparam);
    }
}

}  // namespace

void set_tray_window_hooks(TrayWindowHooks h) {
    std::lock_guard lk(g_hooks_mu);
    hooks_store() = std::move(h);
}

std::uint64_t tray_window() { return g_window.load(); }

// False when there is no window yet or it is already gone; the message is then dropped, not kept
// for later.
bool post_to_tray_window(std::uint32_t message) {
    const std::uint64_t w = g_window.load();
    return w != 0 && gui::post_message(w, message);
}

// Blocks until both bodies have returned. Must not be called from either of them, as a thread
// cannot join itself. Holding the lock keeps a new one from starting meanwhile.
void join_menu_threads() {
    std::lock_guard lk(g_threads_mu);
    if (g_start_thread.joinable()) g_start_thread.join();
    if (g_stop_thread.joinable()) g_stop_thread.join();
}

int run_tray_window(const TrayWindowOptions& o) {
    // The port and the sound notices are set before the window is created, because its procedure
    // uses both.
    g_ui_port = o.ui_port;
    g_sound_notices = std::make_unique<GameSoundNotices>(o.quiet_until_ms);
    const std::uint64_t w = gui::create_window({"QuorvaneTray", "Quorvane", card_width, card_height, tray_wnd_proc});
    if (w == 0) return -1;
    g_window.store(w);
    // A quit asked for before the window existed had nowhere to be posted. Asking after g_window
    // is stored covers that gap; the message waits until the loop below runs.
    if (o.quit_requested && o.quit_requested()) gui::post_message(w, msg_tray_quit);
    load_tray_lines();
    gui::NotifyIconData d;
    d.window = w;
    d.id = 1;
    d.flags = gui::nif::message;
    d.callback_message = msg_tray_icon;
    // The updater needs the window and id before its first update, which modifies the icon added
    // here. Picture and tooltip are not part of the add; they follow with that update.
    tray_icon().set_data(d);
    // A failed add is only printed, and the window and its timer carry on without the icon.
    if (!gui::shell_notify_icon(gui::NotifyOp::add, d)) tray_print("tray: the notification-area icon could not be added\n");
    (void)tray_icon().update(*tray_status());
    gui::set_timer(w, 1, 1000);
    if (!o.background) {
        const TrayWindowHooks h = hooks();
        // The status window is the fallback when there is no web server, no hook, or the hook
        // reports that it opened nothing.
        if (o.ui_port == 0 || !h.open_ui_window || !h.open_ui_window()) {
            gui::show_window(w, true);
            gui::set_foreground_window(w);
        }
    }
    gui::Message m;
    while (gui::get_message(m)) gui::dispatch_message(m);
    // The quit message carries the exit code in wparam, here the 0 given to post_quit_message(). A
    // window that could not be created returns -1 above instead.
    return static_cast<int>(static_cast<std::int64_t>(m.wparam));
}

}  // namespace qv

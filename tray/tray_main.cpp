#include "tray/tray_main.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/process/crash_handler.h"
#include "common/process/process_state.h"
#include "common/process/roles.h"
#include "common/files/data_folder.h"
#include "common/bytes/hex.h"
#include "common/ids.h"
#include "common/time.h"
#include "common/process/tray_shared.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/process/kernel_objects.h"
#include "platform/process/process.h"
#include "platform/keys/random.h"
#include "platform/process/session_end.h"
#include "platform/system/system_info.h"
#include "platform/process/thread_start.h"
#include "tray/prefs/autostart.h"
#include "tray/check_hooks.h"
#include "tray/resume/durable_stop.h"
#include "tray/forwarder.h"
#include "tray/preview/preview_host.h"
#include "tray/supervise/quit_stop.h"
#include "tray/resume/resume.h"
#include "tray/supervise/sender_control.h"
#include "tray/resume/stop_gen.h"
#include "tray/sound/sound_slots.h"
#include "tray/startup_notice.h"
#include "tray/supervise/supervisor.h"
#include "tray/tray_flags.h"
#include "tray/tray_print.h"
#include "tray/tray_slots.h"
#include "tray/ui/tray_ui_slots.h"
#include "tray/ui/tray_window.h"
#include "web/app_window.h"
#include "web/local_server.h"
#include "web/resources.h"
#include "web/ui_api.h"

namespace qv {

TrayOptions parse_tray_options(const std::vector<std::string>& args) {
    TrayOptions o;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (a == "--render") {
            if (has_next) {
                o.render = true;
                o.render_path = args[++i];
            }
        } else if (a == "--state") {
            if (has_next) o.state_name = args[++i];
        } else if (a == "--ui") {
            o.ui = true;
        } else if (a == "--no-ui") {
            o.ui = false;
        } else if (a == "--background") {
            o.background = true;
        } else if (a == "--quiet-restart") {
            o.quiet_restart = true;
        } else if (a == "--start-sending") {
            o.start_sending = true;
        } else if (a == "--allow-legacy-window-capture") {
            o.legacy_window_capture = true;
        } else if (a == "--no-tray") {
            o.no_tray = true;
        }
    }
    return o;
}

std::string random_token() {
    unsigned char bytes[16];
    if (!qvplat::random_bytes(bytes, sizeof bytes)) return {};
    return qv::hex_lower(bytes, sizeof bytes);
}

bool pause_restorable(std::string_view text, std::int64_t gen, std::int64_t now_ms) {
    text = text.substr(0, 256);
    std::int64_t g = 0, saved = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    auto skip_space = [&] {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    skip_space();
    auto r1 = std::from_chars(p + (p < end && *p == '+' ? 1 : 0), end, g);
    if (r1.ec != std::errc()) return false;
    p = r1.ptr;
    if (p >= end || *p != ' ') return false;
    skip_space();
    auto r2 = std::from_chars(p + (p < end && *p == '+' ? 1 : 0), end, saved);
    if (r2.ec != std::errc()) return false;
    return gen >= 0 && g == gen && saved <= now_ms && now_ms - saved < 43'200'000;
}

namespace {

std::mutex quit_lock;
std::condition_variable quit_cv;
bool quit_requested = false;

void wait_for_quit() {
    std::unique_lock lock(quit_lock);
    quit_cv.wait(lock, [] { return quit_requested; });
}

void api_start(std::string_view body, bool resume) {
    std::int32_t status = 200;
    const std::string reply = qvweb::ui_api("POST", "/api/start", std::string(body), status, false, resume, 0);
    tray_print("start-sending: " + std::to_string(status) + " " + reply + "\n");
}

void start_sending_event_thread(std::shared_ptr<qvplat::KernelHandle> event) {
    while (event->wait(qvplat::wait_infinite) == qvplat::WaitResult::signalled)
        api_start(tray_start_body(false), false);
}

// A signal before the tray window exists is lost.
void tray_show_event_thread(std::shared_ptr<qvplat::KernelHandle> event) {
    while (event->wait(qvplat::wait_infinite) == qvplat::WaitResult::signalled) (void)post_to_tray_window(msg_tray_show);
}

void delayed_start_thread(bool resume) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    api_start(tray_start_body(resume), resume);
}

void start_detached(const char* name, std::function<void()> body) {
    if (!qvplat::start_detached_thread(name, std::move(body)))
        tray_print(std::string("tray: could not start the thread ") + name + "\n");
}

// Opens a named event of this user for signalling; false when it is not there or not ours.
bool signal_own_event(const char* name) {
    qvplat::KernelHandle h;
    if (qvplat::open_event(name, qvplat::kaccess::read_control | qvplat::kaccess::modify_state, h) !=
        qvplat::Err::ok)
        return false;
    return h.owned_by_current_user() && h.set() == qvplat::Err::ok;
}

// Creates one of the tray's auto-reset events; null when it existed as another user's.
std::shared_ptr<qvplat::KernelHandle> tray_event(const char* name) {
    auto h = std::make_shared<qvplat::KernelHandle>();
    const qvplat::Err e = qvplat::create_event(name, false, false, *h);
    if (!h->valid()) return nullptr;
    if (e == qvplat::Err::already_exists && !h->owned_by_current_user()) return nullptr;
    return h;
}

// What a session end does before the process is ended: make a pending Stop
// durable when the main lock comes free within a moment.
void on_session_end() {
    sender_control().tray_quitting.store(true);
    durable_stop_at_session_end();
}

void restore_sound_check_pause(std::int64_t gen) {
    std::string text;
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    if (qvplat::open_file(data_folder() / "soundcheck-paused.txt", o, f) != qvplat::Err::ok) return;
    text.resize(256);
    std::size_t got = 0;
    if (f.read(text.data(), text.size(), got) != qvplat::Err::ok) return;
    text.resize(got);
    if (!pause_restorable(text, gen, static_cast<std::int64_t>(filetime_ms()))) return;
    if (const auto& restore = tray_check_hooks().restore_pause) {
        std::uint64_t stops = 0;
        {
            MainLock lock;
            stops = sender_control().ledger.stop_count;
        }
        restore(gen, stops);
    }
}

void ordered_shutdown(std::thread& server_thread, const std::shared_ptr<qvweb::LocalServer>& server) {
    SenderControl& c = sender_control();
    c.tray_quitting.store(true);
    {
        // Waits for a Start that is under way, so that the Sender it spawns is
        // told to stop below; every later Start sees the quit and refuses.
        MainLock lock;
        if (tray_flags().stop_pending.load()) (void)durable_stop(5000);
    }
    stop_sender_at_quit();
    qvpvhost::preview_host().shutdown();
    c.server_stop.store(true);
    qvweb::window_registry().quit();
    if (server) server->request_stop();
    if (server_thread.joinable()) server_thread.join();
    if (const auto& stop = tray_check_hooks().stop_runners) stop();
    join_menu_threads();
    if (const auto& h = tray_check_hooks().shutdown) h();
    touch_clean_exit(data_folder(), "tray");
}

}  // namespace

void request_tray_quit() {
    {
        std::lock_guard lock(quit_lock);
        quit_requested = true;
    }
    quit_cv.notify_all();
    // After the flag: a window made later sees the flag, one made earlier the message.
    (void)post_to_tray_window(msg_tray_quit);
}

int tray_main() {
    const TrayOptions opt = parse_tray_options(process_arguments());
    SenderControl& c = sender_control();
    if (opt.render) return render_status_card(opt.render_path, opt.state_name);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool background = opt.background || opt.quiet_restart;

    if (opt.start_sending && !opt.no_tray) {
        switch (forward_start_sending()) {
        case Forwarded::started: return 0;
        // The running tray answered and said no (its status line is printed):
        // handing it the same Start again through the event would hide that.
        case Forwarded::refused: return 1;
        case Forwarded::no_tray: break;
        }
        if (qvplat::current_session_id() != qvplat::console_session_id()) {
            tray_print("start-sending: Quorvane isn't running on this user's desktop\n");
            return 2;
        }
    }

    // Taken before any thread starts, so that every thread has the session-end signals blocked.
    qvplat::watch_session_end(on_session_end);

    qvplat::KernelHandle tray_mutex;
    std::shared_ptr<qvplat::KernelHandle> start_event, show_event;
    if (!opt.no_tray) {
        const qvplat::Err e = qvplat::create_mutex("Local\\QuorvaneTray", true, tray_mutex);
        if (tray_mutex.valid() && e == qvplat::Err::already_exists && tray_mutex.owned_by_current_user()) {
            if (opt.start_sending) return signal_own_event("Local\\QuorvaneStartSending") ? 0 : 1;
            if (opt.quiet_restart) return 0;
            (void)signal_own_event("Local\\QuorvaneTrayShow");
            return 0;
        }
        start_event = tray_event("Local\\QuorvaneStartSending");
        show_event = tray_event("Local\\QuorvaneTrayShow");
    }

    // Process set-up.
    const std::filesystem::path folder = data_folder();
    crash_tag.store("tray");
    crash_folder() = folder;
    qvplat::set_unhandled_exception_filter(crash_filter);
    {
        MainLock lock;
        c.tray_run = unique_hex_id();
    }
    c.legacy_window_capture.store(opt.legacy_window_capture);
    // A folder that takes no file fails every later step too: say that once
    // instead of the lock's "busy".
    const std::string folder_problem = data_folder_problem(folder);
    if (!folder_problem.empty()) (void)tell_startup_problem(StartupProblem::data_folder, folder_problem);
    if (!settle_resume_files(200) && folder_problem.empty())
        tray_print("resume: the transition lock is busy: the start-up check of the resume files runs later\n");
    if (!opt.no_tray) (void)apply_autostart(3);
    register_endpoint_watch();

    // The route handlers are in place before anything can ask for a Start: the
    // event waiters and the server (a signal that came meanwhile stays set).
    fill_tray_slots();
    fill_tray_ui_slots();
    if (start_event) start_detached("start-sending", [start_event] { start_sending_event_thread(start_event); });
    if (show_event) start_detached("tray-show", [show_event] { tray_show_event_thread(show_event); });

    // The web server.
    std::shared_ptr<qvweb::LocalServer> server;
    if (opt.ui) {
        server = qvweb::LocalServer::create();
        server->page_provider = [](const std::string& path, std::string& out) {
            return qvweb::embedded_page(path, out);
        };
        server->api_token = random_token();
        server->api_handler = [](const qvweb::ApiRequest& r) { return qvweb::ui_api(r); };
        server->api_at_once = qvweb::ui_api_at_once;
        server->port_file = folder / "play.port";
        // A port that cannot be had has printed its line; the tray goes on
        // without the page (the window and tray menu show no address).
        const bool listening = server->listen() == qvplat::SockErr::ok;
        server->cookie_name = "qv_play";
        server->key_file = folder / "play.key";
        server->cookie_key = random_token();
        if (const qvplat::Err e = server->write_key_file(); e != qvplat::Err::ok)
            std::fprintf(stderr, "page key file: %s\n", qvplat::err_text(e).c_str());
        server->cookie_mode = true;
        if (listening) qvweb::set_ui_address(server->ui_url("/play.html"));
        start_detached("supervisor", [] { sender_watchdog(); });
        start_sound_monitor();
    }

    // The stop generation and the sound check's pause.
    StopGen& store = stop_gen_store();
    if (background && !opt.start_sending && store.read() < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::int64_t startup_gen = store.read();
    tray_flags().startup_stop_gen.store(startup_gen);
    restore_sound_check_pause(startup_gen);

    // The start decision.
    if (opt.ui) {
        if (opt.start_sending)
            start_detached("delayed-start", [] { delayed_start_thread(false); });
        else if (background && resume_due(startup_gen))
            start_detached("delayed-start", [] { delayed_start_thread(true); });
    }

    if (opt.no_tray && opt.ui) {
        server->run();
        qvpvhost::preview_host().shutdown();
        return 0;
    }

    std::thread server_thread;
    if (server) {
        try {
            server_thread = qvweb::start_ui_server_thread(server);
        } catch (const std::exception&) {
            tray_print("tray: could not start the server thread\n");
        }
    }

    // The application window opens from the tray window's thread; a raise
    // that found no window asks it there.
    {
        TrayWindowHooks hooks;
        const TrayCheckHooks& checks = tray_check_hooks();
        hooks.musiccheck_running = checks.musiccheck_running;
        hooks.musiccheck_start = checks.musiccheck_start;
        hooks.musiccheck_cancel = checks.musiccheck_cancel;
        hooks.open_ui_window = [] { return qvweb::open_ui_window(); };
        hooks.start_raise_thread = [] { qvweb::start_raise_thread(); };
        hooks.soundcheck_cancel = [] {
            if (const auto& h = tray_check_hooks().cancel) h();
        };
        // "Save logs for support" makes the archive as the page's action does, shown in its folder.
        hooks.support_logs = [](int& status) { return qvweb::ui_api("POST", "/api/support-logs", "{\"show\":1}", status); };
        set_tray_window_hooks(std::move(hooks));
        qvweb::set_open_window_request([] {
            if (!post_to_tray_window(msg_open_ui)) (void)qvweb::open_ui_window();
        });
    }

    // The tray window, its icon and timer, and the message loop until Quit.
    TrayWindowOptions window;
    window.background = background;
    window.ui_port = server && server->listening() ? server->port : 0;
    if (opt.quiet_restart) window.quiet_until_ms = qvplat::tick_count_ms() + 120000;
    window.quit_requested = [] {
        std::lock_guard lock(quit_lock);
        return quit_requested;
    };
    if (run_tray_window(window) < 0) {
        tray_print("tray: the tray window could not be made\n");
        wait_for_quit();
    }
    if (const auto& h = tray_check_hooks().cancel) h();
    ordered_shutdown(server_thread, server);
    // The detached workers (event waiters, supervisor) are still there: end
    // the process as a whole, before any static object goes away under them.
    qvplat::exit_process(0);
}

}  // namespace qv

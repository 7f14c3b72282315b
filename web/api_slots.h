#pragma once
// The web API's request and reply types, and the slots through which other
// folders plug their route handlers and state-document blocks into web/.
//
// web/ owns the server, the guards, the ordered route table (ui_api) and the
// state document; every route body and every block that lives in another
// folder is a std::function slot below. The tray fills the slots once at
// start-up, before the server runs, and never changes them afterwards, so
// readers take no lock.
//
//   - An unfilled route slot answers 501 {"error":"Not in this build yet"}.
//   - An unfilled block slot gives the block's valid empty value ({} for an
//     object, [] for an array, "" for a text, 0 for a flag, nothing for a
//     fragment).
//   - A block that answers text that is not what it should be (not an
//     object, cut JSON, ...) is replaced by that empty value, so the state
//     document is always valid JSON.
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/liveness_state.h"
#include "link/pairing.h"

namespace qvweb {

// One API request as a route sees it.
struct ApiRequest {
    std::string method;  // "GET" or "POST"
    std::string path;    // without the query, e.g. "/api/state"
    std::string query;   // after the first '?', "" when none
    std::string head;    // the raw request head (empty for in-process calls)
    std::string body;    // POST body, exactly Content-Length bytes
    // In-process Starts only (supervisor and resume).
    bool watchdog_restart = false;
    bool resume = false;
    std::uint64_t restart_spawn = 0;

    // The route's argument: the query for a GET, the body for a POST.
    const std::string& arg() const { return method == "GET" ? query : body; }
    // A header of the head; "" when absent, a marker that matches nothing
    // when repeated (see header_value in web/http_request.h).
    std::string header(std::string_view name) const;
};

// One reply. The content type counts only for status 200; every other
// status goes out as JSON ("application/json; charset=utf-8"), as does an
// empty content type.
struct ApiReply {
    int status = 200;
    std::string content_type;   // e.g. "image/jpeg"; "" = JSON
    std::string body;
    std::string extra_headers;  // whole lines, each ending in "\r\n"
};

using RouteSlot = std::function<ApiReply(const ApiRequest&)>;

// The status-ro snapshot kept by the tray's status reader, copied under its lock.
struct StatusRoTrack {
    int track_index = 0;
    int role = 0;  // 0 game, 1 app, 2 mic, 3 chat, 4 music, 5 alerts
    int sample_rate = 0;
    int channels = 0;
};
struct StatusRoRead {
    int state = 0;          // 0 unknown, 1 idle, 2 connecting, 3 sending
    int capture_mode = 0;   // 0 unknown, 1 display, 2 window, 3 card_audio_only, 4 card_placeholder, 5 synthetic
    std::vector<StatusRoTrack> tracks;  // at most 8 are used
    std::uint64_t taken_ms = 0;         // monotonic ms of the snapshot; 0 = never
};

// One recent Stop operation of the spawn ledger.
struct StopAck {
    std::string op;
    std::uint64_t gen = 0;
    std::uint64_t target = 0;
    int state = 0;  // 0 pending (not shown), 1 done, 2 supervisor
};

// The tray's sender-control state, read under one holding of the tray main
// lock (the tray's slot also runs the resume upkeep there).
struct TrayControl {
    qv::Liveness liveness = qv::Liveness::gone;
    std::optional<std::string> status_text;  // sender-status.json with its _lease; none when missing
    bool status_fresh = false;
    // The tray's flags for the exit codes a restart cannot cure.
    bool exit_missing_parts = false, exit_no_encoder = false, exit_no_window_capture = false, exit_no_lease = false;
    std::uint64_t stop_count = 0;
    std::uint64_t spawn_epoch = 0;
    std::uint64_t spawn = 0;
    std::vector<StopAck> stop_acks;  // oldest first
    std::string tray_run;            // 16 lower-case hex digits
    bool resume_disarm_failed = false;
    std::uint64_t resume_rearm_spawn = 0;
    bool stop_pending = false;
    bool gen_failed = false;
    bool sound_paused = false;
    std::string inputs_json = "{}";  // SetupPrefs::to_json, personal form
    std::string prefs_json = "{}";   // SetupPrefs::to_json
    std::any prefs;                   // the preferences copy itself, as the tray keeps them
    bool setup_done = false;
};

// What the blocks that depend on the Sender's status get.
struct StateContext {
    std::string_view status_text;  // "" when there is no status file
    bool running = false;
    bool fresh = false;
    bool anticheat_present = false;
    std::string_view prefs_json;
    qv::Liveness liveness = qv::Liveness::gone;  // the tray's liveness for this document
    // The tray's copy of its preferences behind prefs_json (TrayControl::prefs),
    // for blocks that need them whole; null when there is none.
    const std::any* prefs = nullptr;
};

struct SendSound {
    bool desktop = false;
    std::string apps;
};

// Blocks of the state document (GET /api/state). "Object", "array" and "JSON"
// blocks answer JSON text; "fragment" blocks answer members each with its
// leading comma (",\"a\":1,\"b\":2"), or "".
struct StateSlots {
    std::function<bool(qvlink::Pairing& out, bool& cloud_selected)> current_pairing;
    std::function<bool()> cloud_link_available;
    std::function<TrayControl()> tray_control;
    std::function<bool()> legacy_window_tools;
    std::function<bool()> anticheat_present;
    std::function<std::string(const qvlink::Pairing&, bool cloud_selected)> camera_members;  // fragment
    std::function<std::string()> mic_mix;        // object
    std::function<std::string()> tray_notice;    // text
    std::function<int()> monitors;               // default 1
    std::function<int(int monitors)> primary_monitor;  // default 0
    std::function<bool()> previous_crash;
    std::function<bool()> autostart_on;
    std::function<bool()> autostart_available;
    std::function<SendSound()> send_sound;
    std::function<std::string()> update_status;  // JSON (default {})
    std::function<std::string(const StateContext&)> roles_missing;  // array (only asked while running)
    std::function<std::string(const StateContext&)> exclude;        // object
    std::function<std::string(const StateContext&)> test_tone;      // fragment
    std::function<std::string()> musiccheck;     // object
    std::function<std::string()> streamtest;     // object
    std::function<std::string(const StateContext&)> streamtest_card;  // fragment
};

// Route slots, one per route of the table that is answered outside web/.
// Each gets the whole request; the reply's status defaults to 200.
struct ApiSlots {
    // Status-ro snapshot and the monotonic clock (ms) it is aged with.
    std::function<StatusRoRead()> status_ro;
    std::function<std::uint64_t()> now_ms;

    // The action log of Start and Stop (default: tray-start.log) and the
    // clearing of the tray notice at each of them.
    std::function<void(std::string_view line)> action_log;
    std::function<void()> clear_tray_notice;

    // Updater: answers true when it took the request (every path reaching it).
    std::function<bool(const ApiRequest&, ApiReply&)> updater;

    RouteSlot sources;          // GET /api/sources
    RouteSlot soundcheck;       // any /api/edit/soundcheck/<op>: request.path is "<op>"
    RouteSlot edit;             // any /api/edit/...
    RouteSlot brbpic;           // any /api/brbpic/...
    RouteSlot brbslate;         // any /api/brbslate
    RouteSlot levels;           // GET /api/levels
    RouteSlot local_levels;     // GET /api/local-levels
    RouteSlot window;           // GET /api/window
    RouteSlot window_here;      // GET /api/window/here
    std::function<void()> preview_stop;  // POST /api/preview/stop (the route then answers {"ok":1})
    RouteSlot camera_preview;   // POST /api/camera-preview
    RouteSlot preview_frame;    // GET /api/preview/<slot>.jpg (sets content_type image/jpeg)
    RouteSlot preview_remote;   // GET /api/preview (the Streaming PC's preview)
    RouteSlot dest_get;         // GET /api/dest
    RouteSlot dest_set;         // POST /api/dest
    std::function<void()> soundcheck_cancel;  // before POST /api/golive
    RouteSlot golive;           // POST /api/golive
    RouteSlot endlive;          // POST /api/endlive
    RouteSlot telemetry_notice;    // POST /api/telemetry/notice
    RouteSlot telemetry_settings;  // POST /api/telemetry/settings
    RouteSlot telemetry_preview;   // GET /api/telemetry/preview
    RouteSlot telemetry_id;        // GET /api/telemetry/id
    RouteSlot telemetry_delete;    // POST /api/telemetry/delete
    RouteSlot prefs;            // GET and POST /api/prefs
    RouteSlot musiccheck;       // any /api/musiccheck
    RouteSlot streamtest;       // any /api/streamtest
    RouteSlot windows;          // GET /api/windows
    RouteSlot audio_endpoints;  // GET /api/audio-endpoints
    RouteSlot personal_devices; // GET /api/personal-devices
    RouteSlot audioapps;        // GET /api/audioapps
    RouteSlot exclude_apps;     // any /api/exclude-apps
    RouteSlot feedback_send;    // POST /api/feedback/send
    RouteSlot diag_bundle;      // any /api/diag/bundle, /preview, /view, /save
    RouteSlot diag;             // GET /api/diag
    RouteSlot support_logs;     // POST /api/support-logs
    RouteSlot autostart;        // any /api/autostart
    RouteSlot cloud_upload_result;  // POST /api/cloud/upload-result
    RouteSlot cloud_select;     // POST /api/cloud/select
    RouteSlot pair;             // POST /api/pair
    RouteSlot personal_pick;    // POST /api/personal-pick
    RouteSlot mic_mix;          // POST /api/mic-mix
    RouteSlot camera_off;       // POST /api/camera-off
    RouteSlot start;            // POST /api/start
    RouteSlot test_tone;        // POST /api/test-tone
    RouteSlot sync_fix;         // POST /api/sync-fix
    RouteSlot fixaudio;         // POST /api/fixaudio
    RouteSlot soundpick;        // POST /api/soundpick
    RouteSlot stop;             // POST /api/stop

    StateSlots state;
};

// The process's slots. Filled by the tray before the server starts; tests
// fill and reset them between cases.
ApiSlots& api_slots();

// The reply of an unfilled route slot: 501 {"error":"Not in this build yet"}.
ApiReply not_in_this_build();

}  // namespace qvweb

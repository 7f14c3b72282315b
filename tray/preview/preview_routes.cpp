/*
 * Answers the source, picture and level requests of the local API. A source request hands what to
 * show to host.ensure; picture and level requests then copy those wants, pass them to ensure again
 * and read the statuses, frames or level under the host lock. A pause stops the child but keeps
 * the wants, so later polls can ask for the same preview once the pause ends.
 */
#include "tray/preview/preview_routes.h"

#include <cstdio>
#include <optional>

#include "capture/capture_devices.h"
#include "capture/preview/preview_args.h"
#include "common/json/json_quote.h"
#include "tray/preview/camera_session.h"

namespace qvpvhost {

namespace {

qvweb::ApiReply json_reply(int status, std::string body) { return {status, "", std::move(body), ""}; }

}  // namespace

// While paused: stops the child (keeping what is wanted) and gives the
// paused answer. Otherwise copies what is wanted.
static std::optional<qvweb::ApiReply> paused_or_wanted(PreviewHost& host, PreviewParams& wanted) {
    const std::string reason = host.pause_reason();
    if (!reason.empty()) {
        host.stop(false);
        return preview_paused_json(reason);
    }
    // The wants are copied under the lock, which ends on return, so callers run host.ensure
    // without holding it.
    auto lk = host.lock();
    wanted = host.shared().wanted;
    return std::nullopt;
}

// A reason other than "sending" gets the anti-cheat text. The reason goes into the JSON unescaped,
// so it must be a plain word.
qvweb::ApiReply preview_paused_json(const std::string& reason) {
    const char* text =
        reason == "sending" ? "Preview paused while live" : "Paused while a game with anti-cheat is running";
    return json_reply(409, std::string("{\"error\":\"") + text + "\",\"paused\":\"" + reason + "\"}");
}

qvweb::ApiReply preview_sources_api(PreviewHost& host, std::string_view query, const PreviewPrefs& prefs,
                                    const std::vector<qvcap::DisplayOutput>& outputs) {
    const bool screens = qv::query_param(query, "screens") == "1";
    const std::string cam = qv::query_param(query, "cam");
    const std::string mic = qv::query_param(query, "mic");
    const std::string w_text = qv::query_param(query, "w");
    // An absent w means full width; a given one is read by preview_width_from.
    const int width = w_text.empty() ? qvcap::preview_max_width : qvcap::preview_width_from(w_text);
    const std::string grant = qv::query_param(query, "grant");
    // Checked before the host is touched, so a malformed id leaves the running preview as it was.
    if (!qvcap::is_device_id_or_empty(cam) || !qvcap::is_device_id_or_empty(mic))
        return json_reply(400, "{\"error\":\"device\"}");

    std::string out = "{\"screens\":[";
    int listed = 0;
    for (const auto& o : outputs) {
        // At most eight screens are listed, matching the tile names s1 to s8 that
        // preview_frame_api accepts.
        if (listed == 8) break;
        if (listed++ > 0) out += ",";
        const std::string n = std::to_string(o.number);
        // A main screen numbered 2 gives id "s2", label "Screen 2 (main)" and main 1.
        out += "{\"id\":\"s" + n + "\",\"n\":" + n + ",\"label\":\"Screen " + n + (o.main ? " (main)" : "") +
               "\",\"main\":" + (o.main ? "1" : "0") + ",\"w\":" + std::to_string(o.width) +
               ",\"h\":" + std::to_string(o.height) + "}";
    }
    out += "],\"camera\":";
    out += prefs.camera.empty() ? "null"
                                : "{\"id\":\"cam\",\"name\":\"" + qv::json_escape_drop_ctl(prefs.camera_name) + "\"}";
    out += ",\"mic\":";
    out += prefs.mic.empty() ? "null" : "{\"id\":\"mic\",\"name\":\"" + qv::json_escape_drop_ctl(prefs.mic_name) + "\"}";

    const std::string reason = host.pause_reason();
    // A pause does not fail this request: the list is still sent with 200 and the reason in
    // "paused", unlike the 409 of the other two routes.
    if (!reason.empty()) {
        host.stop(false);
    } else if (screens || !cam.empty() || !mic.empty()) {
        if (!cam.empty()) {
            // The camera needs a valid grant for this very id. A refusal returns before ensure, so
            // screens asked for in the same query are not started either. The lock ends with this
            // block, ahead of ensure.
            auto lk = host.lock();
            if (!preview_grant_check(host.shared().grant, cam, grant, host.now()))
                return json_reply(403, "{\"code\":\"camera_grant\",\"error\":\"Press Show camera again.\"}");
        }
        PreviewParams p;
        p.screens_on = screens;
        p.screen_count = screens ? listed : 0;
        p.camera_id = cam;
        p.mic_id = mic;
        p.width = width;
        host.ensure(p);
    }
    out += ",\"paused\":\"" + reason + "\"}";
    return json_reply(200, std::move(out));
}

// Turns the tile name into a slot: "/api/preview/s3.jpg" becomes "s3" and then slot 3, while "cam"
// has a slot of its own.
qvweb::ApiReply preview_frame_api(PreviewHost& host, std::string_view path) {
    constexpr std::string_view prefix = "/api/preview/";
    if (path.substr(0, prefix.size()) != prefix) return json_reply(404, "{\"error\":\"path\"}");
    std::string_view name = path.substr(prefix.size());
    // Five characters is the least that leaves a name in front of ".jpg".
    if (name.size() < 5 || name.substr(name.size() - 4) != ".jpg") return json_reply(404, "{\"error\":\"path\"}");
    name.remove_suffix(4);
    int slot = 0;
    if (name == "cam")
        slot = qvcap::preview_slot_camera;
    else if (name.size() == 2 && name[0] == 's' && name[1] >= '1' && name[1] <= '8')
        slot = name[1] - '0';
    else
        return json_reply(404, "{\"error\":\"path\"}");

    PreviewParams wanted;
    if (auto paused = paused_or_wanted(host, wanted)) return *paused;
    // A picture request cannot start a source by itself; it must already be among the wants of a
    // source request.
    if (slot == qvcap::preview_slot_camera ? wanted.camera_id.empty() : !wanted.screens_on)
        return json_reply(404, "{\"error\":\"Not started: ask /api/sources first\"}");
    host.ensure(wanted);

    std::string status, picture;
    bool have_picture = false;
    {
        // Status and picture are copied together under the lock, and the reply is built after it
        // is released.
        auto lk = host.lock();
        const PreviewShared& s = host.shared();
        if (auto it = s.statuses.find(slot); it != s.statuses.end()) status = it->second;
        if (auto it = s.frames.find(slot); it != s.frames.end()) {
            picture = it->second;
            have_picture = true;
        }
    }
    // These states win even over a stored picture, while the screen troubles below give an error
    // only when there is none. So screen_busy with an earlier frame still returns that frame, but
    // camera_busy returns 503.
    const bool unavailable = status == "camera_busy" || status == "camera_none" || status == "screen_protected";
    const bool trouble = status == "screen_busy" || status == "screen_missing" || status == "screen_format";
    if (unavailable || (trouble && !have_picture)) {
        const char* text = status == "camera_busy"   ? "Camera busy (used by another app)"
                           : status == "camera_none" ? "That camera isn't connected"
                                                     : "Can't show this screen right now";
        return json_reply(503, std::string("{\"error\":\"") + text + "\",\"state\":\"" + status + "\"}");
    }
    // No picture and no reported trouble means the first frame has not arrived, so the caller gets
    // an empty 204.
    if (!have_picture) return json_reply(204, "");
    return {200, "image/jpeg", std::move(picture), ""};
}

qvweb::ApiReply preview_levels_api(PreviewHost& host) {
    PreviewParams wanted;
    if (auto paused = paused_or_wanted(host, wanted)) return *paused;
    if (wanted.mic_id.empty()) return json_reply(200, "{\"mic\":null}");
    host.ensure(wanted);
    auto lk = host.lock();
    const PreviewShared& s = host.shared();
    const auto it = s.statuses.find(qvcap::preview_slot_mic);
    const std::string status = it == s.statuses.end() ? "" : it->second;
    // Failure states come before the level, so a level left from earlier cannot hide them.
    if (status == "mic_fail") return json_reply(200, "{\"mic\":{\"state\":\"fail\"}}");
    if (status == "mic_none") return json_reply(200, "{\"mic\":{\"state\":\"none\"}}");
    const std::uint64_t now = host.now();
    // Tick 0 means no level yet, and the now >= mic_tick test keeps the unsigned subtraction from
    // wrapping. With a tick of 5000, a now of 6000 still counts and 6001 does not; a level that
    // old reads as "starting" again.
    if (s.mic_tick != 0 && now >= s.mic_tick && now - s.mic_tick <= 1000) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "{\"mic\":{\"peak_db\":%.1f,\"clip\":%d,\"state\":\"ok\"}}",
                      static_cast<double>(s.mic_peak_db), s.mic_clip ? 1 : 0);
        return json_reply(200, buf);
    }
    return json_reply(200, "{\"mic\":{\"state\":\"starting\"}}");
}

}  // namespace qvpvhost

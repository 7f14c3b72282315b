/*
 * Plays the answering side of a check: prepare hands out a context and a feed, start must return
 * both and names an id, and samples quote that id until the check ends or is cancelled. Replies
 * are built from knobs, the clock and an optional live-state file that is read again whenever it
 * is needed. Knobs can also silence a request type or fix its result code. Requests are handled
 * one at a time under the mutex, since they share the context, id and start time.
 */
#include "peer/check_responder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "platform/system/clock.h"

namespace qvpeer {

namespace {

std::string result(int code, const std::string& rest = "") {
    return "{\"t\":\"check.result\",\"code\":" + std::to_string(code) + rest + "}";
}

// n starts at 0, so a value that to_uint leaves unset counts as 0.
std::uint64_t uint_of(const qv::JsonValue& v) {
    std::uint64_t n = 0;
    v.to_uint(n);
    return n;
}

// A live state older than this counts as no stream at all, and a picture
// that did not move for this long as frozen. Generous: a machine busy with
// other tests stalls the stream for a second or two now and then.
constexpr std::uint64_t live_fresh_ms = 5000;

}  // namespace

// The index is the step digit of a music sample: steps 0 and 4 carry the selection, 4 adds the
// profile and track findings, and 1 to 3 are empty objects.
CheckKnobs default_check_knobs() {
    CheckKnobs k;
    const std::string selection =
        R"({"status":"selected","selected_name":"Spotify","selected_reason":"app_capture","source_pc":"Gaming PC","ambiguous":false,"candidates":[{"name":"Spotify"}]})";
    k.music[0] = "{\"selection\":" + selection + "}";
    k.music[1] = k.music[2] = k.music[3] = "{}";
    k.music[4] = "{\"selection\":" + selection +
                 R"(,"profile":{"vod_track":2,"live_track":1,"rec":"tracks","rec_tracks":[1,3]},"tracks":[{"track":1,"live":true,"finding":"heard"},{"track":2,"protected":true,"finding":"clean"}],"rec_music_mask":0,"rec_clean_mask":4})";
    return k;
}

std::string transport_json(const std::string& live, std::uint64_t now_ms, std::uint64_t started_ms,
                           std::uint64_t gaps_at_start) {
    const qv::JsonValue l = qv::json_parse_or_null(live);
    const std::uint64_t at = uint_of(l.get("at_ms"));
    // Adding to at avoids the unsigned wrap that now_ms - at would give for a state stamped later
    // than now. A state from 10000 is fresh up to 15000 and stale at 15001.
    const bool fresh = l.is_object() && at + live_fresh_ms >= now_ms;
    std::string picture = "waiting";
    std::string audio = "[";
    std::string link = R"({"state":"pending"})";
    if (fresh) {
        const qv::JsonValue& v = l.get("video");
        if (uint_of(v.get("frames")) > 0) {
            // Pictures that carry a frame counter move when it does; others when they keep coming.
            const bool counted = v.get("counter").text != "-1";
            const std::uint64_t moved = uint_of(v.get(counted ? "counter_ms" : "frame_ms"));
            picture = moved != 0 && moved + live_fresh_ms >= now_ms ? "receiving" : "frozen";
        }
        const qv::JsonValue& tracks = l.get("audio");
        for (std::size_t i = 0; tracks.is_array() && i < tracks.items.size(); ++i) {
            const qv::JsonValue& t = tracks.items[i];
            const std::string title = t.get("title").str();
            const double db = std::atof(t.get("db").text.c_str());
            // The first track is main whatever its title; only later ones are told apart by name.
            std::string kind = i == 0 ? "main" : title == "Mic" ? "mic" : "app";
            audio += std::string(i ? "," : "") + "{\"kind\":\"" + kind + "\",\"state\":\"" +
                     (db > -50 ? "signal" : "quiet") + "\"";
            if (kind == "app") audio += ",\"wire_app\":" + qv::JsonValue(qv::json_string(title)).dump();
            audio += "}";
        }
        // Gaps count from the start of the check: 7 then and 12 now give 5 missing, and a counter
        // that has fallen below its starting value gives 0. Until 10 seconds have passed the link
        // stays pending.
        const std::uint64_t window = now_ms > started_ms ? now_ms - started_ms : 0;
        const std::uint64_t gaps = uint_of(l.get("cc_gaps"));
        if (window >= 10000)
            link = "{\"state\":\"measured\",\"missing\":" + std::to_string(gaps > gaps_at_start ? gaps - gaps_at_start : 0) +
                   ",\"late\":0,\"window_ms\":" + std::to_string(window) + "}";
    }
    // The bracket opened with audio is closed here, so a stale state still yields a valid empty
    // list.
    return "{\"picture\":\"" + picture + "\",\"audio\":" + audio + "],\"link\":" + link + "}";
}

// An empty now_ms selects the platform tick count; a caller can pass its own clock to control
// every age and timeout.
CheckResponder::CheckResponder(CheckKnobs knobs, std::function<std::uint64_t()> now_ms)
    : knobs_(std::move(knobs)), now_ms_(now_ms ? std::move(now_ms) : [] { return qvplat::tick_count_ms(); }) {}

// A file that cannot be opened reads as an empty string, the same as no file configured.
std::string CheckResponder::read_live() const {
    if (knobs_.live_file.empty()) return {};
    std::ifstream in(knobs_.live_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the render state and the frame total vary; the rest of the inventory is fixed. Frames
// follow from 60 per second, so 2500 ms gives 150. One clock reading serves both the inventory and
// the transport part, which keeps their times consistent.
std::string CheckResponder::stream_sample() {
    const std::uint64_t now = now_ms_();
    const std::uint64_t elapsed = now - started_ms_;
    const bool measured = elapsed >= knobs_.render_after_ms;
    const std::uint64_t frames = elapsed * 60 / 1000;
    const std::string inventory =
        std::string(R"({"render":{"state":")") + (measured ? "measured" : "pending") +
        R"(","fps_num":60,"fps_den":1,"output_width":1920,"output_height":1080,"base_width":1920,"base_height":1080,"total_frames":)" +
        std::to_string(frames) +
        R"(,"lagged_frames":0},"encoder":{"known":true,"rescale_width":0,"rescale_height":0,"bitrate":6000,"x264":false,"id":"nvenc","rate_control":"CBR"},)"
        R"("sources":[{"kind":"quorvane_playpc_source","name":"Quorvane","in_scene":true,"visible":true,"active":true,"enabled":true}],"complete":true})";
    return result(1, ",\"inventory\":" + inventory + ",\"transport\":" +
                         transport_json(read_live(), now, started_ms_, gaps_at_start_));
}

std::optional<std::string> CheckResponder::answer(const std::string& request) {
    std::lock_guard lock(mu_);
    const qv::JsonValue r = qv::json_parse_or_null(request);
    const std::string type = r.get("t").str();
    // Silence wins over a fixed code for the same type.
    if (knobs_.silent.count(type)) return std::nullopt;
    if (auto it = knobs_.code.find(type); it != knobs_.code.end()) {
        // A cancel with a fixed code still ends the check, so the next prepare is not held up by
        // it.
        if (type == "check.cancel") id_ = 0;
        return result(it->second);
    }
    if (type == "check.prepare") {
        const std::string live = read_live();
        // Without a live file configured, prepare skips the freshness test.
        if (!knobs_.live_file.empty()) {
            const qv::JsonValue l = qv::json_parse_or_null(live);
            if (!l.is_object() || uint_of(l.get("at_ms")) + live_fresh_ms < now_ms_()) return result(11);
        }
        // A running check blocks a new prepare for 60 seconds: started at 100000, it gives 13 at
        // 159999, while at 160000 it counts as abandoned and is dropped.
        if (id_ != 0 && now_ms_() < started_ms_ + 60000) return result(13);
        id_ = 0;
        // The counter gives each prepare a new context, so a start quoting an earlier one is
        // refused.
        context_ = 0x51000000u + ++prepared_;
        // The feed follows the connection number in the live state: conn 7 gives 1007, and a
        // missing one gives 1000.
        feed_ = uint_of(qv::json_parse_or_null(live).get("conn")) + 1000;
        return result(1, ",\"context\":" + std::to_string(context_) + ",\"feed\":" + std::to_string(feed_));
    }
    if (type == "check.start") {
        const std::string kind = r.get("kind").str();
        // The test for 0 matters because a request without a context also reads as 0 and would
        // otherwise match when nothing is prepared. A refused start keeps the context, so it can
        // be tried again.
        if (uint_of(r.get("context")) != context_ || uint_of(r.get("feed")) != feed_ || context_ == 0) return result(0);
        if (kind == "music" && r.get("local_music").text != "true") return result(0);
        if (kind != "music" && kind != "stream") return result(16);
        std::uint64_t id = 0;
        if (!r.get("id").to_uint(id) || id == 0) return result(0);
        id_ = static_cast<std::uint32_t>(id);
        kind_ = kind;
        started_ms_ = now_ms_();
        // Taken now so that gaps from before the check are not charged to it.
        gaps_at_start_ = uint_of(qv::json_parse_or_null(read_live()).get("cc_gaps"));
        // A context serves one successful start; another start needs a new prepare.
        context_ = 0;
        return result(1);
    }
    if (type == "check.sample") {
        std::uint64_t id = 0;
        if (!r.get("id").to_uint(id) || id_ == 0 || id != id_) return result(16);
        // Stream samples do not end the check; it runs until a cancel or a prepare after the 60
        // seconds.
        if (kind_ == "stream") return stream_sample();
        const std::string value = r.get("music").str();
        // Only the first character counts, and the range test keeps the index within the music
        // entries 0 to 4.
        if (value.empty() || value[0] < '0' || value[0] > '4') return result(16);
        const int step = value[0] - '0';
        if (step == 4) id_ = 0;  // the Music check ends with its last sample
        return result(1, ",\"music\":" + knobs_.music[step]);
    }
    // Answers 15 whether or not a check is running, and leaves a prepared context usable.
    if (type == "check.cancel") {
        id_ = 0;
        return result(15);
    }
    return result(16);
}

}  // namespace qvpeer

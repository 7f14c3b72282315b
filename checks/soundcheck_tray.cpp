/*
 * Runs one sound check clip at a time, owned by the page that began it. Page calls change the clip
 * under mu and signal cv; the capture worker then does the blocking network work, while the
 * monitor compares fresh snapshots with the clip's facts and ends it when they no longer fit. Both
 * workers let go of mu for slow calls, so they compare their copy of token afterwards before they
 * touch the clip. soundcheck_api turns page requests into these calls and HTTP statuses.
 */
#include "checks/soundcheck_tray.h"

#include <algorithm>
#include <system_error>

#include "platform/process/thread_start.h"

namespace qvsoundplay {

Tray::Tray(Hooks hooks, Player* player) : clip(player), hooks_(std::move(hooks)) {}

// The workers use this object's members and must be joined before those go; destroying a joinable
// std::thread would also terminate the process.
Tray::~Tray() { shutdown(); }

// The caller holds mu. The empty, ended and failed phases count as inactive.
bool Tray::active() const {
    return clip.phase == ClipPhase::capturing || clip.phase == ClipPhase::ready || clip.phase == ClipPhase::playing;
}

bool Tray::begin(const std::string& page, const SoundcheckSnapshot& snapshot) {
    std::unique_lock<std::mutex> lock(mu);
    const std::int64_t now = hooks_.now_ms();
    clip.tick(now);
    while (!closed_.empty() && closed_.front().expiry <= now) closed_.pop_front();
    // Closed pages were pushed in time order, so dropping expired ones from the front was enough.
    // A page closed at 1000 ms is refused here until 121000 ms.
    for (const Closed& c : closed_)
        if (c.page == page) return false;
    if (stopping || snapshot.kid.empty() || !clip.begin(now, snapshot)) return false;
    current_page = page;
    facts = snapshot;
    // Marks a new clip: a worker still returning from the previous one sees a different token and
    // leaves this clip's phase alone.
    ++token;
    try {
        // Threads start with the first clip and are reused for later ones. A new worker blocks on
        // mu until begin returns, so it sees a complete clip.
        if (!capture_thread_.joinable())
            capture_thread_ = qvplat::start_thread("qv-sndchk-cap", [this] { capture_worker(); });
        if (!monitor_thread_.joinable())
            monitor_thread_ = qvplat::start_thread("qv-sndchk-mon", [this] { monitor(); });
    } catch (const std::system_error&) {
        // The page already owns the clip here, so its next status reads as failed rather than
        // empty.
        clip.set_state(ClipPhase::failed);
        return false;
    }
    cv.notify_all();
    return true;
}

void Tray::close_page(const std::string& page) {
    std::lock_guard<std::mutex> lock(mu);
    // At 32 entries the oldest makes room, expired or not.
    if (closed_.size() >= closed_pages_max) closed_.pop_front();
    closed_.push_back({page, hooks_.now_ms() + closed_page_ms});
    if (!current_page.empty() && page == current_page) {
        clip.set_state(ClipPhase::empty);
        current_page.clear();
    }
    cv.notify_all();
}

bool Tray::page_play(const std::string& page, const SoundcheckSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mu);
    // The fresh snapshot must carry the same key id as the one begin stored; facts itself isn't
    // changed here.
    if (stopping || page != current_page || snapshot.kid.empty() || snapshot.kid != facts.kid) return false;
    const std::int64_t now = hooks_.now_ms();
    last_confirmation = now;
    clip.tick(now);
    if (!clip.play_allowed(now, snapshot)) return false;
    return clip.start_play(now);
}

std::string Tray::soundcheck_json(const std::string& page) {
    std::lock_guard<std::mutex> lock(mu);
    const std::int64_t now = hooks_.now_ms();
    clip.tick(now);
    // A page that doesn't own the clip learns just whether another one is in progress.
    if (current_page.empty() || page != current_page) return active() ? "{\"state\":\"busy\"}" : "{\"state\":\"empty\"}";
    clip.touch_page(now);
    if (clip.phase == ClipPhase::playing && clip.player)
        clip.player->set_deadline(std::min({clip.clip_deadline, clip.page_deadline, clip.lease_deadline}));
    const bool play = clip.play_allowed(now, facts);
    // False once sending is idle and a stop counter has moved since begin: with stop_count 4 at
    // begin and 5 now, it is false.
    const bool stop =
        !facts.idle || (facts.stop_count == clip.begin_id.stop_count && facts.stop_gen == clip.begin_id.stop_gen);
    std::string out = "{\"state\":\"";
    out += clip_phase_word(clip.phase);
    out += "\",\"track\":";
    out += std::to_string(clip.track);
    out += ",\"play\":";
    out += play ? "true" : "false";
    out += ",\"stop\":";
    out += stop ? "true" : "false";
    out += ",\"play_failed\":";
    out += clip.play_failed ? "true" : "false";
    out += '}';
    return out;
}

void Tray::stop_playback() {
    std::lock_guard<std::mutex> lock(mu);
    if (clip.phase == ClipPhase::playing) clip.set_state(ClipPhase::ended);
    // Reset even when nothing was playing.
    clip.play_allowed_since = -1;
    cv.notify_all();
}

void Tray::cancel() {
    std::lock_guard<std::mutex> lock(mu);
    // Without a body the capture worker has nothing to resume.
    resume_body.clear();
    if (active()) clip.set_state(ClipPhase::ended);
    cv.notify_all();
}

void Tray::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (shut_) return;
        shut_ = true;
        stopping = true;
        resume_body.clear();
        clip.set_state(ClipPhase::empty);
        cv.notify_all();
    }
    // Joined after mu is released, because both workers need it to leave their waits. Neither
    // worker may call shutdown, since a thread can't join itself.
    if (monitor_thread_.joinable()) monitor_thread_.join();
    if (capture_thread_.joinable()) capture_thread_.join();
}

void Tray::capture_worker() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
        cv.wait(lock, [this] { return stopping || clip.phase == ClipPhase::capturing || !resume_body.empty(); });
        if (stopping) return;
        // Copied under the lock, since begin or close_page may change the members while the
        // network side runs.
        const std::uint64_t my_token = token;
        const std::string page = current_page;
        const std::string kid = facts.kid;
        if (clip.phase == ClipPhase::capturing) {
            lock.unlock();
            if (hooks_.capture_and_lease) hooks_.capture_and_lease(*this, my_token, page, kid);
            else capture_and_lease(my_token, page, kid);
            lock.lock();
            clip.tick(hooks_.now_ms());
            if (stopping) return;
            // A clip never outlives its lease loop.
            if (token == my_token && active())
                clip.set_state(clip.phase == ClipPhase::capturing ? ClipPhase::failed : ClipPhase::ended);
        }
        // A begin during the unlocked stretch may have set capturing again; that capture then goes
        // first and the resume waits for a later pass.
        if (!stopping && !resume_body.empty() && clip.phase != ClipPhase::capturing) {
            const std::string resume_key = resume_kid;
            lock.unlock();
            finish_resume(resume_key);
            lock.lock();
        }
    }
}

void Tray::monitor() {
    std::unique_lock<std::mutex> lock(mu);
    // Lets the first snapshot through even at time 0: 0 - (-150) reaches the 150 ms step.
    std::int64_t last_snapshot = -monitor_every_ms;
    while (!stopping) {
        // The wait ends on stopping too, or shutdown could never join this thread.
        cv.wait(lock, [this] { return stopping || active(); });
        if (stopping) return;
        std::int64_t now = hooks_.now_ms();
        clip.tick(now);
        if (active() && now - last_snapshot >= monitor_every_ms && hooks_.take_snapshot) {
            last_snapshot = now;
            const std::uint64_t my_token = token;
            lock.unlock();
            SoundcheckSnapshot s = hooks_.take_snapshot();
            lock.lock();
            // An invalid snapshot leaves the facts as they were; the next attempt comes at least
            // 150 ms after this one.
            if (s.valid && !stopping && token == my_token && active()) {
                if (s.kid != facts.kid) {
                    clip.set_state(ClipPhase::ended);
                } else {
                    last_confirmation = hooks_.now_ms();
                    facts.idle = s.idle;
                    facts.sender_gone = s.sender_gone;
                    facts.stop_count = s.stop_count;
                    facts.stop_gen = s.stop_gen;
                    // Playing needs the same Stop to hold still: with 5 in stopped_id and 6 in the
                    // snapshot, a playing clip ends, while a ready one stays.
                    const bool still_stopped = s.idle && s.sender_gone &&
                                               s.stop_count == clip.stopped_id.stop_count &&
                                               s.stop_gen == clip.stopped_id.stop_gen;
                    if (clip.phase == ClipPhase::playing && !still_stopped) clip.set_state(ClipPhase::ended);
                }
            }
        }
        // Ticks the clip about every 20 ms; an early wake is harmless because the loop tests
        // everything again.
        cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

std::string soundcheck_page_of(std::string_view body) {
    static constexpr std::string_view head = "{\"page\":\"";
    // 43 is 9 characters of head, 32 of id and 2 of tail. The size test comes first, so substr(41)
    // stays in range.
    if (body.size() != 43 || body.substr(0, head.size()) != head || body.substr(41) != "\"}") return "";
    std::string_view id = body.substr(head.size(), 32);
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    return std::string(id);
}

std::string soundcheck_api(Tray& tray, std::string_view method, std::string_view op, std::string_view body,
                           int& status, const std::function<SoundcheckSnapshot()>& snapshot,
                           const PauseEnv& pause) {
    status = 200;
    if (method != "POST") {
        status = 405;
        return "{\"code\":\"method\"}";
    }
    // The body is checked before the op, so an unknown op with a bad body gets 400, not 404.
    const std::string page = soundcheck_page_of(body);
    if (page.empty()) {
        status = 400;
        return "{\"code\":\"bad_field\"}";
    }
    if (op == "close") {
        tray.close_page(page);
        return "{\"ok\":true}";
    }
    if (op == "status") return tray.soundcheck_json(page);
    if (op == "begin" || op == "play") {
        const SoundcheckSnapshot s = snapshot ? snapshot() : SoundcheckSnapshot{};
        const bool ok = op == "begin" ? tray.begin(page, s) : tray.page_play(page, s);
        // A refusal still returns the state JSON, so the page can see what the clip is doing.
        if (!ok) status = 409;
        return tray.soundcheck_json(page);
    }
    if (op == "pause") return soundcheck_pause(tray, page, status, pause);
    status = 404;
    return "{\"code\":\"bad_field\"}";
}

}  // namespace qvsoundplay

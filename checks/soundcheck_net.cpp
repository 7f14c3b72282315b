// The network side of the sound check, on the manager's capture worker: the
// edit link to the Streaming PC, its health answers (the lease), the capture
// and the download of the clip, and the lease loop that lasts as long as the
// clip does.
#include <algorithm>
#include <chrono>

#include "checks/soundcheck_net.h"
#include "checks/soundcheck_tray.h"

namespace qvsoundplay {
namespace {

constexpr int answer_wait_ms = 950;
constexpr std::int64_t health_within_ms = 1000;
constexpr std::int64_t lease_every_ms = 500;
// With 32 polls and up to 250 ms before each, the capture gets about 8 seconds plus the time of
// the exchanges.
constexpr int poll_wait_ms = 250;
constexpr int polls_max = 32;

// clear alone only sets the length and would leave the characters in the buffer, so they are
// overwritten first.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

}  // namespace

bool soundcheck_health(qvedplay::Link& link, const std::function<std::int64_t()>& now_ms, Lease& lease,
                       std::int64_t& request_time, bool& not_allowed) {
    not_allowed = false;
    // Taken before the send, so the lease's age includes the time the request was on its way. A
    // request at 5000 counts when its answer is judged at 5999, but not at 6000.
    request_time = now_ms();
    if (!link.send(health_request_text())) return false;
    std::string answer;
    if (!link.recv(answer, answer_wait_ms)) return false;
    Lease got;
    const bool ok = parse_health_answer(answer, got, not_allowed);
    // An answer is worth a lease only when the whole exchange stayed within a second.
    if (!ok || now_ms() >= request_time + health_within_ms) return false;
    lease = got;
    return true;
}

bool clip_request(qvedplay::Link& link, const ClipReq& req, std::string& answer) {
    wipe(answer);
    if (!link.send(clip_request_text(req))) return false;
    if (!link.recv(answer, answer_wait_ms)) return false;
    return check_clip_reply(answer, req);
}

// Runs the requests in the order start, poll, get for each part, cancel, and checks before each
// one that the token's run is still current. The exits wipe the answer, which can hold audio.
unsigned fetch_clip(qvedplay::Link& link, const std::string& clip_id, Tray& tray, std::uint64_t token) {
    std::string answer;
    unsigned track = 0;
    unsigned got = 0;
    ClipReq req{ClipDo::start, clip_id, 0};
    auto fail = [&] {
        wipe(answer);
        return 0u;
    };
    if (!tray.lease_current(token, 0) || !clip_request(link, req, answer)) return fail();
    (void)check_clip_reply(answer, req, &track);

    req.what = ClipDo::poll;
    bool ready = false;
    for (int i = 0; i < polls_max && !ready; ++i) {
        if (!tray.lease_current(token, poll_wait_ms)) return fail();
        if (!clip_request(link, req, answer)) return fail();
        (void)check_clip_reply(answer, req, &got);
        // The track from the start answer must stay the same in each poll, and take_part is given
        // that same track.
        if (got != track) return fail();
        ready = answer.find("\",\"state\":\"ready\"") != std::string::npos;
    }
    if (!ready) return fail();

    req.what = ClipDo::get;
    for (std::uint32_t part = 0; part < clip_parts; ++part) {
        req.part = part;
        if (!tray.lease_current(token, 0) || !clip_request(link, req, answer)) return fail();
        bool taken = false;
        {
            // The run may have ended while the answer was on its way, so it is checked again in
            // the same holding of mu that stores the part.
            std::lock_guard<std::mutex> lock(tray.mu);
            taken = tray.clip_current(token) && tray.clip.take_part(req, answer, track);
        }
        wipe(answer);
        if (!taken) return fail();
    }

    req.what = ClipDo::cancel;
    std::string_view state;
    // The clip counts as fetched only once the Streaming PC confirms the discard; otherwise the
    // result is 0 although the 32 parts arrived. state points into answer, so it is compared
    // before the wipe.
    const bool discarded = tray.lease_current(token, 0) && clip_request(link, req, answer) &&
                           check_clip_reply(answer, req, nullptr, &state) && state == "discarded";
    wipe(answer);
    return discarded ? track : 0u;
}

// The caller holds mu. The clip is ticked first, so active() is asked about its state as of now.
bool Tray::clip_current(std::uint64_t my_token) {
    clip.tick(hooks_.now_ms());
    return !stopping && token == my_token && active();
}

// Takes mu itself, so the caller must not hold it. With a wait it returns early when a notify
// finds the run no longer current; with 0 it only checks.
bool Tray::lease_current(std::uint64_t my_token, int wait_ms) {
    std::unique_lock<std::mutex> lock(mu);
    if (wait_ms > 0)
        cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return !clip_current(my_token); });
    return clip_current(my_token);
}

// Gives the pairing only while it is still the one the run began with. A missing or changed
// pairing yields an empty one, with the secret read here wiped.
qvlink::Pairing Tray::kid_checked_pairing(const std::string& kid) {
    qvlink::Pairing p = hooks_.read_pairing ? hooks_.read_pairing() : qvlink::Pairing();
    if (!p.paired || kid.empty() || p.kid != kid) {
        p.wipe_secret();
        return qvlink::Pairing();
    }
    return p;
}

std::unique_ptr<qvedplay::Link> Tray::link_for(const std::string& kid) {
    // The link gets a function rather than a pairing, so the file is read and the kid compared
    // whenever the link asks for it.
    qvedplay::QvLink::PairingProvider provider = [this, kid] { return kid_checked_pairing(kid); };
    if (hooks_.make_link) return hooks_.make_link(std::move(provider));
    return std::make_unique<qvedplay::QvLink>(std::move(provider));
}

void Tray::capture_and_lease(std::uint64_t my_token, const std::string& page, const std::string& kid) {
    std::unique_ptr<qvedplay::Link> link = link_for(kid);
    std::string why;
    if (!link->open(why) || !lease_current(my_token, 0)) return;

    Lease lease;
    std::int64_t request_time = 0;
    bool not_allowed = false;
    // Bit 0 of media must be set: without this PC's feed at the Streaming PC there is nothing to
    // capture.
    if (!soundcheck_health(*link, hooks_.now_ms, lease, request_time, not_allowed) || (lease.media & 1u) == 0) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!clip_current(my_token) || clip.phase != ClipPhase::capturing) return;
        // Kept as the reference: note_paused copies it, and resume_check later compares output and
        // grant with it.
        clip.capture_lease = lease;
    }

    const unsigned track = fetch_clip(*link, page.substr(0, 16), *this, my_token);
    if (track == 0) return;
    // The download can outlast the first lease, so the clip becomes ready only on a newly fetched
    // one.
    if (!soundcheck_health(*link, hooks_.now_ms, lease, request_time, not_allowed)) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!clip_current(my_token) || !clip.ready(track, lease, request_time, hooks_.now_ms(), facts)) return;
    }

    bool health_ok = true;
    auto wait_cycle = [&] {
        // Cycles are paced from the request, not from the answer. For a request at 10000 and now
        // at 10120 the wait is 380 ms; when more than 500 ms have passed it is 0.
        const std::int64_t left = request_time + lease_every_ms - hooks_.now_ms();
        return lease_current(my_token, static_cast<int>(std::clamp<std::int64_t>(left, 0, lease_every_ms)));
    };
    if (!wait_cycle()) return;
    while (true) {
        not_allowed = false;
        bool open = true;
        if (!health_ok) {
            // Set here because a failed open skips soundcheck_health, which otherwise sets it.
            // With the old time the wait would shrink to 0 and the loop would retry without a
            // pause.
            request_time = hooks_.now_ms();
            open = link->open(why);
        }
        health_ok = open && soundcheck_health(*link, hooks_.now_ms, lease, request_time, not_allowed);
        // Called before mu is taken, since resume_check locks it itself. It also runs on failed
        // cycles, so a waiting resume can still be dropped or time out.
        resume_check(health_ok, not_allowed, lease);
        {
            std::lock_guard<std::mutex> lock(mu);
            const std::int64_t now = hooks_.now_ms();
            if (!clip_current(my_token) || not_allowed) return;
            if (health_ok) {
                if (clip.phase == ClipPhase::playing && now - last_confirmation >= 1000) return;
                if (!clip.lease_update(lease, request_time, now, facts)) return;
            } else {
                // A playing clip ends at the first failed cycle. A ready one only loses its lease
                // and its permission to play, and a later good answer can renew them.
                if (clip.phase == ClipPhase::playing) return;
                if (clip.phase == ClipPhase::ready) {
                    clip.lease_deadline = 0;
                    clip.play_allowed_since = -1;
                }
            }
        }
        if (!wait_cycle()) return;
    }
}

}  // namespace qvsoundplay

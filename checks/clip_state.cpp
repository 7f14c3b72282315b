/*
 * Takes one clip from capture through ready to playback, and frees its buffer when it ends. begin
 * allocates the buffer, take_part fills it in order, and ready accepts the first lease, which
 * lease_update then renews. tick follows the player and enforces the deadlines. start_play does
 * not test the playback rule itself, so a caller has to ask play_allowed first.
 */
#include "checks/clip_state.h"

#include <algorithm>
#include <new>

#include "common/bytes/base64.h"

namespace qvsoundplay {

const char* clip_phase_word(ClipPhase p) {
    switch (p) {
    case ClipPhase::empty: return "empty";
    case ClipPhase::capturing: return "capturing";
    case ClipPhase::ready: return "ready";
    case ClipPhase::playing: return "playing";
    case ClipPhase::played: return "played";
    case ClipPhase::ended: return "ended";
    case ClipPhase::failed: return "failed";
    }
    return "empty";
}

bool ClipState::begin(std::int64_t now, const SoundcheckSnapshot& snapshot) {
    // A clip that is being captured, waiting or playing is not replaced; from the other phases a
    // new one may begin.
    if (phase == ClipPhase::capturing || phase == ClipPhase::ready || phase == ClipPhase::playing) return false;
    if (snapshot.sender_gone || snapshot.idle) return false;
    try {
        clip = std::make_shared<Clip>();
    } catch (const std::bad_alloc&) {
        clip.reset();
        return false;
    }
    // The stop counters saved here are the baseline by which apply_lease later tells that the
    // Sender has stopped since. capture_lease is not set here, so the caller must fill it before
    // the first lease is applied.
    begin_id = snapshot;
    page_deadline = now + page_hold_ms;
    clip_deadline = now + clip_life_ms;
    track = 0;
    parts = 0;
    play_failed = false;
    play_window_end = 0;
    phase = ClipPhase::capturing;
    return true;
}

void ClipState::set_state(ClipPhase p) {
    // The player is stopped while the phase still says playing, before the clip is released.
    // Parts, track and the page and clip deadlines keep their old values until the next begin.
    if (phase == ClipPhase::playing && player) player->stop();
    clip.reset();
    phase = p;
    lease_deadline = 0;
    play_failed = false;
    play_window_end = 0;
    play_allowed_since = -1;
}

void ClipState::tick(std::int64_t now) {
    if (phase != ClipPhase::capturing && phase != ClipPhase::ready && phase != ClipPhase::playing) return;
    if (phase == ClipPhase::playing) {
        int st = player ? player->state() : player_stopped;
        if (st == player_played) {
            set_state(ClipPhase::played);
            return;
        }
        if (st == player_stopped) {
            set_state(ClipPhase::ended);
            return;
        }
        // A player still not started after the grace time counts as failed: with a start at 10000
        // it is given up at 13000.
        if (st == player_failed || (st == player_not_started && now >= start_grace)) {
            // Back to ready with the clip kept: set_state would free it.
            if (player) player->stop();
            phase = ClipPhase::ready;
            // With play_failed set, the play window no longer ends the clip, but the page and clip
            // deadlines below still do.
            play_failed = true;
        }
    }
    bool window_over = phase == ClipPhase::ready && !play_failed && play_window_end != 0 && now >= play_window_end;
    if (window_over || now >= page_deadline || now >= clip_deadline ||
        (phase == ClipPhase::playing && now >= lease_deadline)) {
        set_state(ClipPhase::ended);
        return;
    }
    // A lapsed lease ends a playing clip, but a ready one only loses its leave to play. The clear
    // time then starts again from nothing.
    if (phase == ClipPhase::ready && lease_deadline != 0 && now >= lease_deadline) {
        lease_deadline = 0;
        play_allowed_since = -1;
    }
}

bool ClipState::take_part(const ClipReq& req, std::string_view reply, unsigned want_track) {
    if (phase != ClipPhase::capturing || !clip || req.what != ClipDo::get) return false;
    // Parts are taken strictly in order, so a repeated or skipped part is refused. The count moves
    // on only after the copy, and a refused part can be asked for again.
    if (req.part != parts || req.part >= clip_parts) return false;
    unsigned got = 0;
    if (!check_clip_reply(reply, req, &got) || got != want_track) return false;
    std::string pcm;
    if (!qv::base64_decode_max(clip_reply_pcm(reply), pcm, clip_part_bytes) || pcm.size() != clip_part_bytes)
        return false;
    std::copy(pcm.begin(), pcm.end(), clip->pcm.begin() + static_cast<std::ptrdiff_t>(req.part * clip_part_bytes));
    std::fill(pcm.begin(), pcm.end(), '\0');
    ++parts;
    return true;
}

bool ClipState::ready(unsigned t, const Lease& lease, std::int64_t request_time, std::int64_t now,
                      const SoundcheckSnapshot& facts) {
    if (phase != ClipPhase::capturing || parts != clip_parts || t < 1 || t > 6) return false;
    track = t;
    // The phase changes first because apply_lease turns away a clip that is still capturing.
    phase = ClipPhase::ready;
    return apply_lease(lease, request_time, now, facts);
}

bool ClipState::lease_update(const Lease& lease, std::int64_t request_time, std::int64_t now,
                             const SoundcheckSnapshot& facts) {
    return apply_lease(lease, request_time, now, facts);
}

// A true result means the clip lives on, not that it may be played; play_allowed decides that.
bool ClipState::apply_lease(const Lease& lease, std::int64_t request_time, std::int64_t now,
                            const SoundcheckSnapshot& facts) {
    // Deadlines are enforced first, so a late lease cannot revive a playback whose last lease has
    // run out.
    tick(now);
    if (phase != ClipPhase::ready && phase != ClipPhase::playing) return false;
    if (lease.output != capture_lease.output || lease.grant != capture_lease.grant) {
        set_state(ClipPhase::ended);
        return false;
    }
    // Validity counts from request_time, not from the answer. A request at 5000 answered at 5400
    // holds until 6000, and an answer handled at 6000 is already too late.
    const std::int64_t valid_until = request_time + lease_valid_ms;
    const bool feed_seen = (lease.media & 1u) != 0;
    if (phase == ClipPhase::ready) {
        if (now >= valid_until) {
            // The answer came too late to vouch for anything.
            lease_deadline = 0;
            play_allowed_since = -1;
            return true;
        }
        lease_deadline = valid_until;
        if (feed_seen) play_allowed_since = -1;
    } else {
        // During playback the rule is strict: a late answer, a seen feed, a changed media value, a
        // Sender that is back or a different stop ends the clip.
        bool same_stop = facts.stop_count == stopped_id.stop_count && facts.stop_gen == stopped_id.stop_gen;
        if (now >= valid_until || feed_seen || lease.media != last_media || !facts.idle || !facts.sender_gone ||
            !same_stop) {
            set_state(ClipPhase::ended);
            return false;
        }
        lease_deadline = valid_until;
    }
    if (phase == ClipPhase::playing || !feed_seen) {
        // Both stop counters must differ from those at begin, which shows a stop after the capture
        // began. A generation of -1 is unknown and does not count.
        bool stopped = facts.idle && facts.sender_gone && facts.stop_count != begin_id.stop_count &&
                       facts.stop_gen != begin_id.stop_gen && facts.stop_gen >= 0;
        if (!stopped) {
            play_allowed_since = -1;
        } else if (play_allowed_since == -1 || facts.stop_count != stopped_id.stop_count ||
                   facts.stop_gen != stopped_id.stop_gen || lease.media != last_media) {
            // The clear time restarts for a new stop or a changed media value. An unchanged lease
            // keeps the earlier start, so the time can add up.
            play_allowed_since = now;
            stopped_id.idle = facts.idle;
            stopped_id.sender_gone = facts.sender_gone;
            stopped_id.stop_count = facts.stop_count;
            stopped_id.stop_gen = facts.stop_gen;
        }
    }
    last_media = lease.media;
    if (phase == ClipPhase::playing && player)
        player->set_deadline(std::min({clip_deadline, page_deadline, lease_deadline}));
    return true;
}

bool ClipState::play_allowed(std::int64_t now, const SoundcheckSnapshot& facts) const {
    // With the feed clear since 10000, 10999 is refused and 11000 passes. A lease lasts 1000 ms
    // from its request, so the first one has run out by then and at least one renewal is needed.
    return phase == ClipPhase::ready && facts.idle && facts.sender_gone &&
           facts.stop_count == stopped_id.stop_count && facts.stop_gen == stopped_id.stop_gen &&
           play_allowed_since >= 0 && now - play_allowed_since > feed_clear_ms && now < lease_deadline &&
           now < page_deadline && now < clip_deadline;
}

bool ClipState::start_play(std::int64_t now) {
    if (phase != ClipPhase::ready || !clip || !player) return false;
    // The player gets the nearest of the three deadlines, so playback ends on time even if no tick
    // comes.
    std::int64_t deadline = std::min({clip_deadline, page_deadline, lease_deadline});
    if (!player->play(clip, deadline)) {
        play_failed = true;
        return false;
    }
    phase = ClipPhase::playing;
    play_failed = false;
    start_grace = now + start_grace_ms;
    return true;
}

}  // namespace qvsoundplay

#pragma once
// The Streaming PC's check family as a test peer: check.prepare, check.start,
// check.sample and check.cancel for Stream Test and Music check.
//
// Stream Test samples carry an OBS reading (a fixed scene with this
// system's source; rendering counts as measured from 20 s after the start)
// and a transport reading measured from the SRT stream the media stand-in
// receives (its live state file, peer/media/live_state.h): whether the
// frame counter moves, each sound track's level, and the continuity gaps
// since the start. Music check samples answer the scripted reading of their
// step. Knobs give any message a fixed code or no answer at all.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qvpeer {

struct CheckKnobs {
    std::map<std::string, int> code;    // type -> the code every answer of it carries
    std::set<std::string> silent;       // types answered with nothing
    std::string live_file;              // the media stand-in's live state ("" none)
    std::uint64_t render_after_ms = 20000;
    // The "music" readings of steps 0 to 4.
    std::string music[5];
};

// The defaults: the Music check's scripted readings.
CheckKnobs default_check_knobs();

// What the transport reading says of a live state text at now_ms, counting
// gaps from `gaps_at_start` over the time since `started_ms`.
std::string transport_json(const std::string& live, std::uint64_t now_ms, std::uint64_t started_ms,
                           std::uint64_t gaps_at_start);

class CheckResponder {
public:
    explicit CheckResponder(CheckKnobs knobs, std::function<std::uint64_t()> now_ms = {});
    // One check.* request; nothing when it is to stay unanswered.
    std::optional<std::string> answer(const std::string& request);

private:
    std::string read_live() const;
    std::string stream_sample();

    std::mutex mu_;
    CheckKnobs knobs_;
    std::function<std::uint64_t()> now_ms_;
    std::uint64_t context_ = 0, feed_ = 0;
    std::uint32_t id_ = 0;       // the running check, 0 none
    std::string kind_;
    std::uint64_t started_ms_ = 0;
    std::uint64_t gaps_at_start_ = 0;
    std::uint64_t prepared_ = 0;
};

}  // namespace qvpeer

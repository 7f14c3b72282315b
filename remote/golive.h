#pragma once
// Go Live and End stream: POST /api/golive and /api/endlive ask OBS on the
// Streaming PC to start or stop streaming, on a one-shot session. A Go Live
// that carries the page's intent (stop generation, tray run, spawn) is
// dropped when a Stop or another tray run overtook it.
#include <cstdint>
#include <functional>
#include <string>

#include "common/process/liveness_state.h"

namespace qvremote {

// The tray's sender-control state, read in one holding of the tray main lock.
struct GoLiveState {
    std::uint64_t stop_count = 0;   // Stops in this tray run
    std::uint64_t spawn = 0;        // sender starts
    std::uint64_t spawn_epoch = 0;  // stop_count at the last start
    std::string tray_run;
    qv::Liveness liveness = qv::Liveness::gone;
    std::string inst;  // the current sender's status instance id
};
using GoLiveStateFn = std::function<GoLiveState()>;
// One request on a fresh session: (request, reply out, error out).
using AskFn = std::function<bool(const std::string& request, std::string& reply, std::string& error)>;

// The reply body; status arrives as 200.
std::string golive_api(bool go, const std::string& body, int& status, const GoLiveStateFn& state, const AskFn& ask);

// ask_streaming_pc without a builder or an expected pairing.
bool ask_plain(const std::string& request, std::string& reply, std::string& error);

}  // namespace qvremote

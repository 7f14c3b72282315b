#pragma once
// The Streaming PC's usage-data side in the stand-in: the sharing epoch its
// status answers carry, its random installation ID, and the telemetry.*
// requests (open the sharing setting, show the ID, forget everything).
// The ID and forget requests are answered only to a Gaming PC on the home
// network (a private IPv4 address, or this machine).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "peer/peer.h"

namespace qvpeer {

struct TelemetryKnobs {
    std::string refuse;         // answer id and forget with ok 0 and this why ("" = answer)
    bool storage_fails = false; // forget clears the records but keeps the ID file ("storage")
    std::string raw_id;         // the id member as sent, unchecked ("" = the real ID)
};

class TelemetryResponder {
public:
    explicit TelemetryResponder(std::string id = "0123456789abcdef0123456789abcdef", std::int64_t epoch = 0);

    void set_knobs(TelemetryKnobs knobs);
    void set_epoch(std::int64_t epoch);
    std::int64_t epoch() const;
    std::string id() const;
    int settings_opened() const;

    // The answer to one telemetry.* request; nullopt for other types.
    std::optional<std::string> answer(const std::string& request, std::uint32_t peer_addr);
    // A status answer with "telemetry_epoch" added when sharing is on and it has none.
    std::string with_epoch(std::string status_answer) const;
    // Serves telemetry.* on the peer; each request is told to log first.
    void install(Peer& peer, std::function<void(const std::string&)> log = {});

private:
    mutable std::mutex mu_;
    std::string id_;
    std::int64_t epoch_;
    TelemetryKnobs knobs_;
    int settings_opened_ = 0;
};

}  // namespace qvpeer

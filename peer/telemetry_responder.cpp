/*
 * Answers the telemetry requests that a Peer passes on by prefix, and keeps the id and epoch they
 * concern. install() connects it to the peer, and answer() then runs on the peer's connection
 * threads, so the state is guarded by mu_. Forgetting clears id and epoch together, after which
 * with_epoch() leaves status answers as they are.
 */
#include "peer/telemetry_responder.h"

#include "common/json/json_fields.h"
#include "common/json/json_quote.h"

namespace qvpeer {
namespace {

bool home_network(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 24) == 127;
}

}  // namespace

TelemetryResponder::TelemetryResponder(std::string id, std::int64_t epoch) : id_(std::move(id)), epoch_(epoch) {}

void TelemetryResponder::set_knobs(TelemetryKnobs knobs) {
    std::lock_guard<std::mutex> lock(mu_);
    knobs_ = std::move(knobs);
}

void TelemetryResponder::set_epoch(std::int64_t epoch) {
    std::lock_guard<std::mutex> lock(mu_);
    epoch_ = epoch;
}

std::int64_t TelemetryResponder::epoch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return epoch_;
}

std::string TelemetryResponder::id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
}

int TelemetryResponder::settings_opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return settings_opened_;
}

std::optional<std::string> TelemetryResponder::answer(const std::string& request, std::uint32_t peer_addr) {
    const std::string type = qv::json_field_str(request, "t");
    std::lock_guard<std::mutex> lock(mu_);
    // Handled before the network check, so settings open from any address.
    if (type == "telemetry.settings") {
        ++settings_opened_;
        return std::string("{\"t\":\"telemetry.settings\",\"ok\":1}");
    }
    // No value means the peer sends no answer to other types under the prefix.
    if (type != "telemetry.id" && type != "telemetry.forget") return std::nullopt;
    const std::string reply_type = type == "telemetry.id" ? "telemetry.id" : "telemetry.forgot";
    // The network check takes precedence over a refusal set by knob.
    const std::string why = !home_network(peer_addr) ? "lan_only" : knobs_.refuse;
    if (!why.empty())
        return "{\"t\":\"" + reply_type + "\",\"ok\":0,\"why\":" + qv::json_quote(why) + "}";
    if (type == "telemetry.id") {
        // raw_id changes only what is shown; a later forget still reports the stored id.
        const std::string shown = knobs_.raw_id.empty() ? id_ : knobs_.raw_id;
        return "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":" + qv::json_quote(shown) + "}";
    }
    const std::string old = id_;
    // Returns before anything is cleared, so id and epoch survive a storage failure.
    if (knobs_.storage_fails)
        return "{\"t\":\"telemetry.forgot\",\"ok\":0,\"why\":\"storage\",\"old_id\":" + qv::json_quote(old) + "}";
    id_.clear();
    epoch_ = 0;
    return "{\"t\":\"telemetry.forgot\",\"ok\":1,\"old_id\":" + qv::json_quote(old) + "}";
}

std::string TelemetryResponder::with_epoch(std::string status_answer) const {
    // Read through epoch(), which takes and releases mu_ itself; holding the lock here would
    // deadlock.
    const std::int64_t e = epoch();
    if (e <= 0 || status_answer.find("\"telemetry_epoch\"") != std::string::npos) return status_answer;
    const std::size_t close = status_answer.rfind('}');
    if (close == std::string::npos) return status_answer;
    // Goes in before the last brace, so {"a":1} with epoch 5 becomes {"a":1,"telemetry_epoch":5}.
    // The leading comma requires that the object already has a field.
    status_answer.insert(close, ",\"telemetry_epoch\":" + std::to_string(e));
    return status_answer;
}

void TelemetryResponder::install(Peer& peer, std::function<void(const std::string&)> log) {
    // The handler keeps a bare pointer to this responder, which must therefore outlive the peer's
    // use of it.
    peer.set_prefix_handler("telemetry.", [this, log](const std::string& request, const RequestContext& ctx) {
        if (log) log(request);
        return answer(request, ctx.peer_addr);
    });
}

}  // namespace qvpeer

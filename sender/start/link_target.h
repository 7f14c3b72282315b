#pragma once
// Where the stream goes and with which settings: the pairing-mode inputs, the
// route to a Streaming PC on a carrier-grade NAT address, the SRT URL, the
// A/V offset, the calibration run and the picture size rule. Pure functions;
// run() does the printing and the I/O around them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sender/start/settings.h"

namespace qvsend {

inline constexpr int default_control_port = 47821;

// --pair: the code is the value's digits; it needs exactly 6 and a --rx.
bool pair_usage_ok(const std::string& code, const std::string& rx);
inline constexpr const char* pair_usage_text = "usage: qv_sender --pair 123456 --rx LIVE-PC-NAME-OR-IP\n";

// --rx split at its last ':' into host and the number after it (read as it
// reads, no range check); without ':' the port is 47821.
void split_rx(const std::string& rx, std::string& host, int& port);

// Exactly four dotted numbers and nothing after them, the first 100 and the
// second 64..127 (100.64.0.0/10).
bool is_cgnat_host(const std::string& host);

// One try of the round trip: the connect time in ms, or nothing when it failed.
using ProbeTry = std::function<std::optional<double>()>;
// Three tries, the sleep before the second and the third; the smallest time
// that answered, or nothing.
std::optional<double> probe_round_trip(const ProbeTry& attempt, const std::function<void(int)>& sleep_ms);

struct RouteOutcome {
    bool remote = false;
    std::string line;  // for standard output
};
// Applies the round-trip result to bitrate and latency for a probed host.
RouteOutcome route_decision(std::optional<double> best_ms, SenderSettings& s);

// The output URL for the paired Streaming PC; the passphrase is never in it.
std::string build_srt_url(const std::string& host, int media_port, int latency_ms);

// The calibration run's settings (when --calibrate-av asked for one).
void apply_calibration(SenderSettings& s, const std::filesystem::path& data_folder);

struct AvOffset {
    double seconds = 0.038;
    std::string label = "default";
    std::string suffix;
    std::string line() const;  // the "A/V: ..." line
};
// file_text: the contents of av-offset.txt, or nothing when it is missing or
// unreadable.
AvOffset decide_av_offset(SenderSettings& s, const std::optional<std::string>& file_text);

// The usage line when no output or no source was named.
bool usage_ok(const SenderSettings& s);
inline constexpr const char* usage_text =
    "usage: qv_sender (--display [--monitor N] | --window TITLE | --exe NAME | --test-window | --synthetic) --url "
    "rist://host:port|srt://host:port ...\n";

// The 2560x1440 rule: a target that is not local gets 1920x1080; a local one
// at 60 fps gets the 1440p encoder flag and 20000 kbit/s unless --kbps.
void picture_size_rule(SenderSettings& s, bool remote_route);

// The bitrate in bit/s, in 64 bits (a saturated --kbps times 1000 does not fit 32).
inline std::int64_t bitrate_bps(const SenderSettings& s) { return static_cast<std::int64_t>(s.kbps) * 1000; }

}  // namespace qvsend

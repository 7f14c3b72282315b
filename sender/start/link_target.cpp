#include "sender/start/link_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qvsend {

bool pair_usage_ok(const std::string& code, const std::string& rx) { return code.size() == 6 && !rx.empty(); }

void split_rx(const std::string& rx, std::string& host, int& port) {
    const std::size_t colon = rx.rfind(':');
    if (colon == std::string::npos) {
        host = rx;
        port = default_control_port;
        return;
    }
    host = rx.substr(0, colon);
    port = std::atoi(rx.c_str() + colon + 1);
}

bool is_cgnat_host(const std::string& host) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char extra = 0;
    if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &extra) != 4) return false;
    return a == 100 && b >= 64 && b <= 127;
}

std::optional<double> probe_round_trip(const ProbeTry& attempt, const std::function<void(int)>& sleep_ms) {
    std::optional<double> best;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) sleep_ms(60);
        const std::optional<double> t = attempt();
        if (t && (!best || *t < *best)) best = t;
    }
    return best;
}

RouteOutcome route_decision(std::optional<double> best_ms, SenderSettings& s) {
    char buf[256];
    if (best_ms && *best_ms >= 0.0 && *best_ms <= 15.0) {
        std::snprintf(buf, sizeof buf,
                      "Streaming PC over Tailscale on this network (control round trip %.1f ms): LAN defaults, video "
                      "%d kbps, SRT latency %d ms\n",
                      *best_ms, s.kbps, s.latency_ms);
        return {false, buf};
    }
    if (!s.latency_given) s.latency_ms = 1000;
    if (!s.synthetic && !s.card) {
        if (!s.kbps_given) s.kbps = 3500;
        s.kbps = std::clamp(s.kbps, 100, 4000);
    }
    std::string rtt = "no answer";
    if (best_ms) rtt = std::to_string(static_cast<long long>(*best_ms + 0.5)) + " ms";
    std::snprintf(buf, sizeof buf,
                  "Streaming PC over Tailscale: video %d kbps, SRT latency %d ms (remote defaults; control round trip "
                  "%s)\n",
                  s.kbps, s.latency_ms, rtt.c_str());
    return {true, buf};
}

std::string build_srt_url(const std::string& host, int media_port, int latency_ms) {
    return "srt://" + host + ":" + std::to_string(media_port) +
           "?mode=caller&latency=" + std::to_string(static_cast<long long>(latency_ms) * 1000) +
           "&pkt_size=1316&connect_timeout=3000&peer_idle_timeout=3000000&pbkeylen=16&enforced_encryption=1";
}

void apply_calibration(SenderSettings& s, const std::filesystem::path& data_folder) {
    if (s.calibrate_s <= 0) return;
    s.av_pattern = true;
    s.test_window = true;
    s.seconds = s.calibrate_s;
    s.av_offset_ms = 0.0;
    s.av_offset_given = true;
    s.auto_level = false;
    s.to_rx = false;
    s.width = 640;
    s.height = 360;
    s.kbps = 2000;
    s.beep_wasapi = true;
    s.cap_rate = cap_every;
    s.url = (data_folder / "av-calibrate.ts").string();
}

std::string AvOffset::line() const {
    char buf[256];
    std::snprintf(buf, sizeof buf, "A/V: captured sound moved %.0f ms earlier (%s%s)\n", seconds * 1000.0,
                  label.c_str(), suffix.c_str());
    return buf;
}

AvOffset decide_av_offset(SenderSettings& s, const std::optional<std::string>& file_text) {
    AvOffset o;
    if (!s.av_offset_given) {
        double v = 0.0;
        // The positive form of the range test also turns NaN away.
        if (file_text && std::sscanf(file_text->c_str(), "%lf", &v) == 1 && v >= -200.0 && v <= 300.0) {
            o.seconds = v / 1000.0;
            o.label = "this PC's calibration";
        }
    } else {
        o.seconds = std::clamp(s.av_offset_ms, -200.0, 300.0) / 1000.0;
        o.label = s.calibrate_s > 0 ? "off while calibrating" : "--av-offset-ms";
        if (s.calibrate_s > 0) o.seconds = 0.0;
    }
    if (s.av_pattern && s.test_window) s.auto_level = false;
    const bool window_capture = !s.display && !s.synthetic && !s.card;
    if (s.cap_rate == cap_lazy && window_capture && s.calibrate_s <= 0 && !s.av_offset_given) {
        o.seconds -= 0.88 / static_cast<double>(s.fps < 2 ? 1 : s.fps);
        o.suffix = ", minus one frame for lazy capture";
    }
    return o;
}

bool usage_ok(const SenderSettings& s) {
    const bool source = !s.window.empty() || !s.exe.empty() || s.test_window || s.synthetic || s.display || s.card;
    return !s.url.empty() && source;
}

void picture_size_rule(SenderSettings& s, bool remote_route) {
    if (!(s.width == 2560 && s.height == 1440)) return;
    const bool local = s.to_rx ? !remote_route : s.url.find("://") == std::string::npos;
    if (!local) {
        s.height = 1080;
        s.width = (2560 * 1080 / 1440) & ~1;
        return;
    }
    if (s.fps == 60) {
        s.hd1440 = true;
        if (!s.kbps_given) s.kbps = 20000;
    }
}

}  // namespace qvsend

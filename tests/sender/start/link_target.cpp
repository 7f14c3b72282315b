// Where the stream goes: the route decision, the SRT URL, the A/V offset and
// the picture size rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sender/start/link_target.h"

namespace {

using qvsend::SenderSettings;

// Tests the decisions made before streaming starts: route, SRT address, sound offset and picture
// size. Most tests walk a table in which each row fills a fresh SenderSettings, calls one function
// and compares the result. Several functions change the settings in place, so the checks read the
// same object afterwards. The "given" flags must be set along with their values, because a value
// the user chose is treated differently from a default. No network is needed, as round trips are
// passed in or come from a callable.
TEST(LinkTarget, SrtUrlIsByteExact) {
    // Latency goes in as milliseconds and into the URL as microseconds: 180 becomes 180000, and
    // 4000 below becomes 4000000.
    EXPECT_EQ(qvsend::build_srt_url("192.168.1.20", 9010, 180),
              "srt://192.168.1.20:9010?mode=caller&latency=180000&pkt_size=1316&connect_timeout=3000&peer_idle_"
              "timeout=3000000&pbkeylen=16&enforced_encryption=1");
    EXPECT_NE(qvsend::build_srt_url("10.0.0.1", 1, 4000).find("latency=4000000&"), std::string::npos);
}

TEST(LinkTarget, CarrierGradeNatClass) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"100.64.0.1", true},   {"100.127.255.255", true}, {"100.100.1.2", true},
        {"100.63.0.1", false},  {"100.128.0.1", false},    {"192.168.1.20", false},
        {"100.100.1.2 ", false}, {"100.100.1", false},     {"studio-pc", false},
        {"1000.64.0.1", false}, {"100.64.0.1x", false},   {"", false},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(qvsend::is_cgnat_host(host), want) << host;
}

TEST(LinkTarget, ProbeKeepsTheSmallestTimeAndSleepsBetweenTries) {
    std::vector<std::optional<double>> answers = {12.0, std::nullopt, 7.5};
    std::size_t next = 0;
    std::vector<int> sleeps;
    // Three tries are made. The unanswered one is skipped, the smaller of 12.0 and 7.5 wins, and
    // the 60 ms pause falls between tries, so there are two pauses and none after the last.
    const auto best = qvsend::probe_round_trip([&] { return answers[next++]; }, [&](int ms) { sleeps.push_back(ms); });
    EXPECT_EQ(best, 7.5);
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(sleeps, (std::vector<int>{60, 60}));
    // The lambda captures next by reference, so it must go back to 0 or the second probe would
    // read past the three answers.
    next = 0;
    answers = {std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(qvsend::probe_round_trip([&] { return answers[next++]; }, [](int) {}).has_value());
}

struct RouteRow {
    std::optional<double> rtt;
    int kbps;         // -1: not given
    int latency;      // -1: not given
    bool synthetic;
    bool remote;
    int want_kbps;
    int want_latency;
    std::string line;
};

TEST(LinkTarget, RouteDecisionTable) {
    const std::string lan9 =
        "Streaming PC over Tailscale on this network (control round trip 9.0 ms): LAN defaults, video 10000 kbps, "
        "SRT latency 180 ms\n";
    // 15.0 ms still counts as this network and 15.6 does not; no answer counts as remote. A remote
    // route sets 3500 kbps and 1000 ms, but a given bitrate is held between limits instead, 9000
    // becoming 4000 and 50 becoming 100, and a given latency stays. The synthetic row keeps its
    // 9000.
    const std::vector<RouteRow> rows = {
        {9.0, -1, -1, false, false, 10000, 180, lan9},
        {15.0, -1, -1, false, false, 10000, 180, ""},
        {std::nullopt, -1, -1, false, true, 3500, 1000,
         "Streaming PC over Tailscale: video 3500 kbps, SRT latency 1000 ms (remote defaults; control round trip no "
         "answer)\n"},
        {20.4, -1, -1, false, true, 3500, 1000,
         "Streaming PC over Tailscale: video 3500 kbps, SRT latency 1000 ms (remote defaults; control round trip 20 "
         "ms)\n"},
        {15.6, 9000, 300, false, true, 4000, 300,
         "Streaming PC over Tailscale: video 4000 kbps, SRT latency 300 ms (remote defaults; control round trip 16 "
         "ms)\n"},
        {std::nullopt, 50, -1, false, true, 100, 1000, ""},
        {std::nullopt, 9000, -1, true, true, 9000, 1000, ""},
    };
    for (const RouteRow& r : rows) {
        SenderSettings s;
        // -1 leaves both the default and its flag alone, so the row behaves as if the option had
        // not been used.
        if (r.kbps >= 0) { s.kbps = r.kbps; s.kbps_given = true; }
        if (r.latency >= 0) { s.latency_ms = r.latency; s.latency_given = true; }
        s.synthetic = r.synthetic;
        const auto out = qvsend::route_decision(r.rtt, s);
        EXPECT_EQ(out.remote, r.remote);
        EXPECT_EQ(s.kbps, r.want_kbps);
        EXPECT_EQ(s.latency_ms, r.want_latency);
        // Rows without a line check the numbers and leave the wording open.
        if (!r.line.empty()) { EXPECT_EQ(out.line, r.line); }
    }
}

TEST(LinkTarget, PairInputs) {
    // The code must be exactly six characters long, as five and seven both fail, and the host must
    // not be empty.
    EXPECT_TRUE(qvsend::pair_usage_ok("123456", "h"));
    EXPECT_FALSE(qvsend::pair_usage_ok("12345", "h"));
    EXPECT_FALSE(qvsend::pair_usage_ok("1234567", "h"));
    EXPECT_FALSE(qvsend::pair_usage_ok("123456", ""));
    std::string host;
    int port = 0;
    qvsend::split_rx("studio:5000", host, port);
    EXPECT_EQ(host, "studio"); EXPECT_EQ(port, 5000);
    // port still holds 5000 from the call before, so 47821 shows that the default is written when
    // no port is named.
    qvsend::split_rx("10.0.0.5", host, port);
    EXPECT_EQ(host, "10.0.0.5"); EXPECT_EQ(port, 47821);
    // The split is at the last colon, so "a:b" stays whole, and reading the port stops at the
    // first character that is not a digit.
    qvsend::split_rx("a:b:70000x", host, port);
    EXPECT_EQ(host, "a:b"); EXPECT_EQ(port, 70000);
}

struct AvRow {
    std::optional<std::string> file;
    bool display;
    double given_ms;  // NaN: not given
    int calibrate;
    long want_ms;
    std::string line;
};

TEST(LinkTarget, AvOffsetTable) {
    const double none = std::nan("");
    // Without display capture one frame, 15 ms here, comes off: 120 gives 105 and 38 gives 23.
    // File text that is out of range or not a number falls back to 38, while -200 is accepted. A
    // given offset beats the file and loses no frame, so 300 stays 300.
    const std::vector<AvRow> rows = {
        {std::nullopt, true, none, 0, 38, "A/V: captured sound moved 38 ms earlier (default)\n"},
        {"120\n", true, none, 0, 120, "A/V: captured sound moved 120 ms earlier (this PC's calibration)\n"},
        {"120", false, none, 0, 105,
         "A/V: captured sound moved 105 ms earlier (this PC's calibration, minus one frame for lazy capture)\n"},
        {std::nullopt, false, none, 0, 23, "A/V: captured sound moved 23 ms earlier (default, minus one frame for lazy capture)\n"},
        {"350", true, none, 0, 38, ""},
        {"abc", true, none, 0, 38, ""},
        {"nan", true, none, 0, 38, ""},
        {"-200", true, none, 0, -200, ""},
        {"120", false, 300.0, 0, 300, "A/V: captured sound moved 300 ms earlier (--av-offset-ms)\n"},
        {"120", false, 0.0, 20, 0, "A/V: captured sound moved 0 ms earlier (off while calibrating)\n"},
    };
    for (const AvRow& r : rows) {
        SenderSettings s;
        s.display = r.display;
        if (!r.display) s.window = u"Game";
        // NaN marks "not given" because 0.0 is a real choice, used in the last row. It needs
        // isnan, since NaN is unequal even to itself.
        if (!std::isnan(r.given_ms)) { s.av_offset_ms = r.given_ms; s.av_offset_given = true; }
        s.calibrate_s = r.calibrate;
        const auto o = qvsend::decide_av_offset(s, r.file);
        // The offset comes back in seconds; rounding absorbs the floating-point error of the
        // conversion to milliseconds.
        EXPECT_EQ(std::lround(o.seconds * 1000.0), r.want_ms) << r.file.value_or("-");
        if (!r.line.empty()) { EXPECT_EQ(o.line(), r.line); }
    }
}

TEST(LinkTarget, CalibrationRunSettings) {
    SenderSettings s;
    s.calibrate_s = 8;
    // Set to the opposite of what calibration needs, so the test shows that the run overrides the
    // user's target.
    s.to_rx = true;
    s.window = u"Game";
    qvsend::apply_calibration(s, "/data");
    EXPECT_TRUE(s.av_pattern && s.test_window && !s.auto_level && !s.to_rx && s.beep_wasapi);
    EXPECT_EQ(s.seconds, 8.0);
    EXPECT_EQ(s.width, 640); EXPECT_EQ(s.height, 360); EXPECT_EQ(s.kbps, 2000);
    EXPECT_EQ(s.cap_rate, qvsend::cap_every);
    EXPECT_EQ(s.url, "/data/av-calibrate.ts");
}

struct SizeRow {
    int w, h, fps;
    bool to_rx, remote;
    std::string url;
    bool kbps_given;
    int want_w, want_h, want_kbps;
    bool hd1440;
};

TEST(LinkTarget, PictureSizeRule) {
    // Full 1440p treatment needs 60 fps and a route that is not remote. At 30 fps the size stays
    // but hd1440 is off. An srt URL is cut to 1920x1080 even with remote false, while a file keeps
    // 2560x1440. The bitrate rises to 20000 only when none was given.
    const std::vector<SizeRow> rows = {
        {2560, 1440, 60, true, false, "", false, 2560, 1440, 20000, true},
        {2560, 1440, 60, true, false, "", true, 2560, 1440, 7000, true},
        {2560, 1440, 30, true, false, "", false, 2560, 1440, 7000, false},
        {2560, 1440, 60, true, true, "", false, 1920, 1080, 7000, false},
        {2560, 1440, 60, false, false, "srt://1.2.3.4:9", false, 1920, 1080, 7000, false},
        {2560, 1440, 60, false, false, "out.ts", false, 2560, 1440, 20000, true},
        {1920, 1080, 60, true, true, "", false, 1920, 1080, 7000, false},
    };
    for (const SizeRow& r : rows) {
        SenderSettings s;
        s.width = r.w; s.height = r.h; s.fps = r.fps; s.to_rx = r.to_rx; s.url = r.url;
        s.kbps = 7000; s.kbps_given = r.kbps_given;
        qvsend::picture_size_rule(s, r.remote);
        EXPECT_EQ(s.width, r.want_w); EXPECT_EQ(s.height, r.want_h);
        EXPECT_EQ(s.kbps, r.want_kbps); EXPECT_EQ(s.hd1440, r.hd1440);
    }
}

TEST(LinkTarget, UsageNeedsAnOutputAndASource) {
    SenderSettings s;
    s.window = u"Game";
    EXPECT_FALSE(qvsend::usage_ok(s));
    s.url = "out.ts";
    EXPECT_TRUE(qvsend::usage_ok(s));
    SenderSettings h;
    h.url = "out.ts";
    h.hwnd = 5;
    h.window_class = u"C";
    // There is an output, but naming the window by both hwnd and window_class is refused.
    EXPECT_FALSE(qvsend::usage_ok(h));
    // The largest int in kbps times 1000 does not fit in 32 bits, so the multiplication must be
    // done in 64.
    EXPECT_EQ(qvsend::bitrate_bps([] { SenderSettings k; k.kbps = 2147483647; return k; }()), 2147483647000LL);
}

}  // namespace

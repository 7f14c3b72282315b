// The sender as a child process writing to a file: the synthetic picture and
// tone in H.264 and HEVC, the Be-right-back slate and silence of a lost
// target, a held-up loop skipping to the present, the files a run leaves,
// and the start-up's refusals.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/gpu/device.h"
#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;

const std::vector<std::string> small = {"--w", "320", "--h", "180", "--fps", "30", "--kbps", "800"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The number after the first `key` in `text`, -1 when absent.
double number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size());
}

long frames_of(const std::string& probe, const std::string& codec) {
    const auto at = probe.find(codec + ",320,180,");
    if (at == std::string::npos) return -1;
    return std::atol(probe.c_str() + at + codec.size() + 9);
}

TEST(SenderFile, SyntheticPictureAndToneInBothCodecs) {
    for (const std::string codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        SenderWorld world;
        const auto ts = world.root() / "out.ts";
        std::string out;
        ASSERT_EQ(world.run_sender(with({"--synthetic", "--url", ts.string(), "--codec", codec, "--seconds", "3"}, small),
                                   out),
                  0)
            << out;
        EXPECT_NE(out.find("synthetic source 320x180 (no window; for encode profiling and BRB tests)\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("sending " + codec + " 320x180@30 800 kbps (" + codec + "_nvenc) + AAC to " + ts.string() +
                           "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("s out "), std::string::npos) << out;
        EXPECT_NE(out.find("audio 440 Hz test tone (synthetic), ring 0"), std::string::npos);
        EXPECT_NE(out.find("summary: "), std::string::npos);
        EXPECT_NE(out.find("qv_sender: stopped\n"), std::string::npos);

        const std::string probe = qvtest::probe_streams(ts);
        const long frames = frames_of(probe, codec);
        // 3 s at 30 fps: never more; under load late turns are skipped, not
        // caught up, so how many fewer depends on the machine. The pictures
        // still span the run.
        EXPECT_GT(frames, 0) << probe;
        EXPECT_LE(frames, 91) << probe;
        EXPECT_NE(probe.find("aac,"), std::string::npos) << probe;
        const auto pictures = qvtest::frame_lumas(ts);
        ASSERT_FALSE(pictures.empty());
        EXPECT_GE(pictures.back().at - pictures.front().at, 2.0) << probe;
        double hz = 0, db = 0;
        ASSERT_TRUE(qvtest::sound_of(ts, 1.0, 2.0, hz, db));
        EXPECT_NEAR(hz, 440, 5);
        EXPECT_NEAR(db, -23.0, 1.0);   // a sine of amplitude 0.1

        // What the run left: the status file, the cast lines and the clean-exit marker.
        const std::string status = world.read("sender-status.json");
        EXPECT_EQ(status.rfind("{", 0), 0u) << status;
        const std::string play = world.read("dropcheck-play.log");
        EXPECT_NE(play.find(" start: 320x180 at 30 fps\n"), std::string::npos) << play;
        EXPECT_NE(play.find(" end: "), std::string::npos) << play;
        // The writer's frame gap and the capture gap reach the minute and end lines:
        // a picture every 33 ms or so, never 0.
        EXPECT_GT(number_after(play, " gap_max_ms "), 20.0) << play;
        EXPECT_GT(number_after(play, " cap_gap_max_ms "), 20.0) << play;
        EXPECT_GT(number_after(play, "(longest "), 20.0) << play;
        EXPECT_TRUE(std::filesystem::exists(world.data() / "sender-stats.ring"));
        EXPECT_TRUE(std::filesystem::exists(world.data() / "clean-exit-sender"));
    }
}

TEST(SenderFile, LostTargetHoldsThenSendsTheSlateAndSilence) {
    SenderWorld world;
    const auto ts = world.root() / "brb.ts";
    std::string out;
    ASSERT_EQ(world.run_sender(with({"--synthetic", "--url", ts.string(), "--codec", "h264", "--lose", "1", "3",
                                     "--brb-after", "1", "--seconds", "5", "--synthetic-apps", "1"},
                                    small),
                               out),
              0)
        << out;
    const auto hold = out.find("target lost (test): holding the last picture for 1 s\n");
    const auto brb = out.find("target lost (test) for 1 s: sending the Be Right Back screen + silence\n");
    const auto back = out.find("target back after ");
    ASSERT_NE(hold, std::string::npos) << out;
    ASSERT_NE(brb, std::string::npos) << out;
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_LT(hold, brb);
    EXPECT_LT(brb, back);
    // Lost for 2 s of the loop's time; a busy machine notices the loss and
    // the return on its late turns. The slate came after 1 s, and the run
    // lasts 5 s from the start.
    EXPECT_NE(out.find(" s: Be Right Back screen off\n", back), std::string::npos) << out;
    const double lost_for = number_after(out.substr(back), "target back after ");
    EXPECT_GE(lost_for, 1.0) << out;
    EXPECT_LE(lost_for, 4.0) << out;
    // The tone track is metered before the slate silences it: every second's
    // line, Be-right-back or not, is followed by the tone's level.
    int apps_lines = 0, second_lines = 0;
    for (auto at = out.find("        apps:"); at != std::string::npos; at = out.find("        apps:", at + 1)) {
        ++apps_lines;
        EXPECT_EQ(out.substr(at, out.find('\n', at) - at), "        apps:  Tone 1 peak -20.0 mean -23.0") << out;
    }
    for (auto at = out.find("s out "); at != std::string::npos; at = out.find("s out ", at + 1)) ++second_lines;
    EXPECT_GT(apps_lines, 0) << out;
    EXPECT_EQ(apps_lines, second_lines) << out;

    // The sound: the tone, then silence while the slate is up, then the tone
    // again. Where the silence falls depends on when the loop noticed the
    // loss, so it is looked for in steps of 0.1 s; nominally it lasts 1 s.
    std::vector<double> levels;
    double hz = 0, db = 0;
    for (double t = 0.1; qvtest::sound_of(ts, t, t + 0.1, hz, db); t += 0.1) levels.push_back(db);
    std::size_t quiet_from = 0, quiet = 0;
    for (std::size_t i = 0, run = 0; i < levels.size(); ++i) {
        run = levels[i] < -60 ? run + 1 : 0;
        if (run > quiet) quiet = run, quiet_from = i + 1 - run;
    }
    ASSERT_GE(quiet, 3u) << "no silence of 0.3 s";
    const double quiet_at = 0.1 + 0.1 * static_cast<double>(quiet_from);
    const double quiet_end = quiet_at + 0.1 * static_cast<double>(quiet);
    EXPECT_GT(quiet_at, 1.5);   // not before the slate could be up
    ASSERT_TRUE(qvtest::sound_of(ts, 0.2, 0.8, hz, db));
    EXPECT_NEAR(hz, 440, 5);
    ASSERT_TRUE(qvtest::sound_of(ts, quiet_end + 0.2, quiet_end + 0.6, hz, db));
    EXPECT_NEAR(hz, 440, 5);

    // The picture: during Be-right-back the corner shows the slate's colour
    // (looked for from 2 s on, when the slate is up at the earliest); after
    // it the synthetic picture's blue-green background is back.
    int rgb[3] = {0, 0, 0};
    bool slate = false;
    for (double t = 2.0; t < 4.0 && !slate; t += 0.1) {
        ASSERT_TRUE(qvtest::pixel_at_time(ts, t, 320, 180, 4, 176, rgb));
        slate = std::abs(rgb[0] - 16) <= 8 && std::abs(rgb[1] - 20) <= 8 && std::abs(rgb[2] - 32) <= 8;
    }
    EXPECT_TRUE(slate) << "no slate-coloured picture";
    ASSERT_TRUE(qvtest::pixel_at_time(ts, 4.5, 320, 180, 4, 176, rgb));
    EXPECT_GT(rgb[2], 50);
}

TEST(SenderFile, StartUpRefusals) {
    struct Case {
        const char* name;
        std::uint32_t vendor;
        std::vector<std::string> args;
        int code;
        std::string line;
        std::string faults = {};
    };
    const std::vector<Case> cases = {
        {"no ffmpeg", qvplat::gpu::vendor_nvidia, {"--ffmpeg-dir", "/nowhere"}, 3,
         "Missing video parts \xE2\x80\x94 reinstall Quorvane (MISSING_FFMPEG). Looked for the video DLLs in:\n"},
        {"no vendor encoder", qvplat::gpu::vendor_microsoft, {"--codec", "h264"}, 6,
         "Hardware encoder open failed (h264_amf): Generic error in an external library (NO_ENCODER)"},
        {"unwritable output", qvplat::gpu::vendor_nvidia, {"--url", "/nowhere/at/all.ts"}, 6,
         "cannot open /nowhere/at/all.ts: No such file or directory\n"},
        {"no device", qvplat::gpu::vendor_nvidia, {}, 3, "no D3D11 device\n", "gpu.create_device"},
        {"no frame pool", qvplat::gpu::vendor_nvidia, {}, 5, "", "gpu.hwframes.init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = SenderWorld::default_machine();
        m.adapters.at(0).vendor = c.vendor;
        SenderWorld world(m);
        std::vector<std::string> args = {"--synthetic", "--seconds", "1"};
        if (std::find(c.args.begin(), c.args.end(), "--url") == c.args.end()) {
            args.push_back("--url");
            args.push_back((world.root() / "x.ts").string());
        }
        std::string out;
        EXPECT_EQ(world.run_sender(with(with(args, c.args), small), out, 60, {{"QV_FAULTS", c.faults}}), c.code) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("summary:"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(world.data() / "clean-exit-sender"));
    }
}

}  // namespace

TEST(SenderFile, UnwritableOutputEndsTheRunAsAFailure) {
    // No --seconds: only the failed write can end this run.
    SenderWorld world;
    std::string out;
    const int code = world.run_sender(with({"--synthetic", "--url", "/dev/full", "--codec", "h264"}, small), out, 30);
    EXPECT_EQ(code, 6) << out;
    const auto first = out.find("output failed: stopping\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("write: No space left on device\n"), std::string::npos) << out;
}

// A loop held up for a second (the whole process stopped) skips the frames
// it missed: the stream jumps ahead in time instead of sending a burst of
// catch-up frames with unbroken time stamps.
TEST(SenderFile, AHeldUpLoopSkipsToThePresent) {
    SenderWorld world;
    const auto ts = world.root() / "late.ts";
    auto s = world.sender(with({"--synthetic", "--url", ts.string(), "--codec", "h264", "--seconds", "4"}, small));
    ASSERT_TRUE(s->wait_for("s out ", 20)) << s->text();
    ASSERT_EQ(kill(static_cast<pid_t>(s->pid()), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(kill(static_cast<pid_t>(s->pid()), SIGCONT), 0);
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    EXPECT_GE(number_after(out, ", skipped "), 30) << out;
    const auto frames = qvtest::frame_lumas(ts);
    ASSERT_GT(frames.size(), 30u);
    double widest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) widest = std::max(widest, frames[i].at - frames[i - 1].at);
    EXPECT_GE(widest, 1.0) << "the missed second was sent late instead of skipped";
}

// A sync cue asked by the Streaming-PC stand-in reaches it inside the
// stream: the real sender marks the cue frames (dark grey, white once a
// second) and the main sound (the beep, silent between beeps), asks for the
// status faster and writes its levels four times a second while the cue
// window is open, and stops all of it once the stand-in reports live.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
using Clock = std::chrono::steady_clock;
namespace sim = qvplat::sim;

constexpr unsigned cue_number = 4242;

// Replaces the answer the stand-in reads; renamed into place so it never
// reads half a file.
void answer(const std::filesystem::path& script, const std::string& text) {
    const auto tmp = script.string() + ".new";
    std::ofstream(tmp, std::ios::binary) << text << "\n";
    std::filesystem::rename(tmp, script);
}

std::size_t status_requests(const std::string& control) {
    std::size_t n = 0;
    std::istringstream in(control);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("got ", 0) == 0 && line.find("\"t\":\"status\"") != std::string::npos) ++n;
    return n;
}

// Distinct "updated_ms" values of the sender status file seen over `seconds`.
std::size_t status_writes(const SenderWorld& world, double seconds) {
    std::set<long long> seen;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const std::string s = world.read("sender-status.json");
        const auto at = s.find("\"updated_ms\":");
        if (at != std::string::npos) seen.insert(std::atoll(s.c_str() + at + 13));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen.size();
}

// Waits until `n` new arrivals (rises of `count`) fell within `window`
// seconds of each other; gives up after `seconds`. A busy machine may slow
// the pace for a while, so the burst is waited for rather than counted over
// a fixed stretch.
template <class Count>
bool burst_seen(Count count, std::size_t n, double window, double seconds) {
    std::vector<Clock::time_point> arrivals;
    std::size_t last = count();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto now = Clock::now();
        for (const std::size_t c = count(); last < c; ++last) arrivals.push_back(now);
        std::size_t inside = 0;
        for (const auto& t : arrivals) inside += now - t <= std::chrono::duration<double>(window) ? 1 : 0;
        if (inside >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Marker {
    int pid = 0;
    unsigned number = 0;
    long long pts = 0;
};

std::vector<Marker> markers(const std::string& text) {
    std::vector<Marker> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Marker m;
        int conn = 0;
        if (std::sscanf(line.c_str(), "cue %d pid 0x%x number %u pts %lld", &conn, &m.pid, &m.number, &m.pts) == 4)
            out.push_back(m);
    }
    return out;
}

void cue_reaches_the_stand_in(const std::string& codec, int port) {
    SCOPED_TRACE(codec);
    SenderWorld world;
    const auto script = world.root() / "status.json";
    const std::string not_live = "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"";
    answer(script, not_live + "}");
    const std::string secret = world.pair("STREAMPC", port, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(port, secret);
    auto sender = world.sender({"--to-rx", "--synthetic", "--seconds", "20", "--codec", codec, "--w", "320", "--h",
                                "180", "--fps", "30", "--kbps", "800"});
    ASSERT_TRUE(media->wait_for("connected 1", 20)) << media->text() << sender->text();

    // Before the cue: a status request every 2 s, the status file once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::size_t slow_from = status_requests(world.control_text());
    const std::size_t slow_writes = status_writes(world, 2.5);
    const std::size_t slow = status_requests(world.control_text()) - slow_from;

    answer(script, not_live + ",\"cue\":" + std::to_string(cue_number) + "}");
    ASSERT_TRUE(media->wait_for("number " + std::to_string(cue_number), 8)) << media->text() << sender->text();
    // The pass that brought the cue was already timed 2 s on; the fast pace
    // starts after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // Four requests within 2.5 s (the slow pace takes 6 s for them), then
    // eight status writes within 2.5 s (the slow pace writes three).
    const bool fast = burst_seen([&] { return status_requests(world.control_text()); }, 4, 2.5, 20);
    std::set<long long> writes;
    const bool fast_writes = burst_seen(
        [&] {
            const std::string st = world.read("sender-status.json");
            const auto at = st.find("\"updated_ms\":");
            if (at != std::string::npos) writes.insert(std::atoll(st.c_str() + at + 13));
            return writes.size();
        },
        8, 2.5, 20);
    answer(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"yes\"}");

    ASSERT_EQ(sender->wait_exit(40), 0) << sender->text();
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text() << sender->text();
    const std::string seen = media->text() + qvtest::sender_trouble(sender->text());
    media->say("quit");

    EXPECT_LE(slow, 2u) << world.control_text();
    EXPECT_TRUE(fast) << world.control_text();
    EXPECT_LE(slow_writes, 4u);
    EXPECT_TRUE(fast_writes);

    std::vector<long long> video, sound;
    for (const Marker& m : markers(seen)) {
        EXPECT_EQ(m.number, cue_number) << seen;
        if (m.pid == 0x100) video.push_back(m.pts);
        else if (m.pid == 0x101) sound.push_back(m.pts);
        else ADD_FAILURE() << "marker on pid " << m.pid << "\n" << seen;
    }
    // The frames of the window are marked one after another (a late turn may
    // skip a few, and a starved loop's stalls skip the frames they name), and
    // the window ended before the run did.
    ASSERT_GE(video.size(), 60u) << seen;
    const long long span = (video.back() - video.front()) / 3000 + 1;
    const long long skipped = qvtest::skipped_in_stalls(sender->text());
    EXPECT_GE((static_cast<long long>(video.size()) + skipped) * 10, span * 9) << seen;
    long frames = -1;
    const auto summary = seen.find("summary 1 pid 0x0100 frames ");
    ASSERT_NE(summary, std::string::npos) << seen;
    std::sscanf(seen.c_str() + summary, "summary 1 pid 0x0100 frames %ld", &frames);
    EXPECT_LE(static_cast<long>(video.size()) + 90, frames) << seen;
    // Sound markers cover the same stretch; the sound is made at least 60 ms
    // behind real time, so its marked stretch starts and ends a little earlier.
    // A turn may run up to a quarter second behind its frame before the loop
    // skips ahead, while the sound keeps to real time: on such a turn the
    // frame marked first is older than the sound marked with it.
    constexpr long long behind_before_skip = (250 - 60) * 90;  // the loop's allowance less the sound's lag
    constexpr long long sound_frame_ticks = 1024 * 90000 / 48000;  // one AAC frame
    ASSERT_GE(sound.size(), 60u) << seen;
    for (const auto& [a, v] : {std::pair{sound.front(), video.front()}, std::pair{sound.back(), video.back()}}) {
        EXPECT_LE(a, v + behind_before_skip + sound_frame_ticks) << seen;
        EXPECT_GE(a, v - 27000) << seen;
    }

    // White pictures: one per second of the window, each alone between grey ones.
    long bright = -1, rises = -1;
    const auto at = seen.find("bright 1 pid 0x0100 ");
    ASSERT_NE(at, std::string::npos) << seen;
    std::sscanf(seen.c_str() + at, "bright 1 pid 0x0100 frames %ld rises %ld", &bright, &rises);
    EXPECT_GE(bright, static_cast<long>(video.size() / 30) - 1) << seen;
    EXPECT_LE(bright, static_cast<long>(span / 30 + 1)) << seen;
    EXPECT_EQ(rises, bright) << seen;

    // The beep replaced the test tone: short bursts with near-silence of
    // about 0.95 s between them.
    long dropouts = -1, longest = -1;
    const auto tones = seen.find("tones 1 pid 0x0101");
    ASSERT_NE(tones, std::string::npos) << seen;
    const auto d = seen.find("dropouts ", tones);
    ASSERT_NE(d, std::string::npos) << seen;
    std::sscanf(seen.c_str() + d, "dropouts %ld longest %ld", &dropouts, &longest);
    EXPECT_GE(dropouts, 2) << seen;
    EXPECT_GT(longest, 40000) << seen;
    EXPECT_LE(longest, 45600) << seen;
}

TEST(SenderCue, H264StreamCarriesTheCue) { cue_reaches_the_stand_in("h264", 9291); }

TEST(SenderCue, HevcStreamCarriesTheCue) { cue_reaches_the_stand_in("hevc", 9292); }

// The game plays 440 Hz and the microphone, mixed into the main track,
// 1100 Hz; a cue asked from the first answer on leaves only the beep there.
TEST(SenderCue, MicAndGameStayOutOfTheMainSoundDuringACue) {
    SenderWorld world;
    qvtest::use_mic_machine(world, qvtest::three_programs(), qvtest::sim_sine(1100, -18));
    const auto script = world.root() / "status.json";
    answer(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"cue\":9}");
    const std::string secret = world.pair("STREAMPC", 9293, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9293, secret);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--seconds", "5", "--codec", "h264", "--w", "640", "--h", "360", "--fps",
                                "30", "--kbps", "2000", "--no-auto-level", "--exe", "Game.exe", "--audio", "game",
                                "--mic", qvtest::kSimMicDevice, "--mic-into-main"},
                               out),
              0)
        << out;
    EXPECT_NE(out.find("mic: mixed into the main sound track"), std::string::npos) << out;
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text() << out;
    const std::string seen = media->text();
    media->say("quit");
    EXPECT_NE(seen.find("pid 0x0101 number 9 "), std::string::npos) << seen;
    const auto main = qvtest::tone_levels(seen, "pid 0x0101");
    ASSERT_EQ(main.count(1100), 1u) << seen;
    EXPECT_LT(main.at(1100), -50.0) << seen;
    EXPECT_LT(main.at(440), -50.0) << seen;
}

}  // namespace

// Two playback devices whose clocks run 300 ppm fast and 300 ppm slow, each
// sent as its own track for a minute: both tones arrive on their frequency,
// without a single dropout.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

// The game (440 Hz) on the speakers, the chat (880 Hz) on a headset; the music
// program is silent.
sim::Json drifting_machine() {
    sim::Machine m = qvtest::three_programs();
    qvtest::chat_on_headset(m);
    m.sessions.at(1).sound.kind = "silence";
    sim::Json doc = sim::to_json(m);
    doc["audio"]["render"][0]["clock"] = {{"drift_ppm", 300}, {"jitter_us", 300}};
    doc["audio"]["render"][1]["clock"] = {{"drift_ppm", -300}, {"jitter_us", 300}};
    return doc;
}

// Whether the sender's per-second lines ("  12s out  30 fps", the first and
// the last left out) show its loop held up for about a second: a second with
// fewer than 10 frames out, or two in a row with fewer than 40 together.
bool loop_held_up(const std::string& log) {
    std::vector<int> rates;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        int sec = 0, fps = 0;
        if (std::sscanf(line.c_str(), " %ds out %d fps", &sec, &fps) == 2) rates.push_back(fps);
    }
    for (std::size_t i = 1; i + 1 < rates.size(); ++i)
        if (rates[i] < 10 || (i + 2 < rates.size() && rates[i] + rates[i + 1] < 40)) return true;
    return false;
}

// The sender's lines as the judge reads them: a dry second and a late wake
// in it or the next one count; a delay spent taking or handing the packet
// over, or a late wake seconds away, does not.
TEST(SoundDrift, ADryMixIsPutDownToALateWakeOnlyWhenTheLinesSaySo) {
    const std::string second = "    12s out  30 fps\n", dry = "        underruns: Chat +1 (a sound capture ran dry)\n";
    auto late = [](const char* ms, const char* taking) {
        return std::string("        capture late: Chat ") + ms + " ms (taking it " + taking +
               " ms, handing it over 0.1 ms)\n";
    };
    const struct {
        std::string log;
        bool woke_late;
    } cases[] = {
        {second + dry + late("64", "0.5"), true},
        {second + dry + second + late("52", "0.1"), true},
        {second + dry + late("35", "0.1"), false},
        {second + dry + late("64", "30.0"), false},
        {second + late("64", "0.5"), false},
        {second + dry + second + second + late("64", "0.5"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(qvtest::ran_dry_as_a_capture_woke_late(c.log), c.woke_late) << c.log;
}

TEST(SoundDrift, DriftingDevicesKeepTheirTonesWithoutDropouts) {
#if defined(__SANITIZE_ADDRESS__)
    // A minute of sound measured to a hundredth of a hertz needs a sender
    // that keeps real time; the sanitizer build is several times too slow.
    GTEST_SKIP() << "real-time measurement: release build only";
#endif
    SenderWorld world(qvtest::three_programs());
    ASSERT_EQ(sim::write_machine_document(world.sim_folder(), drifting_machine()), qvplat::Err::ok);
    auto media = world.paired_media(9261, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    ASSERT_TRUE(media);
    auto s = world.sender({"--to-rx", "--display", "--show-whole-screen", "--audio", "system", "--audio-roles",
                           std::string("chat=") + qvtest::kSimHeadset, "--seconds", "62", "--codec", "h264", "--w",
                           "320", "--h", "180", "--fps", "30", "--kbps", "1000"});
    // The frequency is measured once the drift correction has settled.
    ASSERT_TRUE(s->wait_for("    10s out ", 30)) << s->text();
    media->say("mark");
    ASSERT_EQ(s->wait_exit(90), 0) << s->text();
    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0102 part 1", 20)) << media->text();
    const std::string text = media->text();
    // A sending loop held up for a second or more (a starved machine, or the
    // stand-in not reading) loses the sound of that second by design; what is
    // measured here needs a loop that kept its pace.
    if (loop_held_up(s->text())) GTEST_SKIP() << "the sending loop was held up:\n" << s->text();
    const std::string log = s->text();
    // How close the captures came to running dry, shown when the test passes too.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("capture late:") != std::string::npos) std::printf("%s\n", line.c_str());
    // A raised capture thread the machine left asleep past the mix's 60 ms
    // leaves silence in it by design, as a held-up loop does.
    if (qvtest::ran_dry_as_a_capture_woke_late(log))
        GTEST_SKIP() << "a raised capture thread woke too late for the mix (the machine did not run it in time):\n"
                     << qvtest::sender_trouble(log);
    // Otherwise a capture that fell behind is a fault; the sender names it,
    // and that is the cause to report rather than the dropout it makes.
    const auto dry = log.find("        underruns:");
    EXPECT_EQ(dry, std::string::npos) << "a sound capture ran dry (an underrun in the sender):\n"
                                      << qvtest::sender_trouble(log) << "\n" << log;
    struct Track {
        const char* pid;
        int hz;
    };
    for (const Track t : {Track{"0x0101", 440}, Track{"0x0102", 880}}) {
        SCOPED_TRACE(t.pid);
        const std::string pid = std::string("pid ") + t.pid;
        const auto settled = qvtest::peer_part(text, pid, 1);
        // 300 ppm would move the tone by 0.13 Hz (440) or 0.26 Hz (880).
        EXPECT_NEAR(settled.freq, t.hz, 0.01 * t.hz / 440) << text;
        EXPECT_NEAR(settled.db.at(t.hz), -12.0, 1.5) << text;
        // No gap from the first sound to the last.
        const std::string line = qvtest::peer_line(text, "tones 1 ", pid + " ");
        EXPECT_NE(line.find(" dropouts 0 "), std::string::npos) << line << "\n" << s->text();
    }
    media->say("quit");
}

}  // namespace

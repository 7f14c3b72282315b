// The sound check's player on the render stand-in: a clip plays once and
// lands byte for byte in the device's sink; deadlines, stops, failing and
// hanging devices end it the way the clip state expects.
#include "checks/clip_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/sim/control.h"

namespace {

using namespace qvsoundplay;
namespace sim = qvplat::sim;

// Signed, so a test can build a deadline just before the present with now_ms() - 1.
std::int64_t now_ms() { return static_cast<std::int64_t>(qvplat::tick_count_ms()); }

// The i / 4096 term shifts the pattern by one every 4096 bytes. Without it i * 7 repeats every 256
// bytes, and a block written twice or out of place could still compare equal. Byte 0 is 0, while
// byte 4096 is (28672 + 1) & 0xff = 1.
std::shared_ptr<Clip> numbered_clip() {
    auto c = std::make_shared<Clip>();
    for (std::size_t i = 0; i < Clip::bytes; ++i) c->pcm[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xff);
    return c;
}

// Polls every 5 ms and takes any state numbered from player_played up as final, so it leans on the
// order of the state values. On timeout it returns the last state seen, so the caller's EXPECT
// fails instead of the test hanging.
int wait_end(Player& p, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const int s = p.state();
        if (s >= player_played) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p.state();
}

class ClipPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { use_machine(true, 50.0); }
    void TearDown() override { qvplat::fault::clear_all(); }

    // Writes the whole machine document anew with one playback device or none. A test may call it
    // again to change the speed; an ASSERT failing in here leaves only this helper, not the test
    // body that called it.
    void use_machine(bool with_device, double speed) {
        sim::Json doc = sim::to_json(sim::basic_machine());
        doc["audio"]["render"] = sim::Json::array();
        if (with_device)
            doc["audio"]["render"].push_back({{"id", "spk"}, {"name", "Speakers"}, {"default", true},
                                              {"render_speed", speed}});
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
    }
    // The sink files the device left, in order of making.
    std::vector<std::string> sinks() {
        // Each render entry in the journal names its sink file, which is read whole and in binary
        // so that no byte is translated. A file that can't be opened gives an empty string, which
        // the size checks then catch.
        std::vector<std::string> out;
        for (const sim::Json& e : sim::journal_read())
            if (e.value("kind", "") == "render") {
                std::ifstream in(e.value("file", ""), std::ios::binary);
                out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return out;
    }

    sim::TempMachine machine_;
};

TEST_F(ClipPlayerTest, PlaysTheWholeClipOnceIntoTheDeviceSink) {
    WasapiPlayer player;
    EXPECT_EQ(player.state(), player_stopped);  // no job yet
    const auto clip = numbered_clip();
    ASSERT_TRUE(player.play(clip, now_ms() + 60000));
    EXPECT_EQ(wait_end(player), player_played);
    // stop() comes before the sink is read, because it waits for the render thread and so for the
    // closed file.
    player.stop();
    const auto s = sinks();
    ASSERT_EQ(s.size(), 1u);
    // The sink is a WAV file: a 44-byte header, then the samples.
    ASSERT_EQ(s[0].size(), 44 + Clip::bytes);
    EXPECT_EQ(s[0].substr(0, 4), "RIFF");
    EXPECT_EQ(std::memcmp(clip->pcm.data(), s[0].data() + 44, Clip::bytes), 0);
}

TEST_F(ClipPlayerTest, ADeadlineEndsPlayback) {
    WasapiPlayer player;
    // Already passed: no sound at all.
    ASSERT_TRUE(player.play(numbered_clip(), now_ms() - 1));
    // play() accepts the job even though its deadline has passed; the end shows only in the state,
    // and the sink holds the bare 44-byte header.
    EXPECT_EQ(wait_end(player), player_stopped);
    player.stop();
    ASSERT_EQ(sinks().size(), 1u);
    EXPECT_EQ(sinks()[0].size(), 44u);
    // Moved to now while it plays (in real time).
    use_machine(true, 1.0);
    ASSERT_TRUE(player.play(numbered_clip(), now_ms() + 60000));
    while (player.state() == player_not_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above makes sure the job has begun, so this cuts a running clip and not one still
    // starting.
    player.set_deadline(now_ms());
    EXPECT_EQ(wait_end(player), player_stopped);
    player.stop();
    const auto s = sinks();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_LT(s[0].size(), 44 + Clip::bytes);
}

TEST_F(ClipPlayerTest, StopDuringPlaybackWaitsForTheRenderThread) {
    use_machine(true, 1.0);
    WasapiPlayer player;
    ASSERT_TRUE(player.play(numbered_clip(), now_ms() + 60000));
    while (player.state() == player_not_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    player.stop();
    // The thread has ended: its sink is closed and in the journal.
    EXPECT_EQ(sinks().size(), 1u);
    EXPECT_EQ(player.state(), player_stopped);  // the job is gone
}

TEST_F(ClipPlayerTest, DeviceFailuresEndInFailed) {
    struct Case {
        const char* name;
        const char* fault;  // nullptr: no playback device at all
    };
    for (const Case c : {Case{"no device", nullptr}, Case{"start", "audio.render.start"},
                         Case{"buffer", "audio.render.buffer"}, Case{"com", "com.init.fail"}}) {
        SCOPED_TRACE(c.name);
        // The case without a fault name removes the device itself; the others keep the device and
        // make one step of using it fail.
        use_machine(c.fault != nullptr, 50.0);
        if (c.fault) qvplat::fault::set(c.fault);
        WasapiPlayer player;
        // play() returns true in each case: a device failure is reported through state(), not by
        // refusing the job.
        ASSERT_TRUE(player.play(numbered_clip(), now_ms() + 60000));
        EXPECT_EQ(wait_end(player), player_failed);
        qvplat::fault::clear_all();
    }
}

TEST_F(ClipPlayerTest, AHungDeviceIsLeftBehindAndBlocksTheNextPlayUntilItEnds) {
    qvplat::fault::set("audio.render.hang");
    WasapiPlayer player;
    ASSERT_TRUE(player.play(numbered_clip(), now_ms() + 60000));
    player.stop();  // returns at once: the thread is still inside the device
    // The thread left behind still counts as running, so a new job is refused until it has ended.
    EXPECT_FALSE(player.play(numbered_clip(), now_ms() + 60000));
    qvplat::fault::clear("audio.render.hang");
    bool played = false;
    // Clearing the fault frees the old thread at some later moment, so play() is retried for about
    // 10 s (2000 tries, 5 ms apart). The loop ends at the first accepted job, which must then play
    // to its end.
    for (int i = 0; i < 2000 && !played; ++i) {
        played = player.play(numbered_clip(), now_ms() + 60000);
        if (!played) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(played);
    EXPECT_EQ(wait_end(player), player_played);
}

}  // namespace

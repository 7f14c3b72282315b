// Capture attempts by kind on a fake sound service: status texts, keep-off
// values, device fallback, arbitration of the default device, loss and
// retries, and how packets are stamped into the source.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/sound_capture.h"
#include "platform/fault.h"
#include "tests/audio/support/fake_sound.h"

namespace {

using namespace qvaudio;
using qvplat::HResult;

// Capture attempts run against an in-memory backend, with no real device and no real time. A test
// sets the world's fields, runs one attempt or the whole retry thread, and then reads the status
// text, the result, the keep-off state and the claims. The fake capture feeds the world's packets
// and ends the attempt itself, either by setting the shared stop flag or by reporting a lost
// device. Across these tests an attempt returns 0 when it was stopped, 1 when it could not start
// and 2 when a running capture was lost.
struct FakeWorld;

// Replays packets; then either fails (a loss) or sets the set's stop flag.
class FakeCapture : public qvplat::SoundCapture {
public:
    FakeCapture(FakeWorld& w) : w_(w) {}
    // Never times out: each wake arms exactly one packet, which get_packet then uses up.
    bool wait(int) override { return ready_ = true; }
    HResult next_packet_size(std::uint32_t& frames) override;
    HResult get_packet(qvplat::SoundPacket& p) override;

private:
    // Held by reference, so the world must outlive the captures it hands out.
    FakeWorld& w_;
    // Belongs to the capture, not the world: a newly opened capture replays the packets from the
    // first one, and the during hook fires again.
    std::size_t at_ = 0;
    bool ready_ = false;  // one packet per wait, as a device gives them
};

struct FakeWorld {
    std::set<std::uint32_t> live;
    std::map<std::string, std::string> devices;  // id -> friendly name
    std::string default_id = "{d1}";
    // Fails just the query for the default id; opening a device by a known id still works.
    bool devices_fail = false;
    bool anticheat = false;
    double now = 100.0;
    int sleeps = 0;
    // High enough that tests which don't set it are never stopped by sleeping.
    int stop_after_sleeps = 1000000;
    std::vector<qvplat::SoundPacket> packets;
    bool lose_at_end = false;
    std::function<void()> during;  // called at the first packet
    std::vector<std::string> printed;
    std::atomic<bool> stop{false};
    // Process loopback opens in call order, failed ones included. Device loopback opens are not
    // recorded here.
    std::vector<std::pair<std::uint32_t, qvplat::ProcessLoopback>> opened;

    KeepOffState keep_off;
    SoundRoles roles;
    DeviceClaims claims;
    CaptureEnv env;
    SoundSource source;
    CaptureStatus status;

    // The backend's lambdas hold this pointer, so a world has to stay where it was built; its
    // atomic stop flag already rules out copying.
    FakeWorld() {
        devices["{d1}"] = "Speakers";
        devices["{d2}"] = "Headset";
        // 5000 is also self_pid below, so desktop capture finds its own process live. Pids outside
        // this set, such as 3 and 999, cannot be opened.
        live = {4242, 5000};
        {
            std::lock_guard<std::mutex> hold(keep_off.keep_off_lock);
            keep_off.app_name = "Spotify.exe";
            // The acknowledgement checks expect to see this 7 while a capture runs.
            keep_off.generation = 7;
        }
        auto& be = env.backend;
        be.open_process = [this](std::uint32_t pid, qvplat::ProcessLoopback mode, std::unique_ptr<qvplat::SoundCapture>& out) {
            // Recorded before the live check, so a failed attempt on a dead pid leaves a trace
            // too.
            opened.emplace_back(pid, mode);
            if (!live.count(pid)) return qvplat::hr_not_found;
            out = std::make_unique<FakeCapture>(*this);
            return qvplat::hr_ok;
        };
        // The map lookup is exact, case included; matching ids regardless of case is left to the
        // code under test.
        be.open_playback_endpoint = [this](const std::string& id, std::unique_ptr<qvplat::SoundCapture>& out, std::string& name) {
            const auto it = devices.find(id);
            if (it == devices.end()) return false;
            name = it->second;
            out = std::make_unique<FakeCapture>(*this);
            return true;
        };
        be.default_playback_endpoint_id = [this](std::string& id) {
            if (devices_fail) return false;
            id = default_id;
            return true;
        };
        be.anticheat_holds = [this] { return anticheat; };
        // Moves the clock 10 ms per call and returns the new value, so a fresh world's first
        // answer is 100.01. Expected times therefore depend on how often the loop asks.
        be.now = [this] { return now += 0.01; };
        // Returns at once whatever the duration and counts the call; the call that reaches the
        // limit raises stop, which is how the retry tests end.
        be.sleep_ms = [this](int) {
            if (++sleeps >= stop_after_sleeps) stop = true;
        };
        be.print = [this](const std::string& s) { printed.push_back(s); };
        be.self_pid = 5000;
        env.keep_off = &keep_off;
        env.roles = &roles;
        env.claims = &claims;
    }

    // Attempts in one world share the source, the status and the stop flag. A test that runs a
    // second attempt after a normal end has to clear stop first.
    CaptureArgs args(const std::string& kind, std::uint32_t pid = 0, bool fallback = false) {
        return CaptureArgs{kind, pid, &source, &status, &stop, fallback};
    }
    // Gives "{d2}" to Chat. With an empty game id, the Game role follows the default device, which
    // is what the arbitration test relies on.
    void channels_mode(const std::string& game_id = "") {
        std::lock_guard<std::mutex> hold(roles.lock);
        roles.sound_channels_mode = true;
        roles.game_endpoint_id = game_id;
        roles.roles["{d2}"] = "Chat";
    }
};

// Reports zero frames until a wait has armed a packet, which sends the loop back to waiting. Once
// the packets are used up, the next armed call reports the loss or raises stop with zero frames.
HResult FakeCapture::next_packet_size(std::uint32_t& frames) {
    frames = 0;
    if (!ready_) return qvplat::hr_ok;
    if (at_ < w_.packets.size()) {
        frames = w_.packets[at_].frames;
        return qvplat::hr_ok;
    }
    if (w_.lose_at_end) return qvplat::hr_device_invalidated;
    w_.stop = true;
    return qvplat::hr_ok;
}

// The hook runs while the capture is open and before its first packet is delivered, so it can see
// values that are cleared when the capture ends. The index is not checked here: call this after a
// nonzero size.
HResult FakeCapture::get_packet(qvplat::SoundPacket& p) {
    if (at_ == 0 && w_.during) w_.during();
    ready_ = false;
    p = w_.packets[at_++];
    return qvplat::hr_ok;
}

// Positions count 100 ns units, so a step of 100000 is 10 ms and 20000000000 is 2000 s.
qvplat::SoundPacket packet(float value, std::int64_t qpc, std::uint32_t flags = 0) {
    return qvtest::sound_packet(value, qpc, 2, flags);
}

struct AttemptCase {
    const char* name;
    const char* kind;
    // The pid passed in the arguments; the next field is the keep-off target, which goes into the
    // shared state instead.
    std::uint32_t pid;
    std::uint32_t keep_off_pid;
    bool anticheat;
    bool fallback;
    int result;
    const char* status;
    int exclude_state;
};

class Attempt : public ::testing::TestWithParam<AttemptCase> {};

// One packet is enough: the attempt opens, delivers it and is then stopped by the fake. The
// acknowledgements are copied from inside the hook because by the time the call returns they are
// back at 0.
TEST_P(Attempt, StatusAndResultByKind) {
    const auto c = GetParam();
    FakeWorld w;
    w.anticheat = c.anticheat;
    w.keep_off.exclude_pid = c.keep_off_pid;
    w.packets = {packet(0.1f, 1000000000)};
    std::uint32_t ack_seen = 0, music_seen = 0, active_seen = 0;
    w.during = [&] {
        ack_seen = w.keep_off.exclude_ack_gen;
        music_seen = w.keep_off.music_ack_gen;
        active_seen = w.keep_off.active_pid;
    };
    EXPECT_EQ(capture_sound_once(w.args(c.kind, c.pid, c.fallback), w.env), c.result) << c.name;
    EXPECT_EQ(w.status.get(), c.status) << c.name;
    EXPECT_EQ(w.keep_off.exclude_state.load(), c.exclude_state) << c.name;
    const std::string kind = c.kind;
    // Checked just where the exclusion took effect; the rows that fell back to the device make no
    // claim about what the hook saw.
    if (kind == "except" && c.exclude_state == kKeptOff) {
        EXPECT_EQ(ack_seen, 7u);
        EXPECT_EQ(active_seen, c.keep_off_pid);
    }
    if (kind == "music" && c.result == 0) {
        EXPECT_EQ(music_seen, 7u);
    }
    EXPECT_EQ(w.keep_off.exclude_ack_gen.load(), 0u);  // cleared when the capture ends
    EXPECT_EQ(w.keep_off.music_ack_gen.load(), 0u);
}

// Pairs of rows differ in one input to show what decides the outcome. Under anti-cheat, "except"
// with fallback still captures the whole device, returns 0 and says so in the status; without
// fallback the same row returns 1. Target 3 ends in kNotKeptOff but target 4242 under anti-cheat
// ends in kNotKeptOffNow, so the two states must stay distinct. Music has no device fallback in
// its rows: target 999 is not live, and the attempt fails.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Attempt,
    ::testing::Values(
        AttemptCase{"game pid 0", "game", 0, 0, false, false, 1, "no sound capture for this app", 0},
        AttemptCase{"game under anti-cheat", "game", 4242, 0, true, false, 1, "no sound capture for this app", 0},
        AttemptCase{"game", "game", 4242, 0, false, false, 0, "game-only (process loopback)", 0},
        AttemptCase{"desktop", "desktop", 0, 0, false, true, 0, "desktop minus sender (process loopback)", 0},
        AttemptCase{"except pid 3", "except", 0, 3, false, true, 0,
                    "system sound (output device loopback): could not keep Spotify.exe off", kNotKeptOff},
        AttemptCase{"except", "except", 0, 4242, false, true, 0, "everything except Spotify.exe (process loopback)", kKeptOff},
        AttemptCase{"except under anti-cheat", "except", 0, 4242, true, true, 0,
                    "system sound (output device loopback): could not keep Spotify.exe off", kNotKeptOffNow},
        AttemptCase{"except, no fallback, anti-cheat", "except", 0, 4242, true, false, 1, "no sound capture for this app",
                    kNotKeptOffNow},
        AttemptCase{"music", "music", 0, 4242, false, false, 0, "only Spotify.exe (process loopback, Music track)", 0},
        AttemptCase{"music, target gone", "music", 0, 999, false, false, 1, "no sound capture for this app", 0},
        AttemptCase{"system", "system", 0, 0, false, true, 0, "system sound (output device loopback)", 0},
        AttemptCase{"system, no devices", "system", 0, 0, false, true, 0, "system sound (output device loopback)", 0},
        AttemptCase{"endpoint", "endpoint:{d2}", 0, 0, false, false, 0, "playback device loopback: Headset", 0},
        AttemptCase{"endpoint, bad id", "endpoint:{d2}/x", 0, 0, false, false, 1,
                    "that playback device isn't there (unplugged or renamed?)", 0},
        AttemptCase{"endpoint, gone", "endpoint:{d9}", 0, 0, false, false, 1,
                    "that playback device isn't there (unplugged or renamed?)", 0}));

// Desktop capture opens the program's own pid, 5000, and leaves its tree out; music opens the
// target 4242 and takes just its tree.
TEST(SoundCapture, ProcessTreesAndDesktopTarget) {
    FakeWorld w;
    w.packets = {packet(0.1f, 1000000000)};
    capture_sound_once(w.args("desktop", 0, true), w.env);
    // The first attempt ended by raising the shared flag, which would end the second one early.
    w.stop = false;
    w.keep_off.exclude_pid = 4242;
    capture_sound_once(w.args("music"), w.env);
    ASSERT_EQ(w.opened.size(), 2u);
    EXPECT_EQ(w.opened[0], std::make_pair(5000u, qvplat::ProcessLoopback::exclude_tree));
    EXPECT_EQ(w.opened[1], std::make_pair(4242u, qvplat::ProcessLoopback::include_tree));
}

// This is the text outside sound channels mode; the arbitration test expects a different one for
// the same failure inside it.
TEST(SoundCapture, NoDefaultDeviceMeansNoAudioCapture) {
    FakeWorld w;
    w.devices_fail = true;
    EXPECT_EQ(capture_sound_once(w.args("system", 0, true), w.env), 1);
    EXPECT_EQ(w.status.get(), "no audio capture");
}

// After a loss in "except" mode the source is emptied and the target's pid is remembered as
// failed. That memory is what makes the following attempt go straight to the device.
TEST(SoundCapture, LostKeepOffFallsBackToTheDeviceAndRetries) {
    FakeWorld w;
    w.keep_off.exclude_pid = 4242;
    w.packets = {packet(0.1f, 1000000000), packet(0.1f, 1000000000 + 100000)};
    w.lose_at_end = true;
    auto a = w.args("except", 0, true);
    EXPECT_EQ(capture_sound_once(a, w.env), 2);
    EXPECT_EQ(w.source.fifo_frames(), 0u);  // reset
    EXPECT_EQ(w.keep_off.failed_pid.load(), 4242u);
    EXPECT_EQ(w.keep_off.exclude_state.load(), kNotKeptOffNow);
    EXPECT_EQ(w.keep_off.exclude_ack_gen.load(), 0u);

    // The next attempt does not try the lost target again.
    w.lose_at_end = false;
    w.opened.clear();
    EXPECT_EQ(capture_sound_once(a, w.env), 0);
    // Device opens are not recorded, so an empty list proves that no process loopback was tried.
    EXPECT_TRUE(w.opened.empty());
    EXPECT_EQ(w.status.get(), "system sound (output device loopback): could not keep Spotify.exe off");
    EXPECT_EQ(w.keep_off.exclude_state.load(), kNotKeptOffNow);
}

TEST(SoundCapture, ThreadRetriesByKindOncePerSecond) {
    {
        FakeWorld w;
        // This id is not among the world's devices, so each attempt fails in the same way.
        w.channels_mode("{gone}");
        w.stop_after_sleeps = 25;
        sound_capture_thread(w.args("system", 0, true), w.env);
        EXPECT_EQ(w.status.get(), "the game's playback device isn't there (unplugged or renamed?)");
        EXPECT_EQ(w.roles.roles_missing(), std::vector<std::string>{"Game"});
        EXPECT_EQ(w.sleeps, 25);  // ten 100 ms sleeps between attempts, until stopped
        // The 25 sleeps cover three attempts: ten, ten, then five before the stop. The same status
        // is printed once, not once per attempt.
        EXPECT_EQ(w.printed, std::vector<std::string>{"audio (Game): the game's playback device isn't there (unplugged or renamed?)\n"});
    }
    {
        FakeWorld w;
        // Pid 0 is refused with result 1, and for this kind the thread ends instead of waiting for
        // another try.
        sound_capture_thread(w.args("game", 0), w.env);  // no retry
        EXPECT_EQ(w.sleeps, 0);
    }
    {
        FakeWorld w;
        w.packets = {packet(0.1f, 1000000000)};
        w.lose_at_end = true;
        // Raises stop halfway through the first ten-sleep gap, so the status still shows the loss
        // and no second attempt replaces it.
        w.stop_after_sleeps = 5;
        sound_capture_thread(w.args("game", 4242), w.env);
        EXPECT_EQ(w.status.get(), "no sound: capture lost, retrying");
        // Differs from the "except" loss above, which empties the source.
        EXPECT_GT(w.source.fifo_frames(), 0u);  // game keeps its buffered sound
    }
}

// The status stays at its first text because the thread leaves before making an attempt; no
// process is opened and no retry sleep happens.
TEST(SoundCapture, ThreadWithoutComponentPlatformEndsQuietly) {
    FakeWorld w;
    qvplat::fault::set("com.init.fail", 1);
    sound_capture_thread(w.args("system", 0, true), w.env);
    EXPECT_EQ(w.status.get(), "starting");
    EXPECT_TRUE(w.opened.empty());
    EXPECT_EQ(w.sleeps, 0);
}

TEST(SoundCapture, ArbitrationOfTheDefaultDevice) {
    FakeWorld w;
    w.channels_mode();
    // The default is "{d1}", so refusing "{D1}" shows that the ids are compared without regard to
    // case.
    EXPECT_EQ(capture_sound_once(w.args("endpoint:{D1}"), w.env), 1);
    EXPECT_EQ(w.status.get(), "this playback device is now used by Game (Windows default)");

    // A second holder on the same claims plays the rival capture. While it holds a device, an
    // attempt on that device returns 1 and names who it is waiting for.
    DeviceClaim other(w.claims);
    ASSERT_TRUE(other.claim("{d2}"));
    EXPECT_EQ(capture_sound_once(w.args("endpoint:{d2}"), w.env), 1);
    EXPECT_EQ(w.status.get(), "waiting for Game to release this playback device");
    ASSERT_TRUE(other.claim("{d1}"));  // moves the claim to the default device
    EXPECT_EQ(capture_sound_once(w.args("system", 0, true), w.env), 1);
    EXPECT_EQ(w.status.get(), "waiting for a side channel to release the default playback device");
    // Released so that the failures below come from the default device query and not from a taken
    // claim.
    other.release();

    // An empty id from a query that succeeded and a query that failed are separate cases with
    // separate texts.
    w.default_id = "";
    EXPECT_EQ(capture_sound_once(w.args("system", 0, true), w.env), 1);
    EXPECT_EQ(w.status.get(), "could not identify the default playback device");
    w.devices_fail = true;
    EXPECT_EQ(capture_sound_once(w.args("system", 0, true), w.env), 1);
    EXPECT_EQ(w.status.get(), "could not check the default playback device");

    // A default change while capturing loses the capture; the claim goes with the attempt.
    w.devices_fail = false;
    w.default_id = "{d1}";
    // A hundred 10 ms packets keep the capture going long enough to notice the change made at the
    // first one. Were it missed, the packets would run out and the result would be 0 instead of 2.
    for (int i = 0; i < 100; ++i) w.packets.push_back(packet(0.1f, 1000000000 + i * 100000));
    w.during = [&] { w.default_id = "{d2}"; };
    EXPECT_EQ(capture_sound_once(w.args("system", 0, true), w.env), 2);
    // Adding the id succeeds because the ended attempt no longer holds it.
    EXPECT_TRUE(w.claims.try_add("{d1}"));
    EXPECT_EQ(w.printed.back(), "audio (Game): system sound (output device loopback)\n");
}

TEST(SoundCapture, PacketsAreStampedAndSilentOnesAreZeros) {
    FakeWorld w;
    // The sample value is 0.5 on purpose: getting zeros back shows that the silent flag overrides
    // the data.
    w.packets = {packet(0.5f, 20000000000, qvplat::packet_silent)};
    for (int i = 1; i < 20; ++i) w.packets.push_back(packet(0.5f, 20000000000 + i * 100000, qvplat::packet_silent));
    EXPECT_EQ(capture_sound_once(w.args("game", 4242), w.env), 0);
    // The packet's position is 2000 s, and the source is expected to start 16 frames after it.
    EXPECT_NEAR(w.source.start_time(), 2000.0 + 16.0 / 48000.0, 1e-6);
    // Prefilled with ones, so a zero must have been written by the pull.
    std::vector<float> out(2 * 1024, 1.0f);
    EXPECT_EQ(w.source.pull(out.data(), 1024, w.source.start_time()), 1024);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    // Without a position: now minus the packet's length.
    FakeWorld w2;
    w2.now = 50.0;
    // A position of 0 stands for a packet without one.
    w2.packets = {packet(0.5f, 0)};
    EXPECT_EQ(capture_sound_once(w2.args("game", 4242), w2.env), 0);
    // now() ticks 0.01 per call; the loop asked it twice before the packet
    // (as it started and as it woke).
    EXPECT_NEAR(w2.source.start_time(), 50.03 - 0.01 + 16.0 / 48000.0, 1e-6);
}

TEST(SoundCaptureTables, HelpersAndTexts) {
    EXPECT_EQ(desktop_mode_fields(), R"(,"desktop_mode":"exclude-music","desktop_mixer":"")");
    EXPECT_TRUE(is_endpoint_id("{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}"));
    EXPECT_FALSE(is_endpoint_id(""));
    // One character over an accepted length is enough to refuse an id, whatever it contains; a
    // slash is refused at a short length too.
    EXPECT_FALSE(is_endpoint_id(std::string(201, 'a')));
    EXPECT_FALSE(is_endpoint_id("{a}/b"));
    SoundRoles r;
    r.roles["{ab}"] = "Chat";
    // Stored as "{ab}" and found as "{AB}": the role lookup ignores case.
    EXPECT_EQ(r.endpoint_role_name("{AB}"), "Chat");
    // An empty role name must leave no entry, as the list checked below holds just Game.
    r.set_role_missing("", true);
    r.set_role_missing("Chat", true);
    r.set_role_missing("Game", true);
    r.set_role_missing("Chat", false);
    EXPECT_EQ(r.roles_missing(), std::vector<std::string>{"Game"});
    // Music went before Game, but the list keeps the role order.
    r.set_role_missing("Game", false);
    r.set_role_missing("Music", true);
    r.set_role_missing("Game", true);
    EXPECT_EQ(r.roles_missing(), (std::vector<std::string>{"Game", "Music"}));
}

}  // namespace

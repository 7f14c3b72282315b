// The simulated machine's sound as the sound service serves it: loopback of
// devices and process trees heard from another process, run-time changes
// made by another process, microphones, clocks and scripted packets.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/sound_capture.h"
#include "platform/process/process.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/audio_tool.h"
#include "platform/sim/control.h"
#include "platform/sim/validate.h"
#include "platform/sim/wav_sound.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sim = qvplat::sim;
using qvplat::HResult;
using qvplat::SoundCapture;

constexpr const char* kA = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
constexpr const char* kB = "{0.0.0.00000000}.{0b7e44d2-91aa-4f3c-b2d1-5e6f708192a3}";
constexpr const char* kMic = "{0.0.1.00000000}.{c3d4e5f6-1234-4abc-9def-0123456789ab}";
// The fixture gives this as the microphone's device_id, a separate key from its endpoint id;
// microphone_endpoint() turns the one into the other.
const std::string kMicDevice(64, 'a');

// These lie above 4194304, the highest limit Linux allows for process ids, so no simulated process
// can share its id with a real one.
constexpr std::uint32_t kGame = 5000001, kGameChild = 5000002, kMusic = 5000003, kChat = 5000004;

// Builds the machine that the tests share. The game has a helper as its child, while music and
// chat stand apart, so include and exclude captures give different results. Every session has its
// own pitch, which lets a test tell from the sound alone who was heard.
sim::Json fixture() {
    sim::Json doc = sim::to_json(sim::basic_machine());
    auto proc = [](std::uint32_t pid, std::uint32_t parent, const char* path) {
        return sim::Json{{"pid", pid}, {"parent", parent}, {"path", path}};
    };
    doc["processes"] = sim::Json::array({proc(kGame, 4, "C:\\Games\\Demo\\Demo.exe"),
                                         proc(kGameChild, kGame, "C:\\Games\\Demo\\Helper.exe"),
                                         proc(kMusic, 4, "C:\\Music\\Spotify.exe"),
                                         proc(kChat, 4, "C:\\Chat\\Chat.exe")});
    auto tone = [](double hz, double dbfs) { return sim::Json{{"kind", "sine"}, {"hz", hz}, {"dbfs", dbfs}}; };
    // Tests address these entries by index, so their order matters: render 0 is kA and 1 is kB;
    // sessions 0 to 3 are game, helper, music and chat. Only chat plays on kB, and kA is the
    // default. The microphone's flags_script has one entry per packet.
    doc["audio"] = {
        {"render",
         sim::Json::array({{{"id", kA}, {"name", "Speakers"}, {"default", true}, {"clock", {{"drift_ppm", 300}, {"jitter_us", 300}}}},
                           {{"id", kB}, {"default", false}}})},
        {"capture", sim::Json::array({{{"id", kMic},
                                       {"device_id", kMicDevice},
                                       {"name", "Mic"},
                                       {"sound", tone(300, -10)},
                                       {"flags_script", sim::Json::array({sim::Json::array({"discontinuity"}), sim::Json::array(),
                                                                          sim::Json::array({"no_qpc"})})}}})},
        {"sessions", sim::Json::array({{{"pid", kGame}, {"endpoint", kA}, {"sound", tone(440, -12)}},
                                       {{"pid", kGameChild}, {"endpoint", kA}, {"sound", tone(880, -18)}},
                                       {{"pid", kMusic}, {"endpoint", kA}, {"sound", tone(660, -20)}},
                                       {{"pid", kChat}, {"endpoint", kB}, {"sound", tone(1100, -14)}, {"volume", 1.0}}})}};
    return doc;
}

// Every test gets a new fixture object and so a machine of its own. The member is constructed
// before SetUp runs, so its folder is there for the document to be written to. Tests that need a
// different setup write a changed document to the same folder.
class SimAudio : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sim::write_machine_document(machine_.folder(), fixture()), qvplat::Err::ok); }
    sim::TempMachine machine_;
};

// Reads packets for `seconds` of sound; fails the test on any error.
std::vector<float> capture_mono(SoundCapture& cap, double seconds) {
    std::vector<float> mono;
    // 0.2 s asks for 9600 frames, which is twenty packets of 480. Packets are taken whole, so the
    // result can run past the count, and a code other than hr_ok ends the loop with the frames
    // read so far.
    const auto want = static_cast<std::size_t>(seconds * 48000);
    while (mono.size() < want) {
        cap.wait(100);
        std::uint32_t frames = 0;
        if (cap.next_packet_size(frames) != qvplat::hr_ok) break;
        // No packet yet is not an error; the loop goes back to waiting.
        if (frames == 0) continue;
        qvplat::SoundPacket p;
        if (cap.get_packet(p) != qvplat::hr_ok) break;
        // Samples are interleaved, so stepping by the channel count picks the first channel of
        // each frame.
        for (std::uint32_t i = 0; i < p.frames; ++i) mono.push_back(p.data[i * cap.channels()]);
    }
    return mono;
}

// Amplitude of the hz component (a whole number of cycles fits 0.2 s).
double tone_amplitude(const std::vector<float>& x, double hz) {
    // Correlates the samples with a rotating unit vector at hz; the factor 2/N turns the sum into
    // the peak amplitude of a sine, so a tone at -12 dBFS gives about 0.251. Over 0.2 s the
    // fixture's tones make 88, 132, 176 and 220 whole cycles, so they cancel out of each other's
    // result. x must not be empty, since the sum is divided by its size.
    std::complex<double> acc = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) acc += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * n / 48000.0);
    return 2.0 * std::abs(acc) / static_cast<double>(x.size());
}

// The floor of 1e-9 makes silence -180 dB instead of minus infinity.
double db(double a) { return 20.0 * std::log10(std::max(a, 1e-9)); }

// Runs fn in a child process; its text comes back through a pipe.
std::string in_child(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The child gets a copy of this process with only the calling thread. A lock held by another
    // thread at this moment would stay locked in the child, so tests with background threads must
    // not come through here.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Only this text gets back to the parent; a failed expectation inside fn would be lost
        // with the child. The child then leaves by _exit, so destructors of copied objects, such
        // as the temporary machine, do not run twice.
        const std::string out = fn();
        [[maybe_unused]] auto w = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // Ends when no write end is open any more, which is why the parent closes its own first.
    // Reading comes before waitpid, because a child with more text than the pipe holds could not
    // finish otherwise.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// endpoint is used only in mode 0 and pid only in modes 1 and 2. tones_dbfs maps a pitch in Hz to
// its expected level.
struct LoopCase {
    const char* name;
    int mode;  // 0 device, 1 include tree, 2 exclude tree
    const char* endpoint;
    std::uint32_t pid;
    std::map<int, double> tones_dbfs;  // what must be heard; the rest must not
};

// The machine file accepts every sound member the model reads, and still
// names a misspelt one.
TEST(SimAudioSchema, FixtureIsAValidMachineFile) {
    sim::Json doc = fixture();
    // Adds optional members that the plain fixture lacks. The values vary in kind: fail takes a
    // number or a name, and default takes a list of roles here but a boolean in the fixture.
    doc["audio"]["sessions"][0]["echo_of_mic"] = {{"delay_ms", 80}, {"gain", 0.5}};
    doc["audio"]["capture"][0]["fail"] = {{"open", 2}, {"process_loopback", "timeout"}};
    doc["audio"]["render"][0]["default"] = sim::Json::array({"console", "multimedia"});
    EXPECT_EQ(sim::validate_machine(doc), "");
    // The document was valid just before this line, so the misspelt member is the only thing left
    // to complain about, and the message must give its full path.
    doc["audio"]["sessions"][0]["echo_of_mike"] = {{"delay_ms", 80}};
    EXPECT_NE(sim::validate_machine(doc).find("audio.sessions[0].echo_of_mike"), std::string::npos)
        << sim::validate_machine(doc);
}

TEST_F(SimAudio, LoopbackInAnotherProcessHearsTheFixture) {
    // Process captures listen on the default endpoint, kA. That is why leaving out the game tree
    // yields only the music at 660 Hz: chat at 1100 Hz is outside the tree too, but plays on kB.
    // The helper has no children, so its own tree is just its 880 Hz tone.
    const std::vector<LoopCase> cases = {
        {"device A", 0, kA, 0, {{440, -12}, {880, -18}, {660, -20}}},
        {"device B", 0, kB, 0, {{1100, -14}}},
        {"game tree", 1, nullptr, kGame, {{440, -12}, {880, -18}}},
        {"game child only", 1, nullptr, kGameChild, {{880, -18}}},
        {"all but the game tree", 2, nullptr, kGame, {{660, -20}}},
    };
    for (const auto& c : cases) {
        const std::string text = in_child([&] {
            std::unique_ptr<SoundCapture> cap;
            HResult hr = c.mode == 0 ? qvplat::open_device_loopback(c.endpoint, cap)
                                     : qvplat::open_process_loopback(c.pid,
                                                                     c.mode == 1 ? qvplat::ProcessLoopback::include_tree
                                                                                 : qvplat::ProcessLoopback::exclude_tree,
                                                                     cap);
            // This text holds no "440=", so the parent's search fails and prints it along with the
            // case name.
            if (hr != qvplat::hr_ok) return std::string("open failed");
            const auto x = capture_mono(*cap, 0.2);
            std::string out;
            // The child does the measuring and sends text such as "440=-12.000000 ", so no samples
            // have to cross the pipe.
            for (int hz : {440, 660, 880, 1100}) out += std::to_string(hz) + "=" + std::to_string(db(tone_amplitude(x, hz))) + " ";
            return out;
        });
        for (int hz : {440, 660, 880, 1100}) {
            const auto at = text.find(std::to_string(hz) + "=");
            ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
            // Skips the pitch and the equals sign; stod then stops at the blank after the number.
            const double level = std::stod(text.substr(at + std::to_string(hz).size() + 1));
            const auto want = c.tones_dbfs.find(hz);
            if (want != c.tones_dbfs.end())
                EXPECT_NEAR(level, want->second, 0.2) << c.name << " " << hz;
            else
                EXPECT_LT(level, -60.0) << c.name << " " << hz;
        }
    }
}

TEST_F(SimAudio, VolumeAndMuteFromAnotherProcessReachTheNextPacket) {
    std::unique_ptr<SoundCapture> cap;
    ASSERT_EQ(qvplat::open_device_loopback(kB, cap), qvplat::hr_ok);
    // Reads two packets at the old volume first, so the change meets a capture that is already
    // running.
    capture_mono(*cap, 0.02);
    in_child([] { return qvplat::set_session_volume(kChat, 0.5) == qvplat::hr_ok ? "" : "failed"; });
    const auto x = capture_mono(*cap, 0.01);
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // Halving the volume lowers the level by 20 log10(2) = 6.0206 dB, from -14 to about -20.02.
    // The small tolerance allows for samples that miss the exact crest of the sine.
    EXPECT_NEAR(db(peak), -14.0 - 6.0206, 0.1);

    in_child([] { return qvplat::set_session_mute(kChat, true) == qvplat::hr_ok ? "" : "failed"; });
    cap->wait(100);
    qvplat::SoundPacket p;
    std::uint32_t frames = 0;
    // A wait may end with no packet ready, so this repeats until there is one.
    while (frames == 0) {
        cap->wait(100);
        ASSERT_EQ(cap->next_packet_size(frames), qvplat::hr_ok);
    }
    ASSERT_EQ(cap->get_packet(p), qvplat::hr_ok);
    // Mute still delivers packets, marked silent, rather than stopping the stream.
    EXPECT_TRUE(p.flags & qvplat::packet_silent);

    std::vector<qvplat::SoundSession> sessions;
    ASSERT_EQ(qvplat::sound_sessions(sessions), qvplat::hr_ok);
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[3].pid, kChat);
    EXPECT_TRUE(sessions[3].muted);
    // Muting brings the peak to zero but leaves the volume at the 0.5 set earlier.
    EXPECT_EQ(sessions[3].peak, 0.0);
    EXPECT_EQ(sessions[3].volume, 0.5);
    EXPECT_EQ(sessions[0].identifier, std::string(kA) + "|C:\\Games\\Demo\\Demo.exe%b{00000000-0000-0000-0000-000000000000}");
    EXPECT_NEAR(db(sessions[0].peak), -12.0, 0.1);

    double master = 1.0;
    EXPECT_EQ(qvplat::endpoint_peak(kB, master), qvplat::hr_ok);
    EXPECT_EQ(master, 0.0);  // its only session is muted
    EXPECT_EQ(qvplat::endpoint_peak(kA, master), qvplat::hr_ok);
    EXPECT_GT(db(master), -12.0);
    // The three tones on kA reach their crests at different times, so the mix has no fixed peak.
    // It must lie above the loudest session alone (about 0.251) and cannot exceed the sum of all
    // three, 0.251 + 0.126 + 0.1 = 0.477.
    EXPECT_LE(master, std::pow(10.0, -12 / 20.0) + std::pow(10.0, -18 / 20.0) + std::pow(10.0, -20 / 20.0) + 1e-6);
    EXPECT_EQ(qvplat::endpoint_peak("{nope}", master), qvplat::hr_not_found);
}

TEST_F(SimAudio, UnplugAndProcessEndLoseTheirCaptures) {
    std::unique_ptr<SoundCapture> device, include, exclude;
    ASSERT_EQ(qvplat::open_device_loopback(kB, device), qvplat::hr_ok);
    ASSERT_EQ(qvplat::open_process_loopback(kGame, qvplat::ProcessLoopback::include_tree, include), qvplat::hr_ok);
    ASSERT_EQ(qvplat::open_process_loopback(kGame, qvplat::ProcessLoopback::exclude_tree, exclude), qvplat::hr_ok);
    std::uint32_t frames = 0;
    // Shows that the capture works before the unplug, so the failure afterwards can only come from
    // the change.
    ASSERT_EQ(device->next_packet_size(frames), qvplat::hr_ok);

    in_child([] { return sim::set_endpoint_state(kB, "unplugged") == qvplat::Err::ok ? "" : "failed"; });
    EXPECT_EQ(device->next_packet_size(frames), qvplat::hr_device_invalidated);
    std::unique_ptr<SoundCapture> again;
    EXPECT_EQ(qvplat::open_device_loopback(kB, again), qvplat::hr_device_invalidated);
    // The game plays on kA, so losing kB does not touch this capture.
    EXPECT_EQ(include->next_packet_size(frames), qvplat::hr_ok);

    in_child([] { return sim::end_process(kGame) == qvplat::Err::ok ? "" : "failed"; });
    EXPECT_EQ(include->next_packet_size(frames), qvplat::hr_device_invalidated);
    // The exclude capture is lost as well, although the processes it listens to are still running:
    // both kinds are tied to the life of the process they name.
    EXPECT_EQ(exclude->next_packet_size(frames), qvplat::hr_device_invalidated);
    EXPECT_EQ(qvplat::open_process_loopback(kGame, qvplat::ProcessLoopback::include_tree, again), qvplat::hr_not_found);

    // Writing a new fixture brings the ended game and the unplugged endpoint back. The fault sits
    // on kA but names only process loopback, so a device loopback on the same endpoint still
    // opens.
    auto doc = fixture();
    doc["audio"]["render"][0]["fail"] = {{"process_loopback", "timeout"}};
    ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
    EXPECT_EQ(qvplat::open_process_loopback(kMusic, qvplat::ProcessLoopback::include_tree, again), qvplat::hr_timeout);
    EXPECT_EQ(qvplat::open_device_loopback(kA, again), qvplat::hr_ok);
}

TEST_F(SimAudio, DefaultChangeReachesWatchersAndLaterActivations) {
    EXPECT_EQ(qvplat::default_playback_endpoint(), kA);
    // The callback may run on a thread of the watcher's, so the count is atomic and the string has
    // a lock. The string is set before the count goes up, so once the test sees a call, the id is
    // there.
    std::atomic<int> calls{0};
    std::string seen;
    std::mutex seen_lock;
    qvplat::DefaultEndpointWatch watch([&](const std::string& id) {
        std::lock_guard<std::mutex> hold(seen_lock);
        seen = id;
        ++calls;
    });
    // Changed by another program: a fork here would copy the watcher's locks mid-use.
    {
        qvplat::SpawnOptions opt;
        opt.argv = {std::string(QV_BIN_DIR) + "/quorvane-sim", "audio-default", std::string(kB)};
        opt.out = qvplat::Stdio::null();
        qvplat::Spawned tool;
        ASSERT_EQ(qvplat::spawn(opt, tool), qvplat::Err::ok);
        ASSERT_TRUE(tool.process.wait(30000));
        ASSERT_EQ(tool.process.exit_code(), 0u);
    }
    // Polls for up to 3000 times 10 ms, about 30 seconds, and stops at the first call. The change
    // must then have been reported exactly once.
    for (int i = 0; i < 3000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(watch.changes(), 1u);
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        EXPECT_EQ(seen, kB);
    }
    // Process loopback takes the default at activation: now only B's sessions.
    std::unique_ptr<SoundCapture> cap;
    // With kB as the default, leaving out the game leaves chat at 1100 Hz; the music is also
    // outside the game tree but plays on kA, so it must be gone.
    ASSERT_EQ(qvplat::open_process_loopback(kGame, qvplat::ProcessLoopback::exclude_tree, cap), qvplat::hr_ok);
    const auto x = capture_mono(*cap, 0.2);
    EXPECT_NEAR(db(tone_amplitude(x, 1100)), -14.0, 0.2);
    EXPECT_LT(db(tone_amplitude(x, 660)), -80.0);
}

TEST_F(SimAudio, PacketsAreStampedByTheDriftingClock) {
    std::unique_ptr<SoundCapture> cap;
    ASSERT_EQ(qvplat::open_device_loopback(kA, cap), qvplat::hr_ok);
    std::vector<std::int64_t> stamps;
    while (stamps.size() < 4) {
        cap->wait(100);
        std::uint32_t frames = 0;
        ASSERT_EQ(cap->next_packet_size(frames), qvplat::hr_ok);
        if (!frames) continue;
        qvplat::SoundPacket p;
        ASSERT_EQ(cap->get_packet(p), qvplat::hr_ok);
        // Drift never changes the size of a packet; it shows only in the time stamps.
        EXPECT_EQ(p.frames, 480u);
        EXPECT_EQ(p.flags, 0u);
        stamps.push_back(p.qpc);
    }
    // Stamps count units of 100 ns. A clock that runs 300 ppm fast fills 480 frames in 100000 /
    // 1.0003, about 99970 units. Each stamp may be off by 300 microseconds, or 3000 units, so the
    // gap between two may be off by 6000, plus one for rounding.
    const double period = 480.0 / (48000.0 * 1.0003) * 1e7;
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_NEAR(static_cast<double>(stamps[i] - stamps[i - 1]), period, 2 * 3000.0 + 1);

    // The stamps themselves: sample n at n / (48000 (1 + drift)), jitter within bounds.
    sim::AudioClock c{300.0, 300.0, 10};
    EXPECT_DOUBLE_EQ(sim::device_sample_time(c, 48000 * 1000), 1000.0 / 1.0003);
    double lo = 1, hi = -1;
    for (int k = 0; k < 2000; ++k) {
        // lo and hi start far outside the jitter range, so the first value replaces both. Over
        // 2000 packets the jitter must stay within 300 microseconds and also pass 250 on either
        // side, so a constant or one-sided jitter would fail.
        const double j = sim::packet_jitter_s(c, kA, k);
        lo = std::min(lo, j);
        hi = std::max(hi, j);
    }
    EXPECT_GE(lo, -300e-6);
    EXPECT_LE(hi, 300e-6);
    EXPECT_LT(lo, -250e-6);
    EXPECT_GT(hi, 250e-6);
}

TEST_F(SimAudio, MicrophoneIsMonoWithScriptedFlagsAndFaults) {
    EXPECT_EQ(qvplat::microphone_endpoint(kMicDevice), kMic);
    EXPECT_EQ(qvplat::microphone_endpoint(std::string(64, 'b')), "");
    std::unique_ptr<SoundCapture> cap;
    ASSERT_EQ(qvplat::open_microphone(kMic, cap), qvplat::hr_ok);
    EXPECT_EQ(cap->channels(), 1);
    std::vector<qvplat::SoundPacket> got;
    // Three packets are enough to walk through the fixture's flags_script: discontinuity, nothing,
    // no_qpc.
    while (got.size() < 3) {
        cap->wait(100);
        std::uint32_t frames = 0;
        ASSERT_EQ(cap->next_packet_size(frames), qvplat::hr_ok);
        if (!frames) continue;
        got.emplace_back();
        ASSERT_EQ(cap->get_packet(got.back()), qvplat::hr_ok);
    }
    EXPECT_EQ(got[0].flags, qvplat::packet_discontinuity);
    EXPECT_NE(got[0].qpc, 0);
    EXPECT_EQ(got[1].flags, 0u);
    // The no_qpc entry shows as a stamp of zero, which is why the first packet is checked for a
    // stamp that is not zero.
    EXPECT_EQ(got[2].qpc, 0);
    EXPECT_EQ(got[0].data.size(), 480u);

    auto doc = fixture();
    // The endpoint exists but its initialize step is made to fail, and that code must reach the
    // caller as it is; an unknown id gives hr_not_found instead.
    doc["audio"]["capture"][0]["fail"] = {{"initialize", 0x88890008u}};
    ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
    EXPECT_EQ(qvplat::open_microphone(kMic, cap), qvplat::hr_unsupported_format);
    EXPECT_EQ(qvplat::open_microphone("{0.0.1.00000000}.{missing}", cap), qvplat::hr_not_found);
}

TEST_F(SimAudio, ToolCommandsChangeTheMachine) {
    struct Case {
        std::vector<std::string> args;
        int rc;
    };
    // 0 means done, 2 an argument that is itself wrong (a volume above 1, a pid that is no
    // number), and 1 a well-formed pid or endpoint that the machine does not have. The rows run in
    // order on one machine, and the checks after the loop read their combined effect.
    const std::vector<Case> cases = {
        {{"audio-volume", std::to_string(kMusic), "0.25"}, 0},
        {{"audio-mute", std::to_string(kGame), "on"}, 0},
        {{"audio-session", std::to_string(kChat), "stop"}, 0},
        {{"audio-unplug", kB}, 0},
        {{"audio-default", kB}, 0},
        {{"audio-volume", std::to_string(kMusic), "1.5"}, 2},
        {{"audio-mute", "x", "on"}, 2},
        {{"audio-volume", "12345", "0.5"}, 1},
        {{"audio-default", "{missing}"}, 1},
    };
    for (const auto& c : cases) {
        // Starts false, so the command has to set it; a known command counts as handled even when
        // it fails.
        bool handled = false;
        EXPECT_EQ(sim::audio_tool_command(c.args, handled), c.rc) << c.args[0] << " " << c.args[1];
        EXPECT_TRUE(handled);
    }
    // Starts true this time, so the call has to clear it for a command that is not about audio.
    bool handled = true;
    sim::audio_tool_command({"windows"}, handled);
    EXPECT_FALSE(handled);

    const auto m = sim::audio_model();
    // Still 0.25, so the refused 1.5 for the same process changed nothing.
    EXPECT_EQ(m->sessions[2].volume, 0.25);
    EXPECT_TRUE(m->sessions[0].muted);
    EXPECT_EQ(m->sessions[3].state, "inactive");
    EXPECT_EQ(m->render_endpoint(kB)->state, "unplugged");
    // An unplugged endpoint keeps its default role, but default_render() does not name it, and
    // does not fall back to kA either.
    EXPECT_TRUE(m->render_endpoint(kB)->is_default("console"));
    EXPECT_EQ(m->default_render(), "");  // the default is unplugged
}

TEST(SimAudioModel, EchoOfTheMicIsTheMicDelayedAndScaled) {
    sim::Json doc = fixture();
    doc["audio"]["capture"][0]["sound"] = {{"kind", "speech"}, {"seed", 5}, {"dbfs", -6}};
    doc["audio"]["sessions"][0]["echo_of_mic"] = {{"delay_ms", 80}, {"gain", 0.5}};
    // The game's own sound is silenced, so its session carries only the echo, and any difference
    // from the helper's tone is the echo itself.
    doc["audio"]["sessions"][0]["sound"] = {{"kind", "silence"}};
    const auto m = sim::audio_model_from_json(doc);
    // Captures only the helper. The game filter below covers the helper and the game, so the two
    // differ by exactly the game's session.
    sim::SessionFilter only_game{sim::SessionFilter::include_tree, kGameChild};
    sim::SessionFilter game{sim::SessionFilter::include_tree, kGame};
    double energy = 0.0;
    for (int i = 0; i < 4800; ++i) {
        // Starting at 10 s keeps the delayed time t - 0.08 above zero. The loop covers 4800
        // samples, or 0.1 s.
        const double t = 10.0 + i / 48000.0;
        const double mic = sim::sound_value(m.capture[0].sound, t - 0.08);
        const double want = 0.5 * mic + sim::loopback_value(m, kA, only_game, t);
        ASSERT_NEAR(sim::loopback_value(m, kA, game, t), want, 1e-12);
        // Summed so that the comparison cannot pass merely because the microphone was silent
        // throughout.
        energy += mic * mic;
    }
    EXPECT_GT(energy, 1.0);  // the speech is not silent
}

// A RIFF/WAVE file: format 1 (16-bit) or 3 (float), the given channels and rate.
std::string wav_file(int format, int channels, int rate, const std::vector<double>& first_channel) {
    const int bytes = format == 1 ? 2 : 4;
    std::string data;
    // Appends the n low bytes of v, lowest first as RIFF needs: 48000 is 0xBB80, so four bytes
    // come out as 80 BB 00 00.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string samples;
    for (double v : first_channel)
        for (int c = 0; c < channels; ++c) {
            // The other channels hold -0.9, so a reader that mixes them gives a clearly different
            // value: 0.1 averaged with -0.9 is -0.4.
            const double x = c == 0 ? v : -0.9;
            if (format == 1) {
                // 0.25 becomes 8192. Inputs must stay below 1.0, since 32768 does not fit in 16
                // bits.
                const auto q = static_cast<std::int16_t>(std::lround(x * 32768.0));
                samples.push_back(static_cast<char>(q & 0xFF));
                samples.push_back(static_cast<char>((q >> 8) & 0xFF));
            } else {
                const float f = static_cast<float>(x);
                samples.append(reinterpret_cast<const char*>(&f), 4);
            }
        }
    data = "RIFF";
    // The size counts all that follows this field: 4 for WAVE, 10 for the LIST chunk, 24 for the
    // fmt chunk, 8 for the data header, then the samples, so 46 plus the samples.
    put(static_cast<std::uint32_t>(36 + samples.size() + 10), 4);
    data += "WAVE";
    data += "LIST";  // a chunk the reader skips
    put(2, 4);
    data += "ab";
    data += "fmt ";
    put(16, 4);
    put(static_cast<std::uint32_t>(format), 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame, then bits per sample. For the two-channel float file
    // at 8000 Hz these are 64000, 8 and 32.
    put(static_cast<std::uint32_t>(rate * channels * bytes), 4);
    put(static_cast<std::uint32_t>(channels * bytes), 2);
    put(static_cast<std::uint32_t>(bytes * 8), 2);
    data += "data";
    put(static_cast<std::uint32_t>(samples.size()), 4);
    return data + samples;
}

TEST(SimAudioModel, WavFilesLoopOnTheirOwnRate) {
    qvtest::TempDir dir;
    const auto pcm = dir.path / "ramp.wav";
    const auto flt = dir.path / "slow.wav";
    // Four samples at 48000 Hz and two frames at 8000 Hz, so a time past the end wraps quickly:
    // position 1001.5 in the first file is sample 1001, and 1001 mod 4 is 1, hence 0.25.
    qvtest::put(pcm, wav_file(1, 1, 48000, {0.0, 0.25, 0.5, -0.5}));
    qvtest::put(flt, wav_file(3, 2, 8000, {0.1, 0.2}));
    struct Case {
        std::filesystem::path file;
        double t;
        double value;
    };
    // Times in the middle of a sample, so rounding never picks a neighbour.
    for (const Case& c : {Case{pcm, 0.0, 0.0}, Case{pcm, 1.5 / 48000, 0.25}, Case{pcm, 2.5 / 48000, 0.5}, Case{pcm, 3.5 / 48000, -0.5},
                          Case{pcm, 4.5 / 48000, 0.0}, Case{pcm, 1001.5 / 48000, 0.25}, Case{flt, 0.5 / 8000, 0.1},
                          Case{flt, 1.5 / 8000, 0.2}, Case{flt, 2.5 / 8000, 0.1}})
        EXPECT_NEAR(sim::wav_value(c.file.string(), c.t), c.value, 1e-6) << c.file << " " << c.t;
    // A file that cannot be found sounds as silence.
    EXPECT_EQ(sim::wav_value((dir.path / "missing.wav").string(), 1.0), 0.0);

    sim::Json doc = fixture();
    doc["audio"]["sessions"][3]["sound"] = {{"kind", "wav"}, {"path", pcm.string()}};
    doc["audio"]["sessions"][3]["volume"] = 0.5;
    const auto m = sim::audio_model_from_json(doc);
    // Ten seconds are 480000 samples, a whole number of four-sample loops, so this lands on the
    // second sample: 0.25 times the volume 0.5 is 0.125. Chat is the only session on kB, so
    // nothing else adds to it.
    EXPECT_NEAR(sim::loopback_value(m, kB, {}, 10.0 + 1.5 / 48000), 0.125, 1e-6);
}

TEST(ScriptedPackets, ReplayExactly) {
    // Each entry gives frames, flags, stamp, sample value, result code and channel count, as the
    // checks below read them back.
    qvplat::set_packet_script("t1", {{480, 0, 12345, 0.25f, qvplat::hr_ok, 2},
                                     {480, qvplat::packet_silent, 0, 0.0f, qvplat::hr_ok, 2},
                                     {0, 0, 0, 0.0f, qvplat::hr_device_invalidated, 2}});
    std::unique_ptr<SoundCapture> cap;
    ASSERT_EQ(qvplat::open_scripted("t1", cap), qvplat::hr_ok);
    EXPECT_EQ(qvplat::open_scripted("none", cap), qvplat::hr_not_found);
    // Opened again because the failed open above used the same pointer; the new capture starts at
    // the first scripted packet.
    ASSERT_EQ(qvplat::open_scripted("t1", cap), qvplat::hr_ok);
    qvplat::SoundPacket p;
    std::uint32_t frames = 0;
    ASSERT_EQ(cap->next_packet_size(frames), qvplat::hr_ok);
    EXPECT_EQ(frames, 480u);
    ASSERT_EQ(cap->get_packet(p), qvplat::hr_ok);
    EXPECT_EQ(p.qpc, 12345);
    // 480 frames of two channels, all filled with the scripted value.
    EXPECT_EQ(p.data.size(), 960u);
    EXPECT_EQ(p.data[7], 0.25f);
    ASSERT_EQ(cap->get_packet(p), qvplat::hr_ok);
    EXPECT_EQ(p.flags, qvplat::packet_silent);
    // The third entry carries no sound; its result code comes out when the packet size is asked
    // for.
    EXPECT_EQ(cap->next_packet_size(frames), qvplat::hr_device_invalidated);
}

}  // namespace

namespace {

// One endpoint's session manager is broken: only its own session list
// fails; the endpoints are still listed and the other endpoint answers.
TEST(SimAudioFaults, BrokenSessionManagerFailsOnlyItsEndpoint) {
    sim::TempMachine machine;
    sim::Json doc = fixture();
    // Entry 1 is kB, the endpoint where only chat plays.
    doc["audio"]["render"][1]["fail"] = {{"session_manager", true}};
    ASSERT_EQ(sim::write_machine_document(machine.folder(), doc), qvplat::Err::ok);
    std::vector<qvplat::PlaybackEndpoint> eps;
    ASSERT_EQ(qvplat::playback_endpoints(eps), qvplat::hr_ok);
    EXPECT_EQ(eps.size(), 2u);
    std::vector<qvplat::SoundSession> sessions;
    EXPECT_EQ(qvplat::endpoint_sessions(kB, sessions), qvplat::hr_fail);
    EXPECT_TRUE(sessions.empty());
    ASSERT_EQ(qvplat::endpoint_sessions(kA, sessions), qvplat::hr_ok);
    // The game, the helper and the music, in fixture order; chat belongs to the broken endpoint.
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[2].pid, kMusic);
    EXPECT_EQ(qvplat::endpoint_sessions("{nope}", sessions), qvplat::hr_not_found);
}

}  // namespace

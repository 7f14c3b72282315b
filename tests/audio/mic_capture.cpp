// The microphone thread: failure lines by step, packet flags, the
// accept-from time, and a failing mic on the simulated machine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio/mic_capture.h"
#include "platform/fault.h"
#include "platform/sim/control.h"
#include "tests/audio/support/fake_sound.h"

namespace {

using namespace qvaudio;
using qvplat::HResult;

// Plays a fixed list of packets and then ends the capture loop by itself. The hook runs once
// before each packet is handed over and once more when the list is empty, so hook call i sees the
// source as packets 0 to i-1 left it.
class FakeMic : public qvplat::SoundCapture {
public:
    FakeMic(std::vector<qvplat::SoundPacket> p, std::function<void(std::size_t)> before, std::atomic<bool>& stop)
        : packets_(std::move(p)), before_(std::move(before)), stop_(stop) {
        channels_ = 1;
    }
    bool wait(int) override { return true; }
    HResult next_packet_size(std::uint32_t& frames) override {
        frames = 0;
        if (at_ < packets_.size()) {
            frames = packets_[at_].frames;
        } else {
            // The last hook call comes before stop is set, because the capture thread resets the
            // source on its way out. A test that wants to look at the final FIFO has to do it
            // here, with the index equal to the packet count.
            if (before_) before_(at_);
            stop_ = true;
        }
        return qvplat::hr_ok;
    }
    HResult get_packet(qvplat::SoundPacket& p) override {
        if (before_) before_(at_);
        p = packets_[at_++];
        return qvplat::hr_ok;
    }

private:
    std::vector<qvplat::SoundPacket> packets_;
    std::function<void(std::size_t)> before_;
    // Refers to the harness's flag, the same one the backend watches as sender_stop, so the
    // harness has to outlive the microphone.
    std::atomic<bool>& stop_;
    std::size_t at_ = 0;
};

qvplat::SoundPacket mono(std::int64_t qpc, std::uint32_t flags = 0, float v = 0.3f) {
    return qvtest::sound_packet(v, qpc, 1, flags);
}

// A backend whose steps can each be made to fail. The lambdas hold this and the backend holds the
// address of stop, so a harness must stay where it was built and not be copied.
struct Harness {
    std::atomic<bool> stop{false};
    std::vector<std::string> printed;
    MicBackend be;
    std::vector<qvplat::SoundPacket> packets;
    std::function<void(std::size_t)> before;
    HResult open_hr = qvplat::hr_ok;
    std::string open_step;
    Harness() {
        be.start_media = [] { return true; };
        // Just the id "dev" resolves. Any other id gives an empty string, which the thread reports
        // as a mic that is not on this PC.
        be.find_microphone = [](const std::string& id) { return id == "dev" ? std::string("{mic}") : std::string(); };
        // The step is filled in before the result is checked, since the failure line names it.
        // Packets and hook are copied into the microphone here, so a test has to set them before
        // it starts the capture.
        be.open = [this](const std::string&, std::unique_ptr<qvplat::SoundCapture>& out, std::string& step) {
            step = open_step;
            if (open_hr != qvplat::hr_ok) return open_hr;
            out = std::make_unique<FakeMic>(packets, before, stop);
            return qvplat::hr_ok;
        };
        be.print = [this](const std::string& s) { printed.push_back(s); };
        be.sender_stop = &stop;
    }
};

const std::int64_t kT = 10000000000;  // 1000 s in 100 ns units
// 100000 units of 100 ns are 10 ms, so packet 7 is stamped 1000.070 s.
std::int64_t at_packet(int k) { return kT + k * 100000; }

TEST(MicCapture, PacketFlagsAndTimeStamps) {
    Harness h;
    MicSource mic;
    for (int k = 0; k < 5; ++k) h.packets.push_back(mono(at_packet(k)));
    h.packets.push_back(mono(0));                                                // no position: cleared, not used
    h.packets.push_back(mono(at_packet(6), qvplat::packet_timestamp_error));  // cleared, not used
    for (int k = 7; k < 10; ++k) h.packets.push_back(mono(at_packet(k)));
    h.packets.push_back(mono(at_packet(10), qvplat::packet_discontinuity));  // cleared, then used
    for (int k = 11; k < 14; ++k) h.packets.push_back(mono(at_packet(k), qvplat::packet_silent));
    std::vector<std::size_t> held;
    std::vector<double> start;
    // Both lists get one entry per hook call: held[6] is the FIFO after packets 0 to 5, the last
    // of which had no position. With 14 packets there are 15 entries, hence the size check below.
    h.before = [&](std::size_t) {
        held.push_back(mic.fifo_frames());
        start.push_back(mic.start_time());
    };
    EXPECT_TRUE(capture_mic("dev", mic, h.be));
    EXPECT_TRUE(h.printed.empty());
    ASSERT_EQ(held.size(), h.packets.size() + 1);
    EXPECT_GT(held[5], 0u);                          // five packets in
    EXPECT_EQ(held[6], 0u);                          // after the packet without position
    EXPECT_EQ(held[7], 0u);                          // after the time-stamp error
    // The source's first output frame sits 16 samples after the first input sample, about 0.33 ms
    // at 48 kHz. Packet 7 is the first one used after the two clearing packets, so the new start
    // is 1000.070 s plus that delay.
    EXPECT_NEAR(start[10], 1000.0 + 0.070 + 16.0 / 48000.0, 1e-6);  // restarted on packet 7
    EXPECT_NEAR(start[11], 1000.0 + 0.100 + 16.0 / 48000.0, 1e-6);  // discontinuity: restarted on packet 10
    EXPECT_EQ(mic.fifo_frames(), 0u);  // the thread resets the source at its end
}

TEST(MicCapture, SilentPacketsAreZerosAndAcceptFromHoldsOff) {
    Harness h;
    MicSource mic;
    // The silent packets carry 0.5 as well, so zeros in the output can come from the flag alone
    // and not from the data.
    for (int k = 0; k < 6; ++k) h.packets.push_back(mono(at_packet(k), k < 3 ? 0 : qvplat::packet_silent, 0.5f));
    std::vector<float> tail;
    h.before = [&](std::size_t i) {
        // Call 6 is the one after the last packet. The silence begins 30 ms in, at frame 1440, so
        // when all 2048 frames are returned the last 200 lie well inside it.
        if (i != 6) return;
        std::vector<float> out(2 * 2048);
        const int got = mic.pull(out.data(), 2048, mic.start_time());
        tail.assign(out.begin() + 2 * (got - 200), out.begin() + 2 * got);
    };
    EXPECT_TRUE(capture_mic("dev", mic, h.be));
    // Without this check the loop below would pass on an empty list if the hook had not run.
    ASSERT_FALSE(tail.empty());
    for (float v : tail) EXPECT_EQ(v, 0.0f);

    Harness held_off;
    MicSource quiet;
    // No packet time reaches infinity, so the source refuses the whole capture. frames starts at 1
    // for a similar reason as above: the final check fails if the hook does not set it.
    quiet.restart(std::numeric_limits<double>::infinity());
    for (int k = 0; k < 6; ++k) held_off.packets.push_back(mono(at_packet(k)));
    std::size_t frames = 1;
    held_off.before = [&](std::size_t i) {
        if (i == 6) frames = quiet.fifo_frames();
    };
    EXPECT_TRUE(capture_mic("dev", quiet, held_off.be));
    EXPECT_EQ(frames, 0u);
}

struct FailCase {
    const char* device;
    bool media;
    HResult hr;
    const char* step;
    std::vector<std::string> lines;
};

class MicFailure : public ::testing::TestWithParam<FailCase> {};

// Calls the thread function directly on the test's own thread, so the printed lines are complete
// when it returns and no locking is needed. The whole list is compared, which also pins the order:
// the cause first, then the general advice.
TEST_P(MicFailure, PrintsTheStepAndHint) {
    const auto c = GetParam();
    Harness h;
    h.be.start_media = [&] { return c.media; };
    h.open_hr = c.hr;
    h.open_step = c.step;
    MicSource mic;
    mic_capture_thread(c.device, mic, h.be);
    EXPECT_EQ(h.printed, c.lines);
}

const std::string kUnavailable = "Mic unavailable: check the picked device and its Windows permissions\n";

// A code with a known cause gets a hint after the colon, while 0x80004005 ends after the number.
// An unknown device fails before any step, so its line has no code, and a failed media start
// leaves just the general line.
INSTANTIATE_TEST_SUITE_P(
    Steps, MicFailure,
    ::testing::Values(
        FailCase{"dev", true, 0x88890008, "initialize",
                 {"mic: initialize failed (0x88890008): the mic refused the 48 kHz format\n", kUnavailable}},
        FailCase{"dev", true, 0x80070005, "activate",
                 {"mic: activate failed (0x80070005): Windows privacy blocks the microphone for desktop apps\n", kUnavailable}},
        FailCase{"dev", true, 0x80070490, "open device", {"mic: open device failed (0x80070490): the mic was unplugged or disabled\n", kUnavailable}},
        FailCase{"dev", true, 0x8889000A, "initialize",
                 {"mic: initialize failed (0x8889000A): another app holds this mic in exclusive mode\n", kUnavailable}},
        FailCase{"dev", true, 0x8889000F, "activate", {"mic: activate failed (0x8889000F): Windows could not open the mic's endpoint\n", kUnavailable}},
        FailCase{"dev", true, 0x80004005, "activate", {"mic: activate failed (0x80004005)\n", kUnavailable}},
        FailCase{"other", true, 0, "",
                 {"mic: the picked mic is not on this PC now (unplugged, renamed by its driver, or an id from another PC). Pick it again\n",
                  kUnavailable}},
        FailCase{"dev", false, 0, "", {kUnavailable}}));

TEST(MicCapture, ThreadWithoutComponentPlatformIsUnavailable) {
    Harness h;
    // The rest of the harness would succeed, so the line below can come from this fault alone. No
    // step had begun, hence no step name or code.
    qvplat::fault::set("com.init.fail", 1);
    MicSource mic;
    mic_capture_thread("dev", mic, h.be);
    EXPECT_EQ(h.printed, std::vector<std::string>{kUnavailable});
}

// The open would fail with a code that prints two lines in the table above. With stop already set
// both are held back, so a normal shutdown does not look like a broken mic.
TEST(MicCapture, StoppingSenderPrintsNothing) {
    Harness h;
    h.stop = true;
    h.open_hr = 0x80004005;
    MicSource mic;
    mic_capture_thread("dev", mic, h.be);
    EXPECT_TRUE(h.printed.empty());
}

// Runs the real backend against a simulated machine, with just the print step replaced. It checks
// that the device lookup and the open step lead to the same two lines as the fake backend does.
TEST(MicCapture, FailingMicOnTheSimulatedMachine) {
    auto m = qvplat::sim::basic_machine();
    qvplat::sim::TempMachine machine(m);
    auto doc = qvplat::sim::to_json(m);
    // Replaces the machine's capture devices with one whose initialize step fails. The thread is
    // given the device_id of 64 letters, not the endpoint id in braces, so the lookup from one to
    // the other is exercised too.
    doc["audio"]["capture"] = qvplat::sim::Json::array(
        {{{"id", "{0.0.1.00000000}.{aa}"}, {"device_id", std::string(64, 'c')}, {"fail", {{"initialize", 0x88890008u}}}}});
    ASSERT_EQ(qvplat::sim::write_machine_document(machine.folder(), doc), qvplat::Err::ok);
    std::atomic<bool> stop{false};
    auto be = default_mic_backend(&stop);
    std::vector<std::string> printed;
    be.print = [&](const std::string& s) { printed.push_back(s); };
    MicSource mic;
    mic_capture_thread(std::string(64, 'c'), mic, be);
    EXPECT_EQ(printed, (std::vector<std::string>{"mic: initialize failed (0x88890008): the mic refused the 48 kHz format\n", kUnavailable}));
}

}  // namespace

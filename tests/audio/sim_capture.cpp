// Sound from the simulated machine reaching SoundSources through the real
// sound service: device loopback, process loopback and the microphone, with
// the device clock drifting. Each capture runs about a third of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "audio/mic_capture.h"
#include "audio/sound_capture.h"
#include "platform/sim/control.h"
#include "platform/process/thread_start.h"

namespace {

namespace sim = qvplat::sim;
using namespace qvaudio;

// A fixture writes a machine document with two playing programs, one output device and one
// microphone, then runs the default capture backend against it. Its run method drives one attempt
// on a second thread, stops it, joins it and pulls what landed in the source. The tests measure
// the pulled samples at each tone's own frequency and compare the levels with those in the
// document, so a mix-up of programs or gains shows up as a wrong level.
constexpr const char* kA = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
constexpr const char* kMic = "{0.0.1.00000000}.{c3d4e5f6-1234-4abc-9def-0123456789ab}";
constexpr std::uint32_t kGame = 5000001, kMusic = 5000003;

class SimCapture : public ::testing::Test {
protected:
    // The document goes to the machine's folder before the default environment is made, and the
    // three shared-state pointers are then aimed at the fixture's own objects. Tests set keep-off
    // values through those same objects.
    void SetUp() override {
        sim::Json doc = sim::to_json(sim::basic_machine());
        doc["processes"] = sim::Json::array({{{"pid", kGame}, {"parent", 4}, {"path", "C:\\Games\\Demo.exe"}},
                                             {{"pid", kMusic}, {"parent", 4}, {"path", "C:\\Music\\Spotify.exe"}}});
        auto tone = [](double hz, double dbfs) { return sim::Json{{"kind", "sine"}, {"hz", hz}, {"dbfs", dbfs}}; };
        doc["audio"] = {{"render", sim::Json::array({{{"id", kA}, {"name", "Speakers"}, {"default", true},
                                                       {"clock", {{"drift_ppm", -300}, {"jitter_us", 200}}}}})},
                        {"capture", sim::Json::array({{{"id", kMic}, {"device_id", std::string(64, 'e')}, {"sound", tone(300, -10)}}})},
                        {"sessions", sim::Json::array({{{"pid", kGame}, {"endpoint", kA}, {"sound", tone(500, -12)}},
                                                       {{"pid", kMusic}, {"endpoint", kA}, {"sound", tone(750, -20)}}})}};
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
        env_ = default_capture_env();
        env_.keep_off = &keep_off_;
        env_.roles = &roles_;
        env_.claims = &claims_;
        // Replaced so that the process loopback test doesn't depend on what the default backend
        // would answer here.
        env_.backend.anticheat_holds = [] { return false; };
    }

    // Runs one attempt for 0.35 s, then pulls 0.1 s from where the source starts.
    std::vector<float> run(const std::string& kind, std::uint32_t pid, bool fallback, int& result) {
        std::atomic<bool> stop{false};
        CaptureArgs a{kind, pid, &source_, &status_, &stop, fallback};
        auto t = qvplat::start_thread("test capture", [&] { result = capture_sound_once(a, env_); });
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        stop = true;
        t.join();
        // 4800 stereo frames are 0.1 s at 48 kHz, stored interleaved, so the left channel sits at
        // the even indices.
        std::vector<float> out(2 * 4800);
        source_.pull(out.data(), 4800, source_.start_time());
        std::vector<float> left(4800);
        for (int i = 0; i < 4800; ++i) left[i] = out[2 * i];
        return left;
    }

    // Members are destroyed in reverse order, so the machine outlives the environment and the
    // source, and the states that env_ points to outlive env_.
    sim::TempMachine machine_;
    KeepOffState keep_off_;
    SoundRoles roles_;
    DeviceClaims claims_;
    CaptureEnv env_;
    SoundSource source_;
    CaptureStatus status_;
};

// Correlates the samples with one frequency; twice the mean magnitude is the sine's amplitude, so
// 0.251 gives -12 dB. Over 4800 samples the 300, 500 and 750 Hz tones make 30, 50 and 75 whole
// cycles, which keeps one from leaking into another's reading. The 1e-9 floor turns silence into
// -180 dB instead of minus infinity. The input must not be empty.
double level_db(const std::vector<float>& x, double hz) {
    std::complex<double> acc = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) acc += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * n / 48000.0);
    return 20.0 * std::log10(std::max(2.0 * std::abs(acc) / static_cast<double>(x.size()), 1e-9));
}

TEST_F(SimCapture, DeviceLoopbackReachesTheSource) {
    // Starts at a value that differs from the expected 0, so the check proves the attempt wrote
    // it.
    int result = -1;
    const auto x = run("system", 0, true, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status_.get(), "system sound (output device loopback)");
    EXPECT_NEAR(level_db(x, 500), -12.0, 0.3);
    EXPECT_NEAR(level_db(x, 750), -20.0, 0.3);
    // The device's -300 ppm drift and 200 us jitter must be absorbed without restarting the
    // resampler.
    EXPECT_EQ(source_.resampler_reinits(), 0u);
}

TEST_F(SimCapture, KeepOffLeavesTheTargetOut) {
    keep_off_.exclude_pid = kMusic;
    {
        std::lock_guard<std::mutex> hold(keep_off_.keep_off_lock);
        keep_off_.app_name = "Spotify.exe";
        keep_off_.generation = 3;
    }
    int result = -1;
    const auto x = run("except", 0, true, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status_.get(), "everything except Spotify.exe (process loopback)");
    EXPECT_NEAR(level_db(x, 500), -12.0, 0.3);
    // The excluded tone plays at -20 dB, so this asks for at least 30 dB of suppression.
    EXPECT_LT(level_db(x, 750), -50.0);
    EXPECT_EQ(keep_off_.exclude_state.load(), kKeptOff);
}

TEST_F(SimCapture, MicrophoneReachesItsSource) {
    std::atomic<bool> stop{false};
    MicSource mic;
    auto be = default_mic_backend(&stop);
    std::vector<std::string> printed;
    // The lambda fills the vector from the microphone thread; the test reads it after the join, so
    // it needs no lock.
    be.print = [&](const std::string& s) { printed.push_back(s); };
    auto t = qvplat::start_thread("test mic", [&] { mic_capture_thread(std::string(64, 'e'), mic, be); });
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    std::vector<float> out(2 * 4800);
    // Pulled while the microphone thread is still running, unlike run, which stops the capture
    // first.
    const int got = mic.pull(out.data(), 4800, mic.start_time());
    stop = true;
    t.join();
    EXPECT_EQ(got, 4800);
    std::vector<float> left(4800);
    for (int i = 0; i < 4800; ++i) left[i] = out[2 * i];
    EXPECT_NEAR(level_db(left, 300), -10.0, 0.3);
    EXPECT_TRUE(printed.empty());
}

}  // namespace

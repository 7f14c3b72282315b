// The sender's test sources: the beep's WAV bytes, the A/V pattern's rhythm,
// the test window on the simulated desktop, and the end of a calibration run.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/system/desktop.h"
#include "platform/sim/content.h"
#include "platform/process/process.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "platform/sim/validate.h"
#include "sender/loop/av_calibration.h"
#include "sender/media/test_window.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsend;

// Reads little-endian bytes: E4 12 00 00 gives 228 + 18 * 256 = 4836. The top byte is cast before
// its shift because a value of 0x80 or more would otherwise reach the sign bit of an int. There is
// no bounds check, so four bytes must remain from the offset.
std::uint32_t u32_at(const std::vector<std::uint8_t>& v, std::size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}
// Goes through uint16_t and then int16_t to get the sign back: bytes 80 C1 make 49536, which
// becomes -16000.
int s16_at(const std::vector<std::uint8_t>& v, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v[at] | v[at + 1] << 8));
}

TEST(TestSources, BeepWavBytes) {
    const auto w = beep_wav();
    // Fatal on a mismatch, because the reads below index the bytes unchecked. The 4800 data bytes
    // are 2400 samples of 16 bits, or 50 ms at 48000 Hz, and the RIFF size is the total less its
    // first 8 bytes, 4836.
    ASSERT_EQ(w.size(), 44u + 4800u);
    EXPECT_EQ(std::memcmp(w.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32_at(w, 4), 4836u);
    EXPECT_EQ(std::memcmp(w.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32_at(w, 16), 16u);
    // Two neighbouring 16-bit fields are read as one number, the first in the low half.
    EXPECT_EQ(u32_at(w, 20), 1u | 1u << 16);          // PCM, mono
    EXPECT_EQ(u32_at(w, 24), 48000u);
    EXPECT_EQ(u32_at(w, 28), 96000u);
    EXPECT_EQ(u32_at(w, 32), 2u | 16u << 16);         // block align 2, 16 bits
    EXPECT_EQ(std::memcmp(w.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32_at(w, 40), 4800u);
    EXPECT_EQ(s16_at(w, 44), 0);
    // At 1 kHz one cycle is 48 samples, so sample 1 is 16000 * sin(2 * pi / 48) = 2088. Samples 12
    // and 36 are the positive and negative peaks; offsets are in bytes, two for each sample.
    EXPECT_EQ(s16_at(w, 44 + 2), 2088);
    EXPECT_EQ(s16_at(w, 44 + 24), 16000);
    EXPECT_EQ(s16_at(w, 44 + 2 * 36), -16000);
}

TEST(TestSources, AvPatternFlashesAtTheStartOfEachPeriod) {
    struct Case {
        double t;
        bool white;
        std::int64_t k;
    } cases[] = {{0.0, true, 0},          {0.0999, true, 0},     {0.1, false, 0},  {1.004, false, 0},
                 {1.0042, true, 1},       {1.104, true, 1},      {1.1045, false, 1}, {241.0, true, 240},
                 {241.0 + 0.11, false, 240}};
    // A period is 241/240 s, about 1.00417 s, so 1.004 is still in period 0 and 1.0042 is in
    // period 1. At 241.0 exactly 240 periods have passed, and rounding must not drop that point
    // back into period 239.
    for (const auto& c : cases) {
        const AvPatternPoint p = av_pattern_at(c.t);
        EXPECT_EQ(p.white, c.white) << c.t;
        EXPECT_EQ(p.period_k, c.k) << c.t;
    }
}

// The flash window's picture and the beep on the render endpoint follow the
// same rhythm on the shared time line.
TEST(TestSources, FlashContentAndBeepSoundMatchThePattern) {
    qvplat::sim::Content c;
    c.kind = "av_flash";
    std::uint8_t px[4];
    // Whole milliseconds on either side of each edge: the second flash runs from 1004.17 to
    // 1104.17 ms, so 1004 is dark, 1005 and 1104 are white and 1105 is dark again.
    for (std::int64_t ms : {0, 99, 100, 1004, 1005, 1104, 1105, 241000}) {
        qvplat::sim::render_content(c, ms, 1, 1, px, 4);
        EXPECT_EQ(px[1] > 128, av_pattern_at(ms / 1000.0).white) << ms;
    }
    qvplat::sim::Sound s;
    s.kind = "av_beeps";
    // -6.0206 dBFS is an amplitude of 0.5, the value expected at the peaks.
    s.dbfs = -6.0206;
    float out[2];
    qvplat::sim::render_sound(s, 12, 1, out);             // 1 kHz: a quarter cycle at sample 12
    EXPECT_NEAR(out[0], 0.5, 1e-3);
    // Sample 2412 is 50 full cycles and a quarter, where a beep still sounding would read 0.5. The
    // zero therefore means silence and not a zero crossing.
    qvplat::sim::render_sound(s, 2400 + 12, 1, out);      // after 50 ms: quiet
    EXPECT_EQ(out[0], 0.0f);
    qvplat::sim::render_sound(s, 48200 + 12, 1, out);     // the next period at 241/240 s
    EXPECT_NEAR(out[0], 0.5, 1e-3);
}

TEST(TestSources, TestWindowIsOnTheDesktopUntilClosed) {
    qvplat::sim::TempMachine machine;
    TestWindow tw;
    ASSERT_TRUE(tw.open(1280, 720, false));
    const auto info = qvplat::window_info(tw.handle());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Quorvane Sender test window");
    EXPECT_EQ(info->class_name, "QvSenderTest");
    // The window opens at 40, 40, so the right and bottom edges are 40 + 1280 and 40 + 720.
    EXPECT_EQ(info->rect, (qvplat::ScreenRect{40, 40, 1320, 760}));
    EXPECT_EQ(qvplat::top_level_windows().front(), tw.handle());
    TestWindow second;
    ASSERT_TRUE(second.open(640, 360, true));
    EXPECT_NE(second.handle(), tw.handle());
    tw.close();
    // Uses the handle saved in info from before close(). The second window has to survive the
    // first one's closing.
    EXPECT_FALSE(qvplat::is_window(info->hwnd));
    EXPECT_FALSE(tw.exists());
    EXPECT_TRUE(second.exists());
}

// --beep wasapi on the default render endpoint: the shared float stream, the
// format line and the fall-back to the plain beep, by the endpoint's format.
TEST(TestSources, WasapiBeepFollowsTheEndpointMixFormat) {
    using qvplat::sim::Json;
    struct Case {
        const char* what;
        Json endpoint;   // merged into the default render endpoint; null: no endpoint
        std::string line;
        bool plain;
    };
    const std::string refused = "beep: WASAPI not available (format), using PlaySound\n";
    // Three outcomes: the shared stream with its line, a refused format with a line and the plain
    // beep, and the plain beep with an empty line when the endpoint is missing, can't be activated
    // or has no readable format.
    const Case cases[] = {
        {"default format", Json::object(), "beep: WASAPI shared, 48000 Hz 2 ch, buffer 20.0 ms, stream latency 10.0 ms\n",
         false},
        {"6 ch float at 44100, 3 ms period",
         {{"mix_format", {{"rate", 44100}, {"channels", 6}, {"bits", 32}, {"float", true}}}, {"clock", {{"packet_ms", 3}}}},
         "beep: WASAPI shared, 44100 Hz 6 ch, buffer 20.0 ms, stream latency 3.0 ms\n", false},
        {"16-bit integer", {{"mix_format", {{"rate", 48000}, {"channels", 2}, {"bits", 16}, {"float", false}}}}, refused, true},
        {"initialize refused", {{"fail", {{"initialize", 2290679816u}}}}, refused, true},
        {"format unreadable", {{"mix_format", "none"}}, "", true},
        {"activate refused", {{"fail", {{"activate", 2147942405u}}}}, "", true},
        {"no render endpoint", nullptr, "", true},
    };
    for (const auto& c : cases) {
        qvplat::sim::TempMachine machine;
        Json doc = qvplat::sim::to_json(qvplat::sim::basic_machine());
        doc["audio"]["render"] = Json::array();
        if (!c.endpoint.is_null()) {
            Json ep = {{"id", "{0.0.0.00000000}.{spk}"}, {"default", true}};
            // Replaces whole top-level keys and does not merge inside them, so a case that sets
            // mix_format must give all of its fields.
            for (auto& [k, v] : c.endpoint.items()) ep[k] = v;
            doc["audio"]["render"].push_back(ep);
        }
        // Checks the document first, so a mistyped case fails with the validator's message and
        // isn't mistaken for a refused beep.
        ASSERT_EQ(qvplat::sim::validate_machine(doc), "") << c.what;
        ASSERT_EQ(qvplat::sim::write_machine_document(machine.folder(), doc), qvplat::Err::ok) << c.what;
        TestWindow tw;
        // Starts as false, so the cases that expect the plain beep pass only if the call sets it.
        bool plain = false;
        EXPECT_EQ(tw.start_wasapi_beeps(plain), c.line) << c.what;
        EXPECT_EQ(plain, c.plain) << c.what;
        // The stream's beep is a sound of this process on the endpoint.
        bool playing = false;
        for (const auto& sess : qvplat::sim::audio_model()->sessions)
            playing = playing || (sess.pid == qvplat::current_process_id() && sess.state == "active" &&
                                  sess.sound.kind == "av_beeps");
        EXPECT_EQ(playing, !c.plain) << c.what;
        tw.close();
    }
}

// Binary mode keeps the line end as written. A file that can't be opened gives an empty string, so
// the comparison fails without an exception.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A probe fed the sender's view of nine flashes, each beep 40..46 ms late.
AvProbe probe_with_lags(const std::vector<double>& lags_ms) {
    AvProbe probe;
    // The silence before a beep is taken from the start of quiet, so no gap may exceed its 96000
    // values. The longest is usually the first, 1 s plus the first lag: 48480 samples for 10 ms.
    std::vector<float> quiet(96000, 0.0f), loud(2400, 0.5f);
    std::int64_t pos = 0;
    gpu::TextureDesc d;
    d.width = 4;
    d.height = 4;
    std::shared_ptr<gpu::Texture> black, white;
    gpu::Texture::create(d, black);
    gpu::Texture::create(d, white);
    std::memset(white->slice(0), 0xFF, white->slice_bytes());
    for (std::size_t i = 0; i < lags_ms.size(); ++i) {
        const double flash = 1.0 + static_cast<double>(i);
        // A black picture half a second before each white one makes every flash a fresh change
        // from dark to light.
        probe.picture(*black, flash - 0.5);
        probe.picture(*white, flash);
        const auto beep = static_cast<std::int64_t>(std::llround((flash + lags_ms[i] / 1000.0) * 48000));
        // Silence fills the stretch from the end of the last beep to this one, so the sound
        // positions run on without a hole. A beep must not start before the previous one has
        // ended, or the count would be negative.
        probe.sound(quiet.data(), static_cast<int>(beep - pos), pos);
        probe.sound(loud.data(), 2400, beep);
        pos = beep + 2400;
    }
    return probe;
}

TEST(TestSources, CalibrationSavesTheMedianOrRefuses) {
    qvtest::TempDir dir;
    const auto file = dir.path / "av-offset.txt";
    std::vector<std::string> lines;
    const AvProbe good = probe_with_lags({10, 20, 40, 41, 42, 43, 44, 45, 46});
    ASSERT_EQ(good.flashes().size(), 9u);
    ASSERT_EQ(good.beeps().size(), 9u);
    EXPECT_EQ(av_finish(good, 0, true, file, lines), 0);
    ASSERT_EQ(lines.size(), 2u);
    // Nine pairs go in and seven are reported: the first two, 10 and 20 ms, are left out. The
    // median of 40 to 46 is 43, while with all nine it would have been 42.
    EXPECT_EQ(lines[0],
              "A/V result: sound +43.0 ms after the picture (with 0 ms applied), spread 2.0 ms, 7 pairs, min +40.0 max "
              "+46.0\n");
    EXPECT_EQ(lines[1], "calibration saved: this PC's sound will be moved 43 ms earlier from the next Start\n");
    EXPECT_EQ(read_all(file), "43\n");

    // Unsteady: not saved, the old file stays.
    EXPECT_EQ(av_finish(probe_with_lags({0, 0, 20, 30, 40, 45, 50, 55, 60}), 0, true, file, lines), 5);
    // The refused run returns 5 and leaves the earlier result untouched, so an unsteady
    // measurement can't replace a good one.
    EXPECT_EQ(read_all(file), "43\n");
    // The same run without calibrating only reports.
    EXPECT_EQ(av_finish(probe_with_lags({0, 0, 20, 30, 40, 45, 50, 55, 60}), 0, false, file, lines), 0);

    // A file that cannot be written.
    EXPECT_EQ(av_finish(good, 0, true, dir.path / "missing" / "av-offset.txt", lines), 5);
    // The folder "missing" was never created, so the write fails although the run itself is
    // steady. lines keeps growing over the calls, hence the look at its last entry.
    EXPECT_EQ(lines.back(), "calibration NOT saved: can't write av-offset.txt\n");
}

}  // namespace

// The microphone in the sender's loop: its level in the main mix, the
// duplicate-voice check fed from the mic and the game mix, and its own AAC
// track with the restart after Be-right-back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "sender/sound/mic_track.h"
#include "tests/sender/support/ffmpeg_env.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using qvsend::SenderMic;
using qvsend::SenderSettings;
using qvsend::SenderState;

// Seconds, not ticks: each stamp in these tests is kT0 plus a sample index divided by 48000. The
// start is not 0, so clock time and time since the start cannot be swapped unnoticed.
constexpr double kT0 = 5000.0;   // the loop's start on the performance clock
constexpr int kBlock = 1024;

// The phase comes from the absolute sample index, so packets and blocks cut at different places
// still join into one unbroken sine.
float tone(std::int64_t n, double hz, double amp) {
    return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0));
}

// Speech-like: noise in 200 ms syllables, some of them pauses.
float voice(std::int64_t n, std::uint64_t seed) {
    // The echo reads the voice 80 ms back, which gives negative indexes in the first blocks; there
    // it has not begun yet.
    if (n < 0) return 0.0f;
    // A fixed bit mixer instead of a random generator: the same index and seed give the same value
    // in any order, so the mic and its delayed copy can be computed separately and still match.
    auto hash = [](std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    };
    const std::int64_t slot = n / 9600;
    // The hash depends on the seed and the 200 ms slot, so about three slots in ten are silent and
    // two seeds pause at different times.
    if (hash(seed * 7919 + static_cast<std::uint64_t>(slot)) % 10 < 3) return 0.0f;
    // Half a sine over the 9600 samples of a slot: it starts at zero and falls back towards zero,
    // so syllables meet without clicks.
    const double edge = std::sin(std::numbers::pi * static_cast<double>(n % 9600) / 9600.0);
    // The remainder runs from 0 to 20000, which maps to -1.0 to 1.0 before the 0.3 peak is
    // applied.
    const double noise = static_cast<double>(hash(seed ^ (static_cast<std::uint64_t>(n) << 8)) % 20001) / 10000.0 - 1.0;
    return static_cast<float>(0.3 * edge * noise);
}

SenderSettings mic_settings(bool into_main) {
    SenderSettings s;
    s.mic = std::string(64, 'a');
    // This picks the path under test: true mixes the mic into the main sound and opens no encoder,
    // false gives it a track of its own.
    s.mic_into_main = into_main;
    return s;
}

// Pushes the mic's sound in 10 ms packets, stamped on the sample grid, up to
// (not including) sample `to`.
struct MicFeeder {
    SenderMic& mic;
    std::int64_t pushed = 0;
    template <typename F>
    void until(std::int64_t to, F sample) {
        std::vector<float> p(480);
        // Packets are whole and pushed is kept between calls. until(5824) ends with pushed at
        // 6240, and the next call goes on from there without a gap or a repeat.
        for (; pushed < to; pushed += 480) {
            for (int i = 0; i < 480; ++i) p[static_cast<std::size_t>(i)] = sample(pushed + i);
            mic.source().push_mono(p.data(), 480, kT0 + static_cast<double>(pushed) / 48000.0, false);
        }
    }
};

// The expected peak serves twice: it is compared with the mix, and a peak above 0 also means
// mic_sending must be true.
struct MixCase {
    const char* name;
    int muted;
    float vol_db;
    bool quiet;           // Be-right-back or a sync cue
    bool held_off;        // restarted after the blocks' times
    double peak;          // the mic's peak in the mix
};

TEST(SenderMic, MainMixTakesTheMicAtTheMixSetting) {
    const MixCase cases[] = {
        {"level 0 dB", 0, 0.0f, false, false, 0.1},
        {"level -6 dB", 0, -6.0f, false, false, 0.1 * std::pow(10.0, -6.0 / 20.0)},
        {"level +6 dB", 0, 6.0f, false, false, 0.1 * std::pow(10.0, 6.0 / 20.0)},
        {"muted", 1, 0.0f, false, false, 0.0},
        {"brb or cue", 0, 0.0f, true, false, 0.0},
        {"before the restart", 0, 0.0f, false, true, 0.0},
    };
    for (const MixCase& c : cases) {
        SenderState st;
        SenderMic mic(mic_settings(true), st, nullptr);
        mic.mix_state().muted.store(c.muted);
        mic.mix_state().vol_db.store(c.vol_db);
        if (c.held_off) {
            qvsender::OutputWriter w;
            // The restart time is 100 s after kT0 while the blocks cover only 0.64 s, so the whole
            // case runs with the mic held off.
            mic.restart(false, kT0 + 100.0, w, {});
        }
        MicFeeder feed{mic};
        std::vector<float> mix(2 * kBlock);
        double peak = 0;
        for (int b = 0; b < 30; ++b) {
            const std::int64_t at = static_cast<std::int64_t>(b) * kBlock;
            // The mic is fed 4800 samples (100 ms) past the end of the block, so the mixer does
            // not run out of sound at the block's edge.
            feed.until(at + kBlock + 4800, [](std::int64_t n) { return tone(n, 1000.0, 0.1); });
            // The buffer is cleared for each block, so the peak found below is the mic's alone and
            // does not build up.
            std::fill(mix.begin(), mix.end(), 0.0f);
            mic.mix_into_main(mix.data(), kBlock, kT0 + static_cast<double>(at) / 48000.0, c.quiet, false);
            // The first 20 blocks (about 427 ms) are left out, so what happens while the mic
            // starts does not count. Only the right channel is read.
            if (b >= 20)
                for (int i = 0; i < kBlock; ++i) peak = std::max(peak, static_cast<double>(std::fabs(mix[2 * i + 1])));
        }
        // One percent of the expected peak, plus a small fixed part because the silent cases would
        // otherwise have no tolerance at all.
        EXPECT_NEAR(peak, c.peak, 0.01 * c.peak + 1e-6) << c.name;
        EXPECT_EQ(st.mic_sending.load(), c.peak > 0) << c.name;
        // The level is the mic's own, whatever the mix setting; silence
        // while it is held off.
        mic.second(0.0);
        // A sine of peak 0.1 has an RMS of 0.0707, about -23 dB. The muted case expects that too,
        // since muting changes the mix and not the measured level.
        if (c.quiet || c.held_off)
            EXPECT_LT(st.mic_db.load(), -100.0) << c.name;
        else
            EXPECT_NEAR(st.mic_db.load(), 20.0 * std::log10(0.1 / std::sqrt(2.0)), 0.3) << c.name;
    }
}

TEST(SenderMic, ReconnectingMixIsNotReportedAsSending) {
    SenderState st;
    SenderMic mic(mic_settings(true), st, nullptr);
    MicFeeder feed{mic};
    std::vector<float> mix(2 * kBlock);
    for (int b = 0; b < 10; ++b) {
        feed.until((b + 1) * kBlock + 4800, [](std::int64_t n) { return tone(n, 1000.0, 0.1); });
        // The last argument marks the reconnecting state; the same call with false there reports
        // the mic as sending in the level cases above.
        mic.mix_into_main(mix.data(), kBlock, kT0 + b * kBlock / 48000.0, false, true);
    }
    EXPECT_FALSE(st.mic_sending.load());
}

struct EchoCase {
    const char* name;
    std::uint64_t game_seed;   // the seed of the voice in the game sound
    // 2 means the voice was found in the game sound, 1 that it was looked for and not found.
    int verdict;
    const char* line;
};

// The mic's voice comes back 80 ms later at half level in the game sound
// (or another voice plays there); the game's own tone plays throughout.
TEST(SenderMic, VoiceCheckFindsTheMicInTheGameSound) {
    const EchoCase cases[] = {
        {"echo", 11, 2, "voice check: your voice is very likely ALSO in Game and apps (it may be on stream twice)"},
        {"another voice", 12, 1, "voice check: voice not in Game and apps"},
    };
    const double offset = 0.038;
    // 80 ms at 48 samples per millisecond, 3840 samples.
    const std::int64_t lag = 80 * 48;
    for (const EchoCase& c : cases) {
        SenderState st;
        SenderMic mic(mic_settings(true), st, nullptr);
        MicFeeder feed{mic};
        std::vector<float> mix(2 * kBlock);
        std::string lines;
        for (std::int64_t pos = 0; pos < 48000 * 9; pos += kBlock) {
            feed.until(pos + kBlock + 4800, [](std::int64_t n) { return voice(n, 11); });
            // The game mix is taken at t + offset.
            const std::int64_t g = pos + static_cast<std::int64_t>(offset * 48000);
            for (int i = 0; i < kBlock; ++i) {
                // With seed 11 this is the mic's own voice 80 ms late; with seed 12 the pauses and
                // the noise both differ, so nothing should line up.
                const float v = 0.5f * voice(g + i - lag, c.game_seed) + tone(g + i, 440.0, 0.05);
                mix[2 * i] = mix[2 * i + 1] = v;
            }
            const double t = kT0 + static_cast<double>(pos) / 48000.0;
            // The game sound must be handed over before mix_into_main, which adds the mic to this
            // same buffer. The other way round, the check would find the mic in its own mix.
            mic.feed_game(t + offset, mix.data(), kBlock);
            mic.mix_into_main(mix.data(), kBlock, t, false, false);
            // 47 blocks are 48128 samples, just over a second, so the nine seconds give eight
            // calls, and the lines from all of them are collected.
            if ((pos / kBlock) % 47 == 46) lines += mic.second(offset);
        }
        EXPECT_EQ(st.voice_dup.load(), c.verdict) << c.name << "\n" << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.name << "\n" << lines;
        if (c.verdict == 2) {
            EXPECT_NEAR(st.voice_dup_lag_ms.load(), 80, 2);
            EXPECT_EQ(st.voice_dup_strong.load(), 1);
            EXPECT_GE(st.voice_dup_corr.load(), 50);
            // Game sound taken at t + 38 ms goes out with the mic's sound of time t, so an echo
            // captured 80 ms late is heard 42 ms late.
            EXPECT_NEAR(st.voice_dup_out_ms.load(), 80 - 38, 2);
        } else {
            EXPECT_EQ(st.voice_dup_strong.load(), 0);
            EXPECT_EQ(st.voice_dup_out_ms.load(), -999);
        }
    }
}

TEST(SenderMic, NoMicMeansNoVoiceCheckAndNoLevel) {
    SenderState st;
    SenderSettings s;
    // The default settings name no mic. The loop may still make its usual calls, which must leave
    // the mix untouched and return no text.
    SenderMic mic(s, st, nullptr);
    EXPECT_FALSE(mic.used());
    std::vector<float> mix(2 * kBlock, 0.25f);
    mic.feed_game(kT0, mix.data(), kBlock);
    mic.mix_into_main(mix.data(), kBlock, kT0, false, false);
    EXPECT_EQ(mix[0], 0.25f);
    EXPECT_EQ(mic.second(0.0), "");
    EXPECT_EQ(st.mic_db.load(), -999.0);
}

class SenderMicTrack : public ::testing::Test {
protected:
    void SetUp() override {
        // The FFmpeg function table has to be loaded before any encoder is opened; a fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(qvtest::load_built_ffmpeg());
        qvsender::ffmpeg().av_log_set_level(AV_LOG_QUIET);
    }
};

TEST_F(SenderMicTrack, OwnTrackEncodesTheMicAndRestartsAfresh) {
    SenderState st;
    std::string printed;
    SenderMic mic(mic_settings(false), st, [&](const std::string& l) { printed += l; });
    mic.open_track({});
    ASSERT_NE(mic.encoder(), nullptr);
    EXPECT_EQ(mic.encoder()->ch_layout.nb_channels, 1);
    EXPECT_EQ(mic.encoder()->bit_rate, 96000);

    qvsender::OutputWriter w;
    AVStream stream{};
    mic.attach(w, &stream);
    EXPECT_TRUE(w.direct_writes);
    EXPECT_EQ(w.mic, &stream);

    MicFeeder feed{mic};
    int packets = 0, drains = 0;
    auto drain = [&](AVCodecContext* enc) {
        ++drains;
        auto& f = qvsender::ffmpeg();
        qvsender::PacketPtr p(f.av_packet_alloc());
        // One frame sent may yield no packet or several, so the encoder is read until it has
        // nothing more to give.
        while (f.avcodec_receive_packet(enc, p.get()) == 0) {
            ++packets;
            f.av_packet_unref(p.get());
        }
    };
    // One second in steps of 50 ms: every frame that ends 60 ms behind goes out.
    for (int step = 1; step <= 20; ++step) {
        feed.until(step * 2400 + 4800, [](std::int64_t n) { return tone(n, 1000.0, 0.1); });
        mic.write_track(kT0 + step * 0.05, kT0, false, false, drain);
    }
    // 60 ms is 2880 samples, so 45120 of the 48000 are due: 44 whole frames of 1024. The drain
    // runs once per frame, while packets may lag by two because the encoder holds sound back.
    const int frames = (48000 - 2880) / 1024;
    EXPECT_EQ(drains, frames);
    EXPECT_GE(packets, frames - 2);
    EXPECT_TRUE(st.mic_sending.load());
    mic.second(0.0);
    EXPECT_NEAR(st.mic_db.load(), 20.0 * std::log10(0.1 / std::sqrt(2.0)), 0.5);

    // Be-right-back: the mic is held off, a fresh encoder takes over and the
    // writer drops what came before the restart.
    AVCodecContext* old = mic.encoder();
    mic.restart(true, kT0 + 1.0, w, {});
    EXPECT_NE(mic.encoder(), nullptr);
    EXPECT_NE(mic.encoder(), old);
    // The writer's limit is counted in samples: 44 frames make 45056, the point where the new
    // encoder's sound carries on.
    EXPECT_EQ(w.mic_min_ts, frames * 1024);
    EXPECT_FALSE(w.mic_wait_key);
    EXPECT_FALSE(st.mic_sending.load());
    mic.write_track(kT0 + 1.5, kT0, true, false, drain);
    EXPECT_FALSE(st.mic_sending.load());
    mic.second(0.0);
    EXPECT_LT(st.mic_db.load(), -100.0);
    EXPECT_TRUE(printed.empty()) << printed;
}

TEST_F(SenderMicTrack, SendingFollowsTheMicAfterAnUnplug) {
    SenderState st;
    SenderMic mic(mic_settings(false), st, [](const std::string&) {});
    mic.open_track({});
    qvsender::OutputWriter w;
    AVStream stream{};
    mic.attach(w, &stream);
    MicFeeder feed{mic};
    auto drain = [](AVCodecContext* enc) {
        auto& f = qvsender::ffmpeg();
        qvsender::PacketPtr p(f.av_packet_alloc());
        while (f.avcodec_receive_packet(enc, p.get()) == 0) f.av_packet_unref(p.get());
    };
    for (int step = 1; step <= 10; ++step) {
        feed.until(step * 2400 + 4800, [](std::int64_t n) { return tone(n, 1000.0, 0.1); });
        mic.write_track(kT0 + step * 0.05, kT0, false, false, drain);
    }
    EXPECT_TRUE(st.mic_sending.load());
    // Unplugged: nothing more arrives, and once the held sound is used up the
    // status no longer says the mic is sent.
    for (int step = 11; step <= 30; ++step) mic.write_track(kT0 + step * 0.05, kT0, false, false, drain);
    EXPECT_FALSE(st.mic_sending.load());
}

TEST(SenderMic, MicInTheMainTrackStartsAtTheSavedSetting) {
    qvtest::TempDir dir("qv-mic-track");
    qvtest::EnvGuard env;
    env.set("LOCALAPPDATA", dir.path.string());
    std::filesystem::create_directories(dir.path / "Quorvane");
    // The saved setting must be in place before start_mix_setting; the folder is found through
    // LOCALAPPDATA, which is set to the temporary one above.
    qvtest::put(dir.path / "Quorvane" / "mic-mix.txt", "muted=1 vol_db=-7.5\n");
    SenderState st;
    std::string printed;
    SenderMic mic(mic_settings(true), st, [&](const std::string& l) { printed += l; });
    mic.open_track({});
    EXPECT_EQ(mic.encoder(), nullptr);   // no track of its own
    qvsender::OutputWriter w;
    mic.attach(w, nullptr);
    EXPECT_FALSE(w.direct_writes);
    mic.start_mix_setting();
    // The whole text is compared, so open_track and attach must print nothing on this path.
    EXPECT_EQ(printed, "mic: mixed into the main sound track (one-track plan), MUTED, level -7.5 dB\n");
    EXPECT_TRUE(st.mic_mix.load());
    EXPECT_EQ(st.mic_muted.load(), 1);
    EXPECT_EQ(st.mic_vol_db.load(), -7.5f);
    // The setting has to reach both places: the status shown to others and the mix state that
    // mix_into_main works from.
    EXPECT_EQ(mic.mix_state().muted.load(), 1);
    mic.stop();
    EXPECT_FALSE(st.mic_mix.load());
}

}  // namespace

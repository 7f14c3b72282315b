// The dial loop, the target check and the stall lines, with an injected dial
// attempt and clock (no network).
#include <gtest/gtest.h>

#include <cstdio>

#include "sender/start/ffmpeg_startup.h"
#include "sender/media/output_writer.h"
#include "sender/media/srt_link.h"
#include "tests/sender/support/ffmpeg_env.h"

using namespace qvsender;

namespace {

// Builds a pairing that is complete apart from its host, so in the target checks the outcome turns
// on the address alone.
qvlink::Pairing pairing(const std::string& host) {
    qvlink::Pairing p;
    p.host = host;
    p.paired = true;
    p.secret.fill(7);
    return p;
}

// Runs the dial loop on a fake clock. Sleeping advances the clock instead of waiting, so several
// seconds of retries take no real time, and the counters record which hooks were called.
class DialLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qvtest::load_built_ffmpeg());
        out = std::tmpfile();
        err = std::tmpfile();
        lines = {out, err};
        hooks.now = [this] { return clock; };
        hooks.sleep_ms = [this](int ms) {
            clock += ms / 1000.0;
            ++sleeps;
            // Called after the clock and the counter have moved, so a test that acts at sleeps ==
            // 3 does so during the third sleep.
            if (on_sleep) on_sleep();
        };
        hooks.write_status = [this] { ++status_writes; };
        hooks.start_dial_ticker = [this] { ++tickers; };
        hooks.set_sending = [this](bool v) { sending = v; };
        params.paired_target = true;
        params.pairing = pairing("192.168.77.2");
        params.url = "srt://192.168.77.2:9010?mode=caller&latency=180000&pbkeylen=16";
        params.passphrase = "0123456789abcdef0123456789abcdef";
        params.retry = true;
        params.display_name = "STREAMPC";
        // Fails each time with EIO, the "Input/output error" in the expected messages, and checks
        // that the passphrase is handed over separately and not inside the URL.
        params.attempt = [this](AVIOContext**, const std::string& url, const std::string& pass) {
            ++attempts;
            EXPECT_EQ(url.find(pass), std::string::npos);
            return AVERROR(EIO);
        };
    }
    void TearDown() override {
        std::fclose(out);
        std::fclose(err);
    }
    int dial() {
        AVIOContext* slot = nullptr;
        return dial_output(params, &slot, flags, hooks, lines);
    }

    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    Lines lines;
    LinkHooks hooks;
    qvsend::SenderState state;   // the process's flags; the dial only holds views of them
    // Refers to state, so it has to be declared after it: members are initialised in the order of
    // declaration.
    LinkFlags flags{state};
    DialParams params;
    double clock = 100.0;
    int sleeps = 0, attempts = 0, status_writes = 0, tickers = 0;
    bool sending = false;
    std::function<void()> on_sleep;
};

}  // namespace

TEST(SrtTarget, OnlyDottedAddressesInTheLinkRangesAreDialled) {
    struct Case { const char* host; bool ok; };
    const Case cases[] = {
        {"127.0.0.1", true},     {"192.168.1.20", true}, {"10.77.0.2", true},   {"100.64.77.2", true},
        {"172.16.77.2", true},   {"8.8.8.8", false},     {"100.128.0.1", false}, {"172.32.0.1", false},
        {"streampc.local", false}, {"", false},          {"192.168.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(target_allowed(pairing(c.host)), c.ok) << c.host;
    auto expired = pairing("192.168.1.20");
    expired.paired = false;
    EXPECT_FALSE(target_allowed(expired));

    int attempts = 0;
    DialParams p;
    p.paired_target = true;
    p.pairing = pairing("8.8.8.8");
    // The comma expression counts the call and then returns 0, which means connected.
    p.attempt = [&](AVIOContext**, const std::string&, const std::string&) { return ++attempts, 0; };
    AVIOContext* slot = nullptr;
    // A refused target gives the same error as a host that does not answer, and the attempt
    // function is not called.
    EXPECT_EQ(dial_once(p, &slot), AVERROR(ETIMEDOUT));
    EXPECT_EQ(attempts, 0);
    p.pairing = pairing("127.0.0.1");
    EXPECT_EQ(dial_once(p, &slot), 0);
    EXPECT_EQ(attempts, 1);
}

TEST_F(DialLoop, RunLengthGivesUpWithTheUrlCutAtTheQuestionMark) {
    // The limit only ends the dial after a failed attempt: at 4 s there is still time, and the
    // attempt at 6 s is the first one past the 5 s. Result 6 stands for giving up.
    params.run_length = 5;
    EXPECT_EQ(dial(), 6);
    // Four attempts fail, but the notice is printed once.
    EXPECT_EQ(qvtest::file_text(out),
              "Can't reach STREAMPC (is the Quorvane Receiver running there?). Trying again every 2 s.\n");
    EXPECT_EQ(qvtest::file_text(err), "cannot open srt://192.168.77.2:9010: Input/output error\n");
    EXPECT_EQ(attempts, 4);   // at 0, 2, 4 and 6 s
    EXPECT_TRUE(flags.stop);
    EXPECT_FALSE(flags.retry);
    EXPECT_TRUE(sending);
    EXPECT_EQ(tickers, 1);
}

TEST_F(DialLoop, OutOfRangeTargetIsNeverDialledButRetried) {
    params.pairing = pairing("8.8.4.4");
    params.run_length = 3;
    EXPECT_EQ(dial(), 6);
    EXPECT_EQ(attempts, 0);
    // Only the pairing was changed, so the message still shows the address from params.url. The
    // timeout text comes from the target check, as no attempt was made.
    EXPECT_EQ(qvtest::file_text(err), "cannot open srt://192.168.77.2:9010: Connection timed out\n");
}

TEST_F(DialLoop, StopSignalsEndTheWait) {
    struct Case {
        const char* what;
        bool event, file, flag;
        int code;
    };
    const Case cases[] = {
        {"stop event", true, false, false, 12},
        {"stop file", false, true, false, 12},
        {"stop flag alone", false, false, true, 0},
    };
    // The rows share one fixture, so the flags and counters that a dial changes are put back
    // before each.
    for (const auto& c : cases) {
        flags.stop = false;
        flags.stop_requested = false;
        status_writes = 0;
        sleeps = 0;
        bool armed = false;
        hooks.stop_event = [&] { return c.event && armed; };
        hooks.stop_file = [&](bool) { return c.file && armed; };
        on_sleep = [&] {
            // The stop appears during the third sleep, long before the 2 s between attempts are
            // over, so the dial can only end at a count of 3 if it looks for a stop after each
            // short step.
            if (sleeps == 3) {
                armed = true;
                if (c.flag) flags.stop = true;
            }
        };
        EXPECT_EQ(dial(), c.code) << c.what;
        EXPECT_EQ(sleeps, 3) << c.what;   // within one 100 ms step
        EXPECT_EQ(status_writes, 1) << c.what;
        EXPECT_FALSE(flags.retry) << c.what;
    }
}

TEST_F(DialLoop, TheProcessStateShowsTheRetryAndTheStopRequest) {
    bool retry_seen = false, armed = false;
    hooks.stop_event = [&] { return armed; };
    on_sleep = [&] {
        // Latched, because the retry flag is already cleared again when dial() returns.
        retry_seen = retry_seen || state.retry.load();
        if (sleeps == 5) armed = true;
    };
    EXPECT_EQ(dial(), 12);
    EXPECT_TRUE(retry_seen);               // the status file says "retry" while the first dial waits
    EXPECT_FALSE(state.retry.load());
    EXPECT_TRUE(state.stop_requested.load());   // and "stop_requested" once a stop ended it
    EXPECT_TRUE(state.stop.load());
}

// The connect itself succeeds, yet the dial has to return 12 and not 1: a stop that arrived
// meanwhile wins over the new connection.
TEST_F(DialLoop, StopEventSetDuringASuccessfulConnectEndsTheDial) {
    bool event = false;
    hooks.stop_event = [&] { return event; };
    params.attempt = [&](AVIOContext**, const std::string&, const std::string&) {
        event = true;   // the tray's Stop arrives while the connect is under way
        return 0;
    };
    EXPECT_EQ(dial(), 12);
    EXPECT_TRUE(state.stop_requested.load());
    EXPECT_TRUE(state.stop.load());
    EXPECT_EQ(status_writes, 1);
}

TEST_F(DialLoop, ConnectedDialChecksTheStopFileOnceMore) {
    params.attempt = [this](AVIOContext**, const std::string&, const std::string&) { return ++attempts, 0; };
    EXPECT_EQ(dial(), 1);
    // Reports the file only when asked with forced set, so the ordinary polls miss it and only the
    // extra check after a successful connect can find it.
    hooks.stop_file = [](bool forced) { return forced; };
    EXPECT_EQ(dial(), 12);
    EXPECT_EQ(qvtest::file_text(out), "stop requested (file) during the dial\n");
    EXPECT_EQ(status_writes, 1);
}

TEST(StallReport, LinesAndOneKeyFrameRequestPerTwoSeconds) {
    std::FILE* out = std::tmpfile();
    Lines lines{out, out};
    OutputWriter w;
    std::atomic<std::uint64_t> captured{0};
    w.captured_frames = [&captured] { return captured.load(); };
    std::atomic<std::int64_t> stall_n{-1}, stall_max{-1};   // the status file's values
    w.stall_n_out = &stall_n;
    w.stall_max_ms_out = &stall_max;
    // Milliseconds since midnight: 13 h, 5 min and 9 s make 47109 s, and with the 42 ms that is
    // 47109042, printed as 13:05:09.042Z.
    const std::int64_t t = ((13 * 60 + 5) * 60 + 9) * 1000LL + 42;
    // Stores 0 frames at 10.0 s as the base for the next rate.
    stall_report(w, 20, 10, 0, 10.0, t, lines);   // a short turn only samples
    EXPECT_EQ(stall_n.load(), -1);
    captured = 60;
    // 60 frames in the 1.0 s since the last sample give 60 fps. The printed turn is rounded to 151
    // ms, while the stored maximum is cut to 150.
    stall_report(w, 150.7, 12, 0, 11.0, t, lines);
    EXPECT_EQ(stall_n.load(), 1);
    EXPECT_EQ(stall_max.load(), 150);
    captured = 90;
    // The turn takes only 40 ms but still counts as a stall, with 120 ms in send_frame and 7
    // skipped. The last key frame request was 1 s ago, so no new one is made.
    stall_report(w, 40, 120, 7, 12.0, t, lines);
    captured = 150;
    // 60 more frames in 1.5 s give 40 fps, and 2.5 s after the request at 11.0 s a new one is
    // allowed.
    stall_report(w, 130, 20, 0, 13.5, t, lines);
    EXPECT_EQ(qvtest::file_text(out),
              "stall 13:05:09.042Z: send_frame 12 ms, iteration 151 ms, skipped 0, captured 60 fps, keyframe requested\n"
              "stall 13:05:09.042Z: send_frame 120 ms, iteration 40 ms, skipped 7, captured 30 fps\n"
              "stall 13:05:09.042Z: send_frame 20 ms, iteration 130 ms, skipped 0, captured 40 fps, keyframe requested\n");
    EXPECT_EQ(w.stall.stalls, 3u);
    EXPECT_EQ(w.stall.max_stall_ms, 150);
    EXPECT_EQ(w.stall.keyframe_requests, 2u);
    EXPECT_TRUE(w.keyframe_request);
    EXPECT_EQ(stall_n.load(), 3);
    EXPECT_EQ(stall_max.load(), 150);
    // A counter that starts again gives no rate rather than a wrapped one.
    std::rewind(out);
    captured = 5;
    // The counter fell from 150 to 5; an unsigned difference would wrap to a huge number, so the
    // rate is reported as 0.
    stall_report(w, 130, 20, 0, 16.0, t, lines);
    // After the rewind the new line overwrites the start of the file and older text stays behind
    // it, so the test searches instead of comparing the whole.
    EXPECT_NE(qvtest::file_text(out).find("skipped 0, captured 0 fps, keyframe requested\n"), std::string::npos)
        << qvtest::file_text(out);
    std::fclose(out);
}

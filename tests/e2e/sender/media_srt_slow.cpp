// The media path end to end: quorvane-media-driver sends generated pictures
// and tones through the sender's encoders, output and SRT link to
// quorvane-peer --media, which reports what arrived. Runs in the test
// network namespace (192.168.77.2 is a local address there).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/gpu/device.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/process/thread_start.h"
#include "tests/e2e/support/media_link.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string secret(64, 'c');
const std::string other_secret(64, 'd');

using qvtest::Proc;

std::unique_ptr<Proc> peer(int port, const std::string& with_secret) {
    return qvtest::media_listener(port, with_secret);
}

std::unique_ptr<Proc> driver(std::vector<std::string> args) { return qvtest::media_driver(std::move(args), secret); }

// The last frame of a run carries this cue, so its arrival shows.
const std::string last_cue = "4095";

// The driver (run with "--cue <last frame>:4095 --hold") has written all and
// holds the connection open: it closes once the last frame's cue arrived on
// `pid`, since SRT's live mode drops at the close what is still on its way.
void close_after_last(Proc& d, Proc& p, const std::string& pid) {
    ASSERT_TRUE(d.wait_for("driver frames ", 30)) << d.text();
    p.wait_for("cue 1 pid " + pid + " number " + last_cue, 10);
    d.say("close");
}

using Summary = qvtest::PeerSummary;
constexpr auto summary = qvtest::peer_summary;

// The "<hz>:<dBFS>" levels and the dropout count of a sound stream's "tones" line.
struct Tones {
    std::map<int, double> db;
    long dropouts = -1;
};
Tones tones(const std::string& text, int conn, const char* pid) {
    Tones t;
    const std::string head = "tones " + std::to_string(conn) + " pid " + pid + " ";
    const auto at = text.find(head);
    if (at == std::string::npos) return t;
    std::istringstream line(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
    std::string word;
    while (line >> word) {
        if (word == "dropouts") line >> t.dropouts;
        const auto colon = word.find(':');
        if (colon != std::string::npos && word[0] != '"') t.db[std::stoi(word)] = std::stod(word.substr(colon + 1));
    }
    return t;
}

class MediaSrt : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<qvplat::sim::TempMachine>(qvtest::SenderWorld::default_machine());
    }
    std::unique_ptr<qvplat::sim::TempMachine> machine;
};

}  // namespace

TEST_F(MediaSrt, H264WithTwoTracksArrivesEncryptedWithItsMetadata) {
    auto p = peer(9011, secret);
    auto d = driver({"--to", "192.168.77.2:9011", "--codec", "h264", "--fps", "30", "--seconds", "3", "--tracks", "1",
                     "--cue", "89:" + last_cue, "--hold"});
    ASSERT_NO_FATAL_FAILURE(close_after_last(*d, *p, "0x0100"));
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x0102", 20)) << p->text();
    const std::string t = p->text();
    EXPECT_NE(t.find("service \"Quorvane Sender; srt-ms=180\" provider \"Tone 1\"\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0100 codec h264 size 320x180\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0101 codec aac rate 48000 channels 2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0102 codec aac rate 48000 channels 2\n"), std::string::npos) << t;
    const Summary v = summary(t, 1, "0x0100");
    EXPECT_GE(v.frames, 80) << t << d->text();   // 30 fps x 3 s, less the encoder's last few
    EXPECT_LE(v.frames, 90);
    EXPECT_EQ(v.counters, v.frames);
    EXPECT_EQ(v.first, 0);
    EXPECT_EQ(v.increasing, 1);
    EXPECT_EQ(v.keys, 2);      // a key frame every 2 s
    const Summary a = summary(t, 1, "0x0101"), b = summary(t, 1, "0x0102");
    EXPECT_NEAR(a.tone, 440, 10);
    EXPECT_NEAR(b.tone, 660, 10);
    EXPECT_NEAR(a.level, -15.1, 1.0);   // a 0.25 sine
    // Which tone reached which track, and no gaps inside either.
    Tones ta = tones(t, 1, "0x0101"), tb = tones(t, 1, "0x0102");
    EXPECT_NEAR(ta.db[440], -12.0, 1.0) << t;
    EXPECT_LT(ta.db[660], -50.0) << t;
    EXPECT_NEAR(tb.db[660], -12.0, 1.0) << t;
    EXPECT_LT(tb.db[440], -50.0) << t;
    EXPECT_EQ(ta.dropouts, 0);
    EXPECT_EQ(tb.dropouts, 0);
    // the passphrase is never shown
    EXPECT_EQ(d->text().find("?"), std::string::npos) << d->text();
    p->say("quit");
}

TEST_F(MediaSrt, HevcArrives) {
    auto p = peer(9012, secret);
    auto d = driver({"--to", "192.168.77.2:9012", "--codec", "hevc", "--fps", "30", "--seconds", "2", "--cue",
                     "59:" + last_cue, "--hold"});
    qvtest::TempDir tmp;
    const std::string png = (tmp.path / "frame.png").string();
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    p->say("png " + png);
    ASSERT_NO_FATAL_FAILURE(close_after_last(*d, *p, "0x0100"));
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_TRUE(p->wait_for("saved " + png, 10)) << p->text();
    EXPECT_EQ(qvtest::get(png).substr(1, 3), "PNG");
    EXPECT_NE(d->text().find("encoder=hevc_nvenc (preset=p4 tune=ll delay=3)"), std::string::npos);
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x0101", 20)) << p->text();
    EXPECT_NE(p->text().find("pid 0x0100 codec hevc size 320x180\n"), std::string::npos);
    const Summary v = summary(p->text(), 1, "0x0100");
    EXPECT_GE(v.frames, 50) << p->text() << d->text();
    EXPECT_EQ(v.increasing, 1);
    p->say("quit");
}

TEST_F(MediaSrt, DroppedListenerReconnectsAndTheStreamGoesOnWithTablesResent) {
    auto p = peer(9013, secret);
    auto d = driver({"--to", "192.168.77.2:9013", "--codec", "h264", "--fps", "30", "--seconds", "7"});
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    p->say("drop");
    ASSERT_EQ(d->wait_exit(40), 0) << d->text();
    const std::string dt = d->text();
    EXPECT_NE(dt.find("link to STREAMPC lost: reconnecting (viewers see Be Right Back on the streaming PC)\n"),
              std::string::npos)
        << dt;
    EXPECT_NE(dt.find("reconnected to STREAMPC (reconnect #1)\n"), std::string::npos) << dt;
    ASSERT_TRUE(p->wait_for("summary 2 pid 0x0100", 20)) << p->text();
    const std::string t = p->text();
    EXPECT_NE(t.find("ended 1 dropped\n"), std::string::npos);
    // the second connection sees the programme tables and service again
    const auto second = t.find("connected 2");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(t.find("service \"Quorvane Sender; srt-ms=180\"", second), std::string::npos);
    const Summary one = summary(t, 1, "0x0100"), two = summary(t, 1 + 1, "0x0100");
    EXPECT_EQ(one.increasing, 1);
    EXPECT_EQ(two.increasing, 1);
    EXPECT_GT(two.first, one.last);   // the stream went on, it did not restart
    EXPECT_GE(two.keys, 1);           // a key frame right after the reconnect
    p->say("quit");
}

TEST_F(MediaSrt, WrongPassphraseIsRefusedNotSentInClear) {
    auto p = peer(9014, other_secret);
    auto d = driver({"--to", "192.168.77.2:9014", "--seconds", "2", "--give-up", "3"});
    EXPECT_EQ(d->wait_exit(40), 6) << d->text();
    EXPECT_NE(d->text().find("Can't reach STREAMPC (is the Quorvane Receiver running there?). Trying again every 2 s.\n"),
              std::string::npos);
    EXPECT_NE(d->text().find("cannot open srt://192.168.77.2:9014: "), std::string::npos) << d->text();
    EXPECT_EQ(p->text().find("connected"), std::string::npos) << p->text();
    p->say("quit");
}

TEST_F(MediaSrt, TargetOutsideTheLinkRangesIsNeverDialled) {
    auto d = driver({"--to", "8.8.8.8:9015", "--seconds", "1", "--give-up", "1"});
    EXPECT_EQ(d->wait_exit(20), 6) << d->text();
    EXPECT_NE(d->text().find("cannot open srt://8.8.8.8:9015: Connection timed out\n"), std::string::npos)
        << d->text();
}

TEST_F(MediaSrt, NoVendorEncoderEndsWithNoEncoder) {
    auto m = qvplat::sim::basic_machine();
    m.adapters.at(0).vendor = qvplat::gpu::vendor_microsoft;
    machine.reset();
    machine = std::make_unique<qvplat::sim::TempMachine>(m);
    auto d = driver({"--file", "/dev/null"});
    EXPECT_EQ(d->wait_exit(20), 6);
    EXPECT_NE(d->text().find("Hardware encoder open failed (h264_amf): Generic error in an external library "
                             "(NO_ENCODER) Intel graphics: Quick Sync is off in this build (QUORVANE_QSV=1 to try it, "
                             "untested).\n"),
              std::string::npos)
        << d->text();
}

TEST_F(MediaSrt, SoundOnlyCardModeUsesTheFixedPids) {
    auto p = peer(9016, secret);
    auto d = driver({"--to", "192.168.77.2:9016", "--sound-only", "--tracks", "2", "--mic", "--seconds", "2", "--cue",
                     "59:" + last_cue, "--hold"});
    ASSERT_NO_FATAL_FAILURE(close_after_last(*d, *p, "0x0101"));
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x1e01", 20)) << p->text();
    const std::string t = p->text();
    EXPECT_EQ(t.find("codec h264"), std::string::npos);
    for (const char* pid : {"0x0101", "0x0102", "0x0103", "0x1e01"})
        EXPECT_NE(t.find(std::string("pid ") + pid + " codec aac"), std::string::npos) << pid << "\n" << t;
    EXPECT_NEAR(summary(t, 1, "0x0103").tone, 880, 10);
    EXPECT_GE(summary(t, 1, "0x1e01").frames, 80) << t << d->text();   // 2 s of 1024-sample frames, less the last few
    p->say("quit");
}

TEST_F(MediaSrt, KilledAndRestartedListenerIsFoundAgain) {
    auto p = peer(9017, secret);
    auto d = driver({"--to", "192.168.77.2:9017", "--codec", "h264", "--fps", "30", "--seconds", "14"});
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    p->kill();
    p.reset();
    // SRT notices a vanished listener only after its idle time (about 5 s)
    ASSERT_TRUE(d->wait_for("link to STREAMPC lost: reconnecting", 15)) << d->text();
    auto again = peer(9017, secret);
    ASSERT_TRUE(d->wait_for("reconnected to STREAMPC (reconnect #1)", 15)) << d->text();
    ASSERT_EQ(d->wait_exit(40), 0) << d->text();
    ASSERT_TRUE(again->wait_for("summary 1 pid 0x0100", 20)) << again->text();
    const Summary v = summary(again->text(), 1, "0x0100");
    EXPECT_GT(v.first, 30);   // it joined a stream that had gone on
    EXPECT_EQ(v.increasing, 1);
    EXPECT_NE(again->text().find("service \"Quorvane Sender; srt-ms=180\""), std::string::npos);
    again->say("quit");
}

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
#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/thread_start.h"
#include "tests/support/temp_dir.h"

namespace {

// Most tests here start two child processes: a listener from peer() and then a sender from
// driver(). Each Child gathers its process's output into one string, and the tests judge the run
// by that text and by the exit code. summary() and tones() pick one connection's figures out of
// the listener's text. The listener has to be up before the driver dials, and its summary lines
// have to be awaited before they are parsed.
const std::string bin = QV_BIN_DIR;
// 64 hex digits, the exact length the driver's read_secret accepts; any other length makes it exit
// with 2 before dialling.
const std::string secret(64, 'c');
const std::string other_secret(64, 'd');

// A child whose standard output is collected as it arrives.
class Child {
public:
    // Standard error is folded into standard output, so text() also holds the error lines the
    // tests look for. The reader starts only after a successful spawn; without it a chatty child
    // could fill the pipe and block.
    Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env, bool stdin_pipe) {
        qvplat::SpawnOptions o;
        o.argv = std::move(argv);
        o.env_changes = std::move(env);
        o.in = stdin_pipe ? qvplat::Stdio::pipe() : qvplat::Stdio::null();
        o.out = qvplat::Stdio::pipe();
        o.err = qvplat::Stdio::as_stdout();
        ok_ = qvplat::spawn(o, s_) == qvplat::Err{};
        if (ok_)
            reader_ = qvplat::start_thread("child-out", [this] {
                char buf[4096];
                std::size_t got = 0;
                while (s_.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) {
                    std::lock_guard g(m_);
                    text_.append(buf, got);
                }
            });
    }
    // The order matters: the reader ends only when the pipe does, so the child is stopped before
    // the join. Destroying a std::thread that is still joinable would end the whole test program.
    ~Child() {
        if (s_.process.running()) s_.process.terminate(1);
        s_.in.close();
        if (reader_.joinable()) reader_.join();
    }
    bool ok() const { return ok_; }
    // Returns a copy taken under the lock, because the reader may still be appending; two calls in
    // a row can differ.
    std::string text() {
        std::lock_guard g(m_);
        return text_;
    }
    // Looks 20 times a second, so 10 s means 200 looks. Each look searches everything printed
    // since the start, so a line that came earlier matches at once and a repeated line can't be
    // told from its first appearance.
    bool wait_for(const std::string& part, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (text().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void say(const std::string& line) { s_.in.write(line + "\n"); }
    void close_stdin() { s_.in.close(); }
    void kill() { s_.process.terminate(9); }
    // Returns -1 on a timeout and leaves the child running. After an exit it joins the reader
    // first, so text() is then complete, last lines included.
    int wait_exit(int seconds) {
        if (!s_.process.wait(seconds * 1000)) return -1;
        if (reader_.joinable()) reader_.join();
        return static_cast<int>(s_.process.exit_code());
    }

private:
    qvplat::Spawned s_;
    bool ok_ = false;
    std::thread reader_;
    std::mutex m_;
    std::string text_;
};

// Returns only once the listener has reported its port, so a driver started next doesn't dial too
// early. Standard input is a pipe because the tests steer the peer with say(). The checks are
// EXPECT because gtest's ASSERT needs a function returning void.
std::unique_ptr<Child> peer(int port, const std::string& with_secret) {
    auto p = std::make_unique<Child>(
        std::vector<std::string>{bin + "/quorvane-peer", "--media", std::to_string(port), "--passphrase-from-pairing"},
        std::map<std::string, std::optional<std::string>>{{"QUORVANE_PEER_SECRETS", with_secret}}, true);
    EXPECT_TRUE(p->ok());
    EXPECT_TRUE(p->wait_for("listening " + std::to_string(port), 10));
    return p;
}

// Always passes the same secret; a test that wants a mismatch changes the peer's side.
std::unique_ptr<Child> driver(std::vector<std::string> args) {
    args.insert(args.begin(), bin + "/quorvane-media-driver");
    auto d = std::make_unique<Child>(std::move(args),
                                     std::map<std::string, std::optional<std::string>>{
                                         {"QUORVANE_DRIVER_SECRET", secret}},
                                     false);
    EXPECT_TRUE(d->ok());
    return d;
}

// "summary <n> pid 0x<pid> frames <f> ..." of one connection and PID.
struct Summary {
    // -1 means the line or the field was not found, which keeps it apart from a real count of 0.
    long frames = -1, keys = -1, counters = -1, first = -1, last = -1, increasing = -1;
    double level = 0, tone = 0;
};
Summary summary(const std::string& text, int conn, const char* pid) {
    Summary s;
    const std::string head = "summary " + std::to_string(conn) + " pid " + pid + " ";
    const auto at = text.find(head);
    if (at == std::string::npos) return s;
    // With no newline after the match, the huge length is cut by substr to the rest of the text.
    const std::string line = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
    // Video and sound lines both begin with "frames", so one match proves nothing. On a sound line
    // sscanf stops at "level" and keys stays -1, which sends it on to the second pattern.
    if (std::sscanf(line.c_str(), "frames %ld keys %ld counters %ld first %ld last %ld increasing %ld", &s.frames,
                    &s.keys, &s.counters, &s.first, &s.last, &s.increasing) >= 1 &&
        s.keys >= 0)
        return s;
    std::sscanf(line.c_str(), "frames %ld level %lf tone %lf", &s.frames, &s.level, &s.tone);
    return s;
}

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
        // "440:-12.0" becomes db[440] = -12.0, since stoi stops at the colon. Words that open with
        // a quote are passed over, because stoi would throw on them.
        if (colon != std::string::npos && word[0] != '"') t.db[std::stoi(word)] = std::stod(word.substr(colon + 1));
    }
    return t;
}

class MediaSrt : public ::testing::Test {
protected:
    void SetUp() override {
        // The vendor decides which hardware encoder is opened; the HEVC test relies on this one
        // giving hevc_nvenc.
        auto m = qvplat::sim::basic_machine();
        m.adapters.at(0).vendor = qvplat::gpu::vendor_nvidia;
        machine = std::make_unique<qvplat::sim::TempMachine>(m);
    }
    std::unique_ptr<qvplat::sim::TempMachine> machine;
};

}  // namespace

TEST_F(MediaSrt, H264WithTwoTracksArrivesEncryptedWithItsMetadata) {
    auto p = peer(9011, secret);
    auto d = driver({"--to", "192.168.77.2:9011", "--codec", "h264", "--fps", "30", "--seconds", "3", "--tracks", "1"});
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    // The driver's exit doesn't mean the listener has finished reporting, so the extra track's
    // summary is awaited before the text is copied.
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x0102", 20)) << p->text();
    const std::string t = p->text();
    // 180 is the driver's srt_latency_ms, and "Tone 1" the title it gives its first extra track.
    EXPECT_NE(t.find("service \"Quorvane Sender; srt-ms=180\" provider \"Tone 1\"\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0100 codec h264 size 320x180\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0101 codec aac rate 48000 channels 2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pid 0x0102 codec aac rate 48000 channels 2\n"), std::string::npos) << t;
    const Summary v = summary(t, 1, "0x0100");
    EXPECT_GE(v.frames, 80);   // 30 fps x 3 s, minus what was in flight at the close
    EXPECT_LE(v.frames, 90);
    EXPECT_EQ(v.counters, v.frames);
    // The driver draws counter value i into frame i, so 0 means the very first picture arrived.
    EXPECT_EQ(v.first, 0);
    EXPECT_EQ(v.increasing, 1);
    // 90 frames at 30 fps put key frames at 0 and 60.
    EXPECT_EQ(v.keys, 2);      // a key frame every 2 s
    const Summary a = summary(t, 1, "0x0101"), b = summary(t, 1, "0x0102");
    // The driver starts at 440 Hz for the main sound and adds 220 for each further stream.
    EXPECT_NEAR(a.tone, 440, 10);
    EXPECT_NEAR(b.tone, 660, 10);
    // This is the RMS level: 0.25 / sqrt(2) is about 0.177, or -15.1 dB.
    EXPECT_NEAR(a.level, -15.1, 1.0);   // a 0.25 sine
    // Which tone reached which track, and no gaps inside either.
    Tones ta = tones(t, 1, "0x0101"), tb = tones(t, 1, "0x0102");
    // Here the figure is the sine's peak, 20 * log10(0.25) = -12.0. A tone missing from the map
    // reads as 0.0, which fails both the near and the below -50 checks.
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
    auto d = driver({"--to", "192.168.77.2:9012", "--codec", "hevc", "--fps", "30", "--seconds", "2"});
    qvtest::TempDir tmp;
    const std::string png = (tmp.path / "frame.png").string();
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    // Asked for while the driver is still sending, as the picture has to come from the live
    // stream.
    p->say("png " + png);
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_TRUE(p->wait_for("saved " + png, 10)) << p->text();
    // A PNG file starts with one non-text byte and then the letters, hence the offset of 1.
    EXPECT_EQ(qvtest::get(png).substr(1, 3), "PNG");
    EXPECT_NE(d->text().find("encoder=hevc_nvenc (preset=p4 tune=ll delay=3)"), std::string::npos);
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x0101", 20)) << p->text();
    EXPECT_NE(p->text().find("pid 0x0100 codec hevc size 320x180\n"), std::string::npos);
    const Summary v = summary(p->text(), 1, "0x0100");
    EXPECT_GE(v.frames, 50);
    EXPECT_EQ(v.increasing, 1);
    p->say("quit");
}

TEST_F(MediaSrt, DroppedListenerReconnectsAndTheStreamGoesOnWithTablesResent) {
    auto p = peer(9013, secret);
    auto d = driver({"--to", "192.168.77.2:9013", "--codec", "h264", "--fps", "30", "--seconds", "7"});
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    // Gives the first connection about 60 of the 210 frames and leaves some 5 s for the
    // reconnection.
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
    // Searching from "connected 2" on keeps the first connection's service line from satisfying
    // this.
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
    // Without --give-up the driver would keep trying; the limit is what makes it exit.
    auto d = driver({"--to", "192.168.77.2:9014", "--seconds", "2", "--give-up", "3"});
    EXPECT_EQ(d->wait_exit(40), 6) << d->text();
    EXPECT_NE(d->text().find("Can't reach STREAMPC (is the Quorvane Receiver running there?). Trying again every 2 s.\n"),
              std::string::npos);
    // The colon right after the port also shows that the URL was printed without its query part.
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
    // Removes the old machine before the new one is built; a plain assignment would build the new
    // one first and tear the old one down after it.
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
    auto d = driver({"--to", "192.168.77.2:9016", "--sound-only", "--tracks", "2", "--mic", "--seconds", "2"});
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    // 0x1e01 is the microphone, which keeps its own PID however many extra tracks there are.
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x1e01", 20)) << p->text();
    const std::string t = p->text();
    EXPECT_EQ(t.find("codec h264"), std::string::npos);
    for (const char* pid : {"0x0101", "0x0102", "0x0103", "0x1e01"})
        EXPECT_NE(t.find(std::string("pid ") + pid + " codec aac"), std::string::npos) << pid << "\n" << t;
    // Third stream in the driver's order: 440 + 2 * 220.
    EXPECT_NEAR(summary(t, 1, "0x0103").tone, 880, 10);
    // 96000 samples hold 93 whole frames of 1024.
    EXPECT_GE(summary(t, 1, "0x1e01").frames, 80);   // 2 s of 1024-sample frames, minus the close
    p->say("quit");
}

TEST_F(MediaSrt, KilledAndRestartedListenerIsFoundAgain) {
    auto p = peer(9017, secret);
    // Long enough for the first second, SRT's slow notice of the loss and the new listener's
    // start, with stream left to judge.
    auto d = driver({"--to", "192.168.77.2:9017", "--codec", "h264", "--fps", "30", "--seconds", "14"});
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    p->kill();
    // Joins the old child's reader and releases its pipes before a new listener takes the same
    // port.
    p.reset();
    // SRT notices a vanished listener only after its idle time (about 5 s)
    ASSERT_TRUE(d->wait_for("link to STREAMPC lost: reconnecting", 15)) << d->text();
    auto again = peer(9017, secret);
    ASSERT_TRUE(d->wait_for("reconnected to STREAMPC (reconnect #1)", 15)) << d->text();
    ASSERT_EQ(d->wait_exit(40), 0) << d->text();
    // The new process counts its connections from 1 again, unlike the dropped-listener test, where
    // the same peer reports connection 2.
    ASSERT_TRUE(again->wait_for("summary 1 pid 0x0100", 20)) << again->text();
    const Summary v = summary(again->text(), 1, "0x0100");
    EXPECT_GT(v.first, 30);   // it joined a stream that had gone on
    EXPECT_EQ(v.increasing, 1);
    EXPECT_NE(again->text().find("service \"Quorvane Sender; srt-ms=180\""), std::string::npos);
    again->say("quit");
}

// Sync-cue markers and programme tables end to end: quorvane-media-driver
// marks frames through the sender's cue history, marker builders and output
// writer; quorvane-peer --media reports each marker it finds and the tables
// it saw on each connection. Runs in the test network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/process/thread_start.h"
#include "tests/e2e/support/media_link.h"

namespace {

const std::string secret(64, 'c');

using qvtest::Proc;

std::unique_ptr<Proc> peer(int port) { return qvtest::media_listener(port, secret); }

std::unique_ptr<Proc> driver(std::vector<std::string> args) { return qvtest::media_driver(std::move(args), secret); }

struct Cue {
    int conn = 0, pid = 0;
    unsigned number = 0;
    long long pts = 0;
};

// Every "cue <conn> pid 0x<pid> number <n> pts <pts>" line.
std::vector<Cue> cues(const std::string& text) {
    std::vector<Cue> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Cue c;
        if (std::sscanf(line.c_str(), "cue %d pid 0x%x number %u pts %lld", &c.conn, &c.pid, &c.number, &c.pts) == 4)
            out.push_back(c);
    }
    return out;
}

struct Tables {
    long long packets = -1, pat = -1, pmt = -1, sdt = -1, first_pat = -2, first_pmt = -2, first_sdt = -2;
};

Tables tables(const std::string& text, int conn) {
    Tables t;
    const std::string head = "tables " + std::to_string(conn) + " ";
    const auto at = text.find(head);
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + head.size(),
                    "packets %lld pat %lld pmt %lld sdt %lld first-pat %lld first-pmt %lld first-sdt %lld", &t.packets,
                    &t.pat, &t.pmt, &t.sdt, &t.first_pat, &t.first_pmt, &t.first_sdt);
    return t;
}

class MediaCue : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<qvplat::sim::TempMachine>(qvtest::SenderWorld::default_machine());
    }
    std::unique_ptr<qvplat::sim::TempMachine> machine;
};

// Frames 20 and 45 carry cues 7 and 0x00000300 (its bytes need emulation
// prevention); picture and sound of one cue arrive together.
void cues_arrive(const std::string& codec, int port) {
    SCOPED_TRACE(codec);
    auto p = peer(port);
    auto d = driver({"--to", "192.168.77.2:" + std::to_string(port), "--codec", codec, "--fps", "30", "--seconds", "2",
                     "--cue", "20:7", "--cue", "45:768", "--hold"});
    // The connection stays open once all is written, so the last marked
    // frames arrive rather than being dropped with the close.
    ASSERT_TRUE(d->wait_for("driver frames ", 30)) << d->text();
    p->wait_for("cue 1 pid 0x0100 number 768", 10);
    p->wait_for("cue 1 pid 0x0101 number 768", 10);
    d->say("close");
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_TRUE(p->wait_for("summary 1 pid 0x0101", 20)) << p->text();
    const std::string t = p->text();
    // What the sender says it sent, beside what arrived.
    SCOPED_TRACE(d->text());
    const auto found = cues(t);
    std::map<unsigned, std::vector<Cue>> video, sound;
    for (const Cue& c : found) {
        EXPECT_EQ(c.conn, 1);
        ASSERT_TRUE(c.pid == 0x100 || c.pid == 0x101) << t;
        (c.pid == 0x100 ? video : sound)[c.number].push_back(c);
    }
    // exactly the marked pictures, one apart by 25 frames at 90 kHz
    ASSERT_EQ(video.size(), 2u) << t;
    ASSERT_EQ(video[7].size(), 1u) << t;
    ASSERT_EQ(video[768].size(), 1u) << t;
    EXPECT_EQ(video[768][0].pts - video[7][0].pts, 25 * 3000) << t;
    // the sound marker sits on the packets around the cue's first sample
    ASSERT_EQ(sound.size(), 2u) << t;
    for (const unsigned n : {7u, 768u}) {
        ASSERT_FALSE(sound[n].empty()) << n << "\n" << t;
        for (const Cue& c : sound[n]) EXPECT_LE(std::llabs(c.pts - video[n][0].pts), 9000) << n << "\n" << t;
    }
    // the markers do not spoil the pictures or the sound
    EXPECT_NE(t.find("increasing 1"), std::string::npos) << t;
    p->say("quit");
}

}  // namespace

TEST_F(MediaCue, H264AndAacCarryTheSendersMarkers) { cues_arrive("h264", 9031); }

TEST_F(MediaCue, HevcAndAacCarryTheSendersMarkers) { cues_arrive("hevc", 9032); }

// After a dropped connection the sender resends PAT, PMT and SDT at once, so
// the receiver that joins mid-stream can read it; a cue after the reconnect
// still arrives.
TEST_F(MediaCue, TablesAreResentAtOnceAfterAReconnect) {
    auto p = peer(9033);
    auto d = driver({"--to", "192.168.77.2:9033", "--codec", "h264", "--fps", "30", "--seconds", "8", "--cue", "225:9",
                     "--hold"});
    ASSERT_TRUE(p->wait_for("connected 1", 15));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    p->say("drop");
    // Open until the late cue had its chance to arrive, as above.
    ASSERT_TRUE(d->wait_for("driver frames ", 40)) << d->text();
    p->wait_for("cue 2 pid 0x0100 number 9", 10);
    d->say("close");
    ASSERT_EQ(d->wait_exit(30), 0) << d->text();
    ASSERT_NE(d->text().find("reconnected to STREAMPC (reconnect #1)\n"), std::string::npos) << d->text();
    ASSERT_TRUE(p->wait_for("summary 2 pid 0x0100", 20)) << p->text();
    const std::string t = p->text();
    const Tables one = tables(t, 1), two = tables(t, 2);
    EXPECT_GE(one.pat, 5) << t;   // repeated while the stream runs
    for (const Tables& c : {one, two}) {
        EXPECT_GE(c.pmt, 1) << t;
        EXPECT_GE(c.sdt, 1) << t;
        EXPECT_LE(c.first_pat, 2) << t;   // the stream opens with its tables
        EXPECT_GE(c.first_pmt, c.first_pat) << t;
        EXPECT_LE(c.first_sdt, 2) << t;
    }
    EXPECT_GE(two.pat, 1) << t;
    bool after = false;
    for (const Cue& c : cues(t)) after = after || (c.conn == 2 && c.pid == 0x100 && c.number == 9);
    EXPECT_TRUE(after) << t;
    p->say("quit");
}

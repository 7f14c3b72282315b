// The sound check's manager with its real network side over a scripted
// Streaming PC: capture, download and lease; the pause through the tray's
// Stop, playback, and sending started again by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "checks/soundcheck_tray.h"
#include "common/bytes/base64.h"
#include "platform/fault.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsoundplay;

// The parts of this id turn up elsewhere: its first 16 characters name the clip, and its first 24
// go into the op of the Stop.
const std::string page = "0123456789abcdef0123456789abcdef";
const std::string clip_id = page.substr(0, 16);
const std::string kid = "00112233aabbccdd";
std::string body() { return "{\"page\":\"" + page + "\"}"; }

// The Streaming PC's side of the sound check, answering each request at once.
struct FakePc {
    // Guards got and answers, which the link fills and the tests read.
    std::mutex mu;
    std::vector<std::string> got;
    std::deque<std::string> answers;
    std::atomic<int> media{1};
    std::atomic<bool> not_allowed{false};
    std::atomic<std::uint64_t> grant{3};
    // With 3, poll 1 answers "capturing", poll 2 "delivered" and poll 3 "ready". Polls are counted
    // from 1.
    int ready_at_poll = 3;          // polls before it: "capturing", then "delivered" once
    // The count never reaches -1, so by default the track stays 2.
    int track_change_at_poll = -1;  // this poll answers another track
    std::string cancel_state = "discarded";
    std::atomic<int> opens{0};
    Clip pcm;

    // Adding the part number i / 30000 makes each of the 32 parts different. At the same offset,
    // one part differs from the next by 30000 * 13 + 1, which is 113 modulo 256. Without the added
    // 1 it would be 112, and parts 0 and 16 would be equal, so a mix-up between them would go
    // unseen.
    FakePc() {
        for (std::size_t i = 0; i < Clip::bytes; ++i) pcm.pcm[i] = static_cast<std::uint8_t>(i * 13 + i / 30000);
    }
    // Counts requests that contain the text, each at most once.
    int count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        for (const auto& g : got) n += g.find(part) != std::string::npos;
        return n;
    }
    // The link calls this with mu held, so it must not call count(), which takes the same lock.
    // The polls argument is the number of polls on that link, this one included.
    std::string answer(const std::string& r, int polls) {
        if (r == "{\"t\":\"edit.soundcheck.health\",\"v\":1}") {
            if (not_allowed) return "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"code\":\"not_allowed\"}";
            return "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":7,\"grant\":" + std::to_string(grant.load()) +
                   ",\"media\":" + std::to_string(media.load()) + "}";
        }
        // The search text is 8 characters long and a clip id 16, hence the two numbers. The id
        // asked for is echoed, so the answer fits whichever clip the test began.
        const std::size_t c = r.find("\"clip\":\"");
        const std::string id = c == std::string::npos ? std::string() : r.substr(c + 8, 16);
        const std::string head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + id + "\",\"state\":\"";
        auto plain = [&](const std::string& state, int track = 2) {
            return head + state + "\",\"track\":" + std::to_string(track) + "}";
        };
        if (r.find("\"do\":\"start\"") != std::string::npos) return plain("capturing");
        if (r.find("\"do\":\"poll\"") != std::string::npos) {
            // Tested before the ready check, so a track change shows even at a poll that would
            // have answered "ready".
            if (polls == track_change_at_poll) return plain("capturing", 3);
            if (polls >= ready_at_poll) return plain("ready");
            return plain(polls == ready_at_poll - 1 ? "delivered" : "capturing");
        }
        if (r.find("\"do\":\"cancel\"") != std::string::npos) return plain(cancel_state);
        // What is left is a get. The search text is 7 characters long, so the part number starts
        // right after it.
        const std::size_t at = r.find("\"part\":");
        if (at == std::string::npos) return "{}";
        const int part = std::atoi(r.c_str() + at + 7);
        // 30000 bytes divide by 3, so every part becomes exactly 40000 base64 characters with no
        // padding.
        std::string pcm64 = qv::base64_encode(pcm.pcm.data() + part * 30000, 30000);
        return head + "chunk\",\"track\":2,\"part\":" + std::to_string(part) + ",\"pcm\":\"" + pcm64 + "\"}";
    }
};

// The poll count belongs to the link and not to FakePc, so each new link starts its capture from
// poll 1. CaptureFailures depends on this when it runs several captures on one tray.
class FakeLink : public qvedplay::Link {
public:
    explicit FakeLink(FakePc& pc) : pc_(pc) {}
    bool open(std::string&) override {
        ++pc_.opens;
        return true;
    }
    // The answer is made and queued during the send, so the following recv finds it at once.
    bool send(const std::string& json) override {
        std::lock_guard<std::mutex> lock(pc_.mu);
        pc_.got.push_back(json);
        if (json.find("\"do\":\"poll\"") != std::string::npos) ++polls_;
        pc_.answers.push_back(pc_.answer(json, polls_));
        return true;
    }
    // Ignores the time limit: with nothing queued it reports failure straight away.
    bool recv(std::string& json, int) override {
        std::lock_guard<std::mutex> lock(pc_.mu);
        if (pc_.answers.empty()) return false;
        json = pc_.answers.front();
        pc_.answers.pop_front();
        return true;
    }
    void close() override {}

private:
    FakePc& pc_;
    int polls_ = 0;
};

// Plays when told to and remembers what it was given.
struct FakePlayer : Player {
    std::atomic<int> st{player_stopped};
    std::shared_ptr<const Clip> played;
    bool play(std::shared_ptr<const Clip> clip, std::int64_t) override {
        // Keeps a share of the clip, so the test can compare its bytes after the tray has let go
        // of it.
        played = std::move(clip);
        st = player_playing;
        return true;
    }
    void set_deadline(std::int64_t) override {}
    int state() override { return st; }
    void stop() override {
        // Only a playing clip becomes stopped; a clip already marked as played keeps that state
        // when stop() follows.
        if (st == player_playing) st = player_stopped;
    }
};

class SoundcheckFlow : public ::testing::Test {
protected:
    // The two counters start apart, at 4 and 9, so a mix-up shows. The pause moves them to 5 and
    // 10. The JSON member "stop_gen" carries stop_count (4 in the Stop, 5 in the restart), while
    // the saved value and the third argument of may_resume follow snap.stop_gen.
    SoundcheckFlow() {
        snap.stop_count = 4;
        snap.stop_gen = 9;
        snap.kid = kid;
        snap.valid = true;
    }
    // Shuts the tray down while the members its callbacks use still exist.
    ~SoundcheckFlow() override { tray.shutdown(); }

    // The real steady clock plus an offset in milliseconds, so a test can jump past a deadline
    // without sleeping.
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count() + offset.load();
    }
    // Returns a copy made under the lock, so a caller never sees half of a Stop or a start.
    SoundcheckSnapshot snapshot() {
        std::lock_guard<std::mutex> lock(snap_mu);
        return snap;
    }
    std::string api(const std::string& op, int& status) {
        return soundcheck_api(tray, "POST", op, body(), status, [this] { return snapshot(); }, env);
    }
    // Polls like the page does (every 100 ms) until the status holds want.
    std::string wait_status(const std::string& want, int seconds = 15) {
        // On a timeout the last status is returned all the same, so callers must check the text
        // again.
        std::string got;
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            got = api("status", status);
            if (got.find(want) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return got;
    }
    // Tests the condition before looking at the time, so one that already holds succeeds without a
    // sleep.
    bool wait(const std::function<bool()>& cond, int seconds = 15) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The tray's own Stop: the Sender ends and the counts move on.
    int tray_stop(const std::string& b) {
        std::lock_guard<std::mutex> lock(snap_mu);
        stop_bodies.push_back(b);
        snap.idle = true;
        snap.sender_gone = true;
        ++snap.stop_count;
        ++snap.stop_gen;
        return 200;
    }
    // Copied under the lock, because the tray's start callback may add to the list while the test
    // is reading.
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> lock(snap_mu);
        return starts;
    }
    // Sending, then captured and ready, then paused through the tray.
    void ready_and_paused() {
        int status = 0;
        api("begin", status);
        ASSERT_EQ(status, 200);
        // "stop":true beside "ready" says the pause may be asked for now; after the pause it must
        // turn false.
        ASSERT_NE(wait_status("\"state\":\"ready\"").find("\"stop\":true"), std::string::npos);
        pc.media = 0;  // the Streaming PC stops hearing this PC once it stops sending
        const std::string r = api("pause", status);
        ASSERT_EQ(status, 200) << r;
        EXPECT_NE(r.find("\"stop\":false"), std::string::npos) << r;
    }

    std::atomic<std::int64_t> offset{0};
    std::mutex snap_mu;
    SoundcheckSnapshot snap;
    std::vector<std::string> stop_bodies, starts;
    std::vector<std::int64_t> saved;
    FakePc pc;
    FakePlayer player;
    // The facts handed over for a pause. The start body carries camera_press and cam_mode on
    // purpose, as the restart has to leave them out. The spawns value 2 and the tray_run value
    // come back in the Stop as "expect" and "tray_run". Each snapshot() call releases snap_mu
    // before fn runs, so fn may go on to tray_stop, which takes that lock.
    PauseEnv env{[this](const std::function<void(const TrayFacts&)>& fn) {
                     TrayFacts f;
                     f.restartable = !snapshot().idle;
                     f.snapshot = snapshot();
                     f.last_start_body = "{\"monitor\":1,\"stop_gen\":4,\"camera_press\":1,\"cam_mode\":\"x\"}";
                     f.stop_count = f.snapshot.stop_count;
                     f.spawns = 2;
                     f.tray_run = "00aa11bb22cc33dd";
                     fn(f);
                 },
                 [this](const std::string& b) { return tray_stop(b); },
                 [this](std::int64_t gen) { saved.push_back(gen); }};
    // Declared last, so everything its callbacks touch is built before it and destroyed after it.
    // The start callback records the body and marks the Sender as running again, the reverse of
    // tray_stop.
    Tray tray{{[this] { return snapshot(); }, [this] { return now(); }, {}, [] {
                   qvlink::Pairing p;
                   p.paired = true;
                   p.kid = kid;
                   return p;
               },
               [this](const std::string& b) {
                   std::lock_guard<std::mutex> lock(snap_mu);
                   starts.push_back(b);
                   snap.idle = false;
                   snap.sender_gone = false;
               },
               [this](qvedplay::QvLink::PairingProvider) { return std::make_unique<FakeLink>(pc); }},
              &player};
};

TEST_F(SoundcheckFlow, CapturesDownloadsAndPlaysThenSendingStartsAgain) {
    ready_and_paused();
    // The Stop the tray was asked for, and the pause kept on disk.
    ASSERT_EQ(stop_bodies.size(), 1u);
    // The op ends in 4, the stop count before the pause, which is also sent as stop_gen.
    EXPECT_EQ(stop_bodies[0], "{\"op\":\"sc-0123456789abcdef01234567-4\",\"stop_gen\":4,\"tray_run\":\"00aa11bb22cc33dd\","
                              "\"expect\":2}");
    // 10 is the generation after the Stop, one above the starting 9.
    EXPECT_EQ(saved, std::vector<std::int64_t>{10});
    EXPECT_FALSE(tray.may_resume(true, 5, 10));  // a resume is pending

    // The feed has been clear for over a second: play.
    ASSERT_NE(wait_status("\"play\":true").find("\"state\":\"ready\""), std::string::npos);
    int status = 0;
    api("play", status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(player.played);
    // Equal bytes prove that all 32 parts were decoded and put in the right places.
    EXPECT_EQ(std::memcmp(player.played->pcm.data(), pc.pcm.pcm.data(), Clip::bytes), 0);
    EXPECT_NE(wait_status("\"playing\"").find("\"state\":\"playing\""), std::string::npos);
    // Stands for the player reaching the end of the clip, the event that lets sending start again.
    player.st = player_played;
    EXPECT_NE(wait_status("\"played\"").find("\"state\":\"played\""), std::string::npos);

    // Sending starts again with the last Start, less its one-shot members.
    ASSERT_TRUE(wait([&] { return !started().empty(); }));
    EXPECT_EQ(started(), std::vector<std::string>{"{\"monitor\":1,\"stop_gen\":5,\"tray_run\":\"00aa11bb22cc33dd\"}"});

    // What the Streaming PC was asked, in order.
    std::lock_guard<std::mutex> lock(pc.mu);
    // One health request, the start, three polls, 32 gets, the cancel and at least one more
    // request. That puts the polls at 2 to 4, the gets at 5 to 36 and the cancel at 37.
    ASSERT_GE(pc.got.size(), 1u + 1 + 3 + 32 + 1 + 1);
    EXPECT_EQ(pc.got[0], "{\"t\":\"edit.soundcheck.health\",\"v\":1}");
    EXPECT_EQ(pc.got[1], "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip_id + "\",\"do\":\"start\"}");
    for (int i = 0; i < 3; ++i) EXPECT_NE(pc.got[2 + i].find("\"do\":\"poll\""), std::string::npos);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(pc.got[5 + i], "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip_id +
                                     "\",\"do\":\"get\",\"part\":" + std::to_string(i) + "}");
    EXPECT_EQ(pc.got[37], "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip_id + "\",\"do\":\"cancel\"}");
}

// Each case must end as failed, and the counts show how far it got: "never ready" gives up after
// 32 polls, and "not discarded" fetches the whole clip but still fails because the cancel was not
// confirmed.
TEST_F(SoundcheckFlow, CaptureFailures) {
    struct Case {
        const char* name;
        std::function<void(FakePc&)> knob;
        int polls;  // how many polls the Streaming PC saw
        int gets;
    };
    const Case cases[] = {
        {"never ready", [](FakePc& p) { p.ready_at_poll = 1000; }, 32, 0},
        {"track changes", [](FakePc& p) { p.track_change_at_poll = 2; }, 2, 0},
        {"not discarded", [](FakePc& p) { p.cancel_state = "ready"; }, 3, 32},
        {"no feed at the start", [](FakePc& p) { p.media = 0; }, 0, 0},
        {"not allowed", [](FakePc& p) { p.not_allowed = true; }, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(pc.mu);
            pc.got.clear();
        }
        // The tray and FakePc are shared by all cases, so every knob goes back to its default
        // before the case turns its own.
        pc.media = 1;
        pc.not_allowed = false;
        pc.ready_at_poll = 3;
        pc.track_change_at_poll = -1;
        pc.cancel_state = "discarded";
        c.knob(pc);
        // 32 hex digits plus the closing zero byte. Each case gets a page id of its own, so its
        // status is not that of an earlier case.
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++n);
        int status = 0;
        soundcheck_api(tray, "POST", "begin", std::string("{\"page\":\"") + id + "\"}", status,
                       [this] { return snapshot(); });
        ASSERT_EQ(status, 200);
        std::string st;
        // Stops on "ready" as well, so a capture that wrongly succeeds fails the check below at
        // once instead of using up the 30 seconds.
        ASSERT_TRUE(wait([&] {
            st = tray.soundcheck_json(id);
            return st.find("\"failed\"") != std::string::npos || st.find("\"ready\"") != std::string::npos;
        }, 30));
        EXPECT_NE(st.find("\"state\":\"failed\""), std::string::npos) << st;
        EXPECT_EQ(pc.count("\"do\":\"poll\""), c.polls);
        EXPECT_EQ(pc.count("\"do\":\"get\""), c.gets);
    }
}

// A pause asked for while still capturing is refused with 409, and no Stop may reach the tray,
// since that would end sending with nothing to play.
TEST_F(SoundcheckFlow, PauseNeedsAReadyClip) {
    int status = 0;
    pc.ready_at_poll = 1000;  // stays capturing
    api("begin", status);
    ASSERT_EQ(status, 200);
    api("pause", status);
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(stop_bodies.empty());
}

TEST_F(SoundcheckFlow, NotPlayedWithinTwentySecondsEndsAndSendingRestarts) {
    ready_and_paused();
    // Moves the tray's clock on by exactly the 20 seconds allowed for pressing play.
    offset += 20000;
    EXPECT_NE(wait_status("\"ended\"").find("\"state\":\"ended\""), std::string::npos);
    ASSERT_TRUE(wait([&] { return !started().empty(); }));
    EXPECT_EQ(started().size(), 1u);
}

TEST_F(SoundcheckFlow, NoRestartWhenTheStreamingPcDoesNotAllowIt) {
    ready_and_paused();
    pc.not_allowed = true;
    EXPECT_NE(wait_status("\"ended\"").find("\"state\":\"ended\""), std::string::npos);
    // Gives a restart that should not happen time to show up before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(started().empty());
    // The page still says sending is paused, until the user starts it.
    EXPECT_TRUE(tray.may_resume(true, 5, 10));
    // Passing false drops the paused state for good: the same call with true succeeded just above
    // and fails just below.
    EXPECT_FALSE(tray.may_resume(false, 5, 10));
    EXPECT_FALSE(tray.may_resume(true, 5, 10));
}

// The pause left stop_count at 5. Raising it to 6 with the Sender running shows that someone else
// acted since, so the pending restart must be given up.
TEST_F(SoundcheckFlow, TheUserStartingSendingDropsTheResume) {
    ready_and_paused();
    {
        std::lock_guard<std::mutex> lock(snap_mu);
        snap.idle = false;
        snap.sender_gone = false;
        ++snap.stop_count;  // whatever the user did since, it is not the sound check's pause
    }
    offset += 20000;
    EXPECT_NE(wait_status("\"ended\"").find("\"play\":false"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(started().empty());
}

TEST(SoundcheckTexts, ResumeBody) {
    struct Case {
        const char* last;
        const char* resume;
    };
    // Old stop_gen, tray_run and camera members go, and the new values are added at the end. The
    // comma inside "a,b.exe" must not split a member, cam_x stays because it sits in a nested
    // object, and an empty object must not gain a leading comma.
    const Case cases[] = {
        {R"({"monitor":1,"stop_gen":4,"cam_on":1})", R"({"monitor":1,"stop_gen":6,"tray_run":"R"})"},
        {R"({"camera_press":"c1","cam_mode":"x","display":1})", R"({"display":1,"stop_gen":6,"tray_run":"R"})"},
        {R"({"exe":"a,b.exe","stop_gen":2})", R"({"exe":"a,b.exe","stop_gen":6,"tray_run":"R"})"},
        {R"({"w":{"a":1,"cam_x":2},"tray_run":"old"})", R"({"w":{"a":1,"cam_x":2},"stop_gen":6,"tray_run":"R"})"},
        {"{}", R"({"stop_gen":6,"tray_run":"R"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(resume_start_body(c.last, 6, "R"), c.resume) << c.last;
    EXPECT_EQ(soundcheck_paused_text(12, 13400000000123), "12 13400000000123\n");
}

// The pause file: written whole; a write that fails leaves no file of this
// pause and says in the log that the pause will not survive a restart.
TEST(SoundcheckPause, PausedFile) {
    qvtest::TempDir dir;
    const auto path = dir.path / "soundcheck-paused.txt";
    EXPECT_TRUE(write_soundcheck_paused(path, 12, 13400000000123));
    EXPECT_EQ(qvtest::get(path), "12 13400000000123\n");
    // Set only after the first write, so there is an earlier file whose content the failed write
    // must leave alone.
    qvplat::fault::set("files.write.fail:*");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_soundcheck_paused(path, 13, 13400000000999));
    const std::string log = testing::internal::GetCapturedStderr();
    // Faults are shared by the whole process, so they are cleared before any later test writes a
    // file.
    qvplat::fault::clear_all();
    EXPECT_EQ(qvtest::get(path), "12 13400000000123\n");
    EXPECT_EQ(log, "soundcheck: could not write soundcheck-paused.txt; the pause will not survive a restart\n");
}

}  // namespace

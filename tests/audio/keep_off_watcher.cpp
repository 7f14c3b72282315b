// The keep-off record parsers and the watcher's rounds: which records it
// takes, when it only confirms and when it re-arms the capture.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "audio/keep_off_watcher.h"
#include "platform/process/thread_start.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvaudio;

// Sixteen lower-case hex digits. The parser cases below refuse the same id in upper case or one
// digit short.
const std::string kSess = "0123456789abcdef";

// Builds the five-line form in its fixed order: pid, name, session, generation, tag, each ended by
// a line feed. The default session matches the one most rigs are given.
std::string record(std::uint32_t pid, const std::string& name, std::uint32_t gen, std::uint32_t tag,
                   const std::string& sess = kSess) {
    return std::to_string(pid) + "\n" + name + "\n" + sess + "\n" + std::to_string(gen) + "\n" + std::to_string(tag) + "\n";
}

TEST(KeepOffRecord, Parsers) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Pid 0 passes with or without a name. The refused texts each break one rule: a carriage
    // return, text after the last line feed, a malformed session, generation 0, a missing final
    // line feed, a number that is empty or too large, pid 3, or a name that is not accepted.
    // 4294967296 is one more than 32 bits can hold.
    const std::vector<Case> five = {
        {record(5000003, "Spotify.exe", 2, 7), true},
        {record(0, "", 3, 9), true},
        {record(0, "Spotify.exe", 3, 0), true},
        {"5000003\r\nSpotify.exe\n" + kSess + "\n2\n7\n", false},
        {"5000003\nSpotify.exe\r\n" + kSess + "\n2\n7\n", false},
        {record(5000003, "Spotify.exe", 2, 7) + "x\n", false},
        {record(5000003, "Spotify.exe", 2, 7, "0123456789ABCDEF"), false},
        {record(5000003, "Spotify.exe", 2, 7, "0123456789abcde"), false},
        {record(5000003, "Spotify.exe", 0, 7), false},
        {record(5000003, "Spotify.exe", 2, 7).substr(0, record(5000003, "Spotify.exe", 2, 7).size() - 1), false},
        {"12345678901\nSpotify.exe\n" + kSess + "\n2\n7\n", false},
        {"4294967296\nSpotify.exe\n" + kSess + "\n2\n7\n", false},
        {"5000003\nSpotify.exe\n" + kSess + "\n4294967296\n7\n", false},
        {"5000003\nSpotify.exe\n" + kSess + "\n\n7\n", false},
        {record(3, "Spotify.exe", 2, 7), false},
        {record(5000003, "explorer.exe", 2, 7), false},
        {record(5000003, "Spot ify", 2, 7), false},
        {"5000003\nSpotify.exe\n", false},
        {record(5000003, std::string(150, 'a') + ".exe", 2, 7), false},
    };
    for (const Case& c : five) {
        ExcludeRecord r;
        // A marker value: a refused record must leave the caller's output as it was, with no
        // half-parsed fields.
        r.name = "untouched";
        EXPECT_EQ(parse_exclude_pid_text(c.text, r), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(r.name, "untouched");
        }
    }
    ExcludeRecord r;
    // Pid 0 has no process instance, so the tag 9 in the text is read as 0.
    ASSERT_TRUE(parse_exclude_pid_text(record(0, "Spotify.exe", 3, 9), r));
    EXPECT_EQ(r.tag, 0u);
    // 4294967295 is the largest 32-bit value and must pass for both generation and tag, one below
    // the value refused above.
    ASSERT_TRUE(parse_exclude_pid_text(record(5000003, "Spotify.exe", 4294967295u, 4294967295u), r));
    EXPECT_EQ(r.generation, 4294967295u);
    EXPECT_EQ(r.session, kSess);
    EXPECT_FALSE(parse_exclude_pid_text(std::string(201, '1'), r));

    std::uint32_t pid = 1;
    std::string name = "x";
    // In the two-line form, "nothing" is pid 0 followed by an empty name line.
    EXPECT_TRUE(parse_exclude_entry("0\n\n", pid, name));
    EXPECT_EQ(pid, 0u);
    EXPECT_TRUE(parse_exclude_entry("5000003\nSpotify.exe\n", pid, name));
    EXPECT_EQ(name, "Spotify.exe");
    // The last line feed is required and nothing may follow it. An empty name that passes with pid
    // 0 is refused with pid 5.
    for (const char* bad : {"", "\n\n", "5000003\nSpotify.exe", "5000003\nSpotify.exe\n\n", "x\nSpotify.exe\n", "5\n\n"})
        EXPECT_FALSE(parse_exclude_entry(bad, pid, name)) << bad;
}

// Holds the shared state and a watcher whose restart callback plays the capture's part. The
// watcher is declared last and so is destroyed before the state and log it uses.
struct Rig {
    KeepOffState ko;
    int restarts = 0;
    std::vector<std::string> log;
    std::unique_ptr<KeepOffWatcher> w;

    Rig(bool music, const std::string& session, std::uint32_t pid = 5000003, const std::string& name = "Spotify.exe") {
        ko.session_id = session;
        ko.app_name = name;
        ko.exclude_pid = pid;
        // With a session, the state starts at generation 1, so a record must carry 2 or more to
        // count as new. Without one there are no generations and it stays 0.
        ko.generation = session.empty() ? 0 : 1;
        // 4242 stands for the sender's own pid, which the watcher must refuse as a target. The
        // callback takes keep_off_lock, so round must not hold that lock when it calls it: a
        // std::mutex cannot be locked twice by one thread.
        w = std::make_unique<KeepOffWatcher>(ko, music, 4242, [this] {
            ++restarts;
            // The restarted capture arms and acknowledges what it read.
            std::lock_guard<std::mutex> hold(ko.keep_off_lock);
            ko.active_pid = ko.exclude_pid.load();
            ko.exclude_ack_gen = ko.exclude_pid.load() ? ko.generation : 0;
            ko.music_ack_gen = ko.exclude_ack_gen.load();
        }, [this](const std::string& l) { log.push_back(l); });
    }
    // Puts the rig in the state of a capture already running on the current target, without
    // counting a restart. A rig with a session that skips this is re-armed by its first new
    // record.
    void arm(std::uint32_t gen) {
        ko.active_pid = ko.exclude_pid.load();
        ko.exclude_ack_gen = gen;
        ko.music_ack_gen = gen;
    }
};

TEST(KeepOffWatcher, ConfirmsARunningTargetWithoutRestart) {
    for (bool music : {false, true}) {
        Rig r(music, kSess);
        r.arm(1);
        r.w->round(record(5000003, "Spotify.exe", 1, 0));  // the Start's own record
        EXPECT_EQ(r.restarts, 0);
        EXPECT_EQ(r.ko.exclude_ack_gen, 1u);
        // Same pid, other letter case, newer generation: the target is unchanged, so the
        // acknowledgement moves from 1 to 2 and the capture keeps running.
        r.w->round(record(5000003, "spotify.EXE", 2, 0));
        EXPECT_EQ(r.restarts, 0);
        EXPECT_TRUE(r.log.empty());
        EXPECT_EQ(r.ko.exclude_ack_gen, 2u);
        // The Music acknowledgement moves only for a watcher built with the music flag; otherwise
        // it stays at the 1 set by arm.
        EXPECT_EQ(r.ko.music_ack_gen, music ? 2u : 1u);
        EXPECT_EQ(r.ko.generation, 2u);
        r.w->round(record(5000003, "Spotify.exe", 2, 0));  // the same generation again
        EXPECT_EQ(r.restarts, 0);
    }
}

TEST(KeepOffWatcher, RearmsOnChange) {
    struct Step {
        std::string text;
        bool rearm;
        std::string line;
    };
    struct Case {
        const char* name;
        bool armed;
        std::vector<Step> steps;
    };
    // In "other instance", tag 7 is the first one seen and is just taken over, 8 differs from 7
    // and restarts, and 8 again does not. In the last case the state is at generation 1, so a
    // record with generation 1 is too old.
    const std::vector<Case> cases = {
        {"other process", true, {{record(5000009, "Spotify.exe", 2, 0), true, "keep off the stream: Spotify.exe (re-armed)\n"}}},
        {"other program", true, {{record(5000003, "Music.exe", 2, 0), true, "keep off the stream: Music.exe (re-armed)\n"}}},
        {"other instance", true,
         {{record(5000003, "Spotify.exe", 2, 7), false, ""}, {record(5000003, "Spotify.exe", 3, 8), true, "keep off the stream: Spotify.exe (re-armed)\n"},
          {record(5000003, "Spotify.exe", 4, 8), false, ""}}},
        {"capture not armed", false, {{record(5000003, "Spotify.exe", 2, 0), true, "keep off the stream: Spotify.exe (re-armed)\n"}}},
        {"nothing, twice", true,
         {{record(0, "", 2, 0), true, "keep off the stream: nothing right now\n"},
          {record(0, "", 3, 0), true, "keep off the stream: nothing right now\n"}}},
        {"other session, own pid, old generation", true,
         {{record(5000009, "Spotify.exe", 2, 0, "fedcba9876543210"), false, ""}, {record(4242, "Spotify.exe", 2, 0), false, ""},
          {record(5000009, "Spotify.exe", 1, 0), false, ""}, {"garbage", false, ""}}},
    };
    for (const Case& c : cases) {
        Rig r(true, kSess);
        if (c.armed) r.arm(1);
        for (const Step& s : c.steps) {
            // Steps of one case share a rig, because later steps depend on what earlier ones
            // stored. Restarts are therefore counted as a difference.
            const int before = r.restarts;
            r.log.clear();
            r.w->round(s.text);
            EXPECT_EQ(r.restarts - before, s.rearm ? 1 : 0) << c.name << ": " << s.text;
            EXPECT_EQ(r.log.empty() ? "" : r.log[0], s.line) << c.name;
        }
    }
}

TEST(KeepOffWatcher, RearmClearsTheFailedTargetAndTakesTheRecord) {
    Rig r(true, kSess);
    r.ko.failed_pid = 5000009;
    r.w->round(record(5000009, "Spotify.exe", 5, 11));
    EXPECT_EQ(r.ko.failed_pid, 0u);
    EXPECT_EQ(r.ko.exclude_pid, 5000009u);
    EXPECT_EQ(r.ko.generation, 5u);
    EXPECT_EQ(r.ko.instance_tag, 11u);
    // The rig's restart copies the generation it finds into the acknowledgement, so 5 here shows
    // that round stored the record before it called restart.
    EXPECT_EQ(r.ko.exclude_ack_gen, 5u);
}

// An acknowledgement that is gone (the Music-track capture ended) is never
// moved on: the capture is re-armed instead.
TEST(KeepOffWatcher, MissingAckRearms) {
    KeepOffState ko;
    ko.session_id = kSess;
    ko.app_name = "Spotify.exe";
    ko.exclude_pid = 5000003;
    ko.generation = 1;
    ko.active_pid = 5000003;
    ko.exclude_ack_gen = 1;
    ko.music_ack_gen = 1;
    int restarts = 0;
    KeepOffWatcher w(ko, true, 4242, [&] { ++restarts; }, nullptr);
    // Pid, name and the other acknowledgement still match, so the cleared Music acknowledgement is
    // the one reason left for a restart.
    ko.music_ack_gen = 0;
    w.round(record(5000003, "Spotify.exe", 2, 0));
    EXPECT_EQ(restarts, 1);
}

TEST(KeepOffWatcher, TwoLineFormWithoutSession) {
    Rig r(false, "");
    r.w->round(record(5000009, "Spotify.exe", 2, 0));  // five lines: not read without a session
    EXPECT_EQ(r.restarts, 0);
    // Without generations, the watcher compares the text with the current target. This is the same
    // program in other letters, so it does nothing, even though the rig was not armed.
    r.w->round("5000003\nSPOTIFY.exe\n");
    EXPECT_EQ(r.restarts, 0);
    r.w->round("5000009\nSpotify.exe\n");
    EXPECT_EQ(r.restarts, 1);
    r.w->round("5000009\nSpotify.exe\n");
    EXPECT_EQ(r.restarts, 1);
    r.w->round("0\n\n");
    EXPECT_EQ(r.restarts, 2);
    // Unlike the five-line form, a repeated "nothing" does not restart again, since no new
    // generation marks it as news.
    r.w->round("0\n\n");
    EXPECT_EQ(r.restarts, 2);
}

TEST(KeepOffWatcher, ThreadFollowsTheFile) {
    qvtest::TempDir dir;
    // Only the rig's state is used here. A second watcher on it counts restarts in an atomic,
    // because its callback runs on the watcher thread.
    Rig r(false, kSess);
    std::atomic<bool> stop{false};
    std::atomic<int> restarts{0};
    KeepOffWatcher w(r.ko, false, 4242, [&] { ++restarts; }, nullptr);
    const auto file = dir.path / "exclude-pid.txt";
    // The temporary stream closes at the end of this statement, so the whole record is on disk
    // before the thread starts.
    std::ofstream(file) << record(5000009, "Spotify.exe", 2, 0);
    auto t = qvplat::start_thread("test keep-off", [&] { keep_off_watcher(w, file, stop); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (restarts == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stopping and joining also happen after a timeout, so a missing restart fails the checks
    // below instead of hanging the test.
    stop = true;
    t.join();
    // The file stays in place for later rounds, but generation 2 is no longer new after the first,
    // so the count must stay at 1.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(r.ko.exclude_pid, 5000009u);
}

}  // namespace

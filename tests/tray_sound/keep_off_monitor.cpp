// The keep-off monitor driven round by round: it follows the chosen
// program's processes and hands each change to the sender as a new record.
#include "tray/sound/keep_off_monitor.h"

#include <gtest/gtest.h>

#include "keep_off_fixture.h"

namespace {

using qvtest::proc;

struct KeepOffMonitorTest : qvtest::SoundTrayTest {
    qv::KeepOffMonitor m;
    void start_with_music(std::uint32_t pid = 7002, std::uint32_t parent = 900) {
        choose("Spotify.exe");
        procs = {proc(900, 0, "explorer.exe"), proc(pid, parent, "Spotify.exe")};
        tool = R"([{"exe":"Spotify.exe","peak":0.3,"pid":)" + std::to_string(pid) + "}]";
        ASSERT_EQ(qv::resolve_sound_routing(prefs()), pid);
    }
    void round(std::uint64_t advance_ms = 0) {
        now += advance_ms;
        qv::keep_off_monitor_round(m, now);
    }
    std::uint32_t generation() { return watch([](qv::KeepOffWatch& w) { return w.generation; }); }
    std::uint64_t changes() { return qv::keep_off_change_count().load(); }
};

TEST_F(KeepOffMonitorTest, FirstTagThenCloseThenRestart) {
    start_with_music();
    const std::uint64_t c0 = changes();
    // The instance tag is learnt and written without a review window.
    round();
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 2, 900));
    EXPECT_EQ(watch([](qv::KeepOffWatch& w) { return w.review_deadline; }), 0u);
    EXPECT_EQ(changes(), c0);
    // Nothing changed: no record.
    round(2000);
    EXPECT_EQ(generation(), 2u);

    // The program closes: target 0 and closed.
    procs.pop_back();
    round(2000);
    EXPECT_EQ(record(), expect(0, "Spotify.exe", 3, 0));
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return w.closed && w.target == 0 && !w.open; }));
    EXPECT_EQ(changes(), c0 + 1);

    // It starts again: written at the next scan (1 s while under review), without a reopen window.
    procs.push_back(proc(7004, 900, "Spotify.exe"));
    round(500);
    EXPECT_EQ(generation(), 3u);
    round(500);
    EXPECT_EQ(record(), expect(7004, "Spotify.exe", 4, 900));
    watch([](qv::KeepOffWatch& w) {
        EXPECT_FALSE(w.closed);
        EXPECT_EQ(w.reopen_kind, 0);
        return 0;
    });
}

TEST_F(KeepOffMonitorTest, SwitchAndNewParentOpenReopenWindows) {
    start_with_music();
    round();
    // Another process of the program in its place: a short reopen window.
    procs.back() = proc(7005, 900, "Spotify.exe");
    round(2000);
    EXPECT_EQ(record(), expect(7005, "Spotify.exe", 3, 900));
    EXPECT_TRUE(watch([this](qv::KeepOffWatch& w) { return w.reopen_kind == 1 && w.reopen_deadline == now + 15000; }));

    // The same process id with a new parent counts as a reopen too.
    procs.push_back(proc(901, 0, "launcher.exe"));
    procs[1] = proc(7005, 901, "Spotify.exe");
    const std::uint64_t c0 = changes();
    round(1000);
    EXPECT_EQ(record(), expect(7005, "Spotify.exe", 4, 901));
    EXPECT_EQ(changes(), c0 + 1);

    // A round that could not look comes between: the next switch opens the long window.
    inspect = false;
    round(1000);
    EXPECT_EQ(generation(), 4u);
    inspect = true;
    procs[1] = proc(7006, 901, "Spotify.exe");
    round(1000);
    EXPECT_EQ(record(), expect(7006, "Spotify.exe", 5, 901));
    EXPECT_TRUE(watch([this](qv::KeepOffWatch& w) { return w.reopen_kind == 2 && w.reopen_deadline == now + 600000; }));
}

TEST_F(KeepOffMonitorTest, AntiCheatAtStartThenFirstScanWritesTheTarget) {
    choose("Spotify.exe");
    procs = {proc(7002, 900, "Spotify.exe")};
    inspect = false;
    qv::resolve_sound_routing(prefs());
    round(500);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(snapshots, 0);
    inspect = true;
    round(500);
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 2, 900));
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return !w.unchecked && !w.was_unchecked; }));
}

TEST_F(KeepOffMonitorTest, ScanCadence) {
    start_with_music();
    round();
    const int after_first = snapshots;
    round(1800);  // 1.8 s + 0.1 < 2 s: no scan
    EXPECT_EQ(snapshots, after_first);
    round(200);
    EXPECT_EQ(snapshots, after_first + 1);

    // Urgent (the sender lost the exclusion): every second.
    status = R"({"exclude_state":4})";
    round(1000);
    EXPECT_EQ(snapshots, after_first + 2);
    status = R"({"exclude_state":1})";

    // A game in front: every 10 s.
    game = true;
    round(2000);
    EXPECT_EQ(snapshots, after_first + 2);
    round(7000);
    EXPECT_EQ(snapshots, after_first + 2);
    round(900);
    EXPECT_EQ(snapshots, after_first + 3);
    EXPECT_TRUE(qv::keep_off_watch().game_hold.load());

    // A known game in the last snapshot holds too, with nothing in front.
    game = false;
    procs.push_back(proc(8000, 900, "cs2.exe"));
    round(10000);
    EXPECT_EQ(snapshots, after_first + 4);
    round(2000);
    EXPECT_EQ(snapshots, after_first + 4);
}

TEST_F(KeepOffMonitorTest, LostExclusionIsRewrittenEverySecondScan) {
    start_with_music();
    round();
    status = R"({"exclude_state":4})";
    round(1000);
    EXPECT_EQ(generation(), 3u);
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 3, 900));
    round(1000);
    EXPECT_EQ(generation(), 3u);
    round(1000);
    EXPECT_EQ(generation(), 4u);
}

TEST_F(KeepOffMonitorTest, ScanOverlappedByAChoiceIsDropped) {
    start_with_music();
    round();
    procs.pop_back();  // would close the target
    during_snapshot = [] {
        std::lock_guard lock(qv::keep_off_watch_lock());
        ++qv::keep_off_watch().epoch;
    };
    round(2000);
    EXPECT_EQ(generation(), 2u);
    during_snapshot = nullptr;
    round(2000);
    EXPECT_EQ(generation(), 3u);
}

TEST_F(KeepOffMonitorTest, TargetWithASameNamedAncestorMovesToTheTop) {
    start_with_music();
    // The program's own launcher of the same name shows up above the target.
    procs.push_back(proc(7000, 900, "Spotify.exe"));
    procs[1] = proc(7002, 7000, "Spotify.exe");
    round();
    EXPECT_EQ(record(), expect(7000, "Spotify.exe", 2, 900));
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return !w.open && w.watched.size() == 2; }));
}

TEST_F(KeepOffMonitorTest, FailedWriteIsRetriedEachRound) {
    start_with_music();
    std::filesystem::remove(folder / "exclude-pid.txt");
    std::filesystem::create_directory(folder / "exclude-pid.txt");  // the replace fails
    round();
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return w.write_failed; }));
    std::filesystem::remove(folder / "exclude-pid.txt");
    round(500);
    EXPECT_FALSE(watch([](qv::KeepOffWatch& w) { return w.write_failed; }));
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 3, 900));
}

TEST_F(KeepOffMonitorTest, NoSenderEndsTheSession) {
    start_with_music();
    live = qv::Liveness::gone;
    round();
    EXPECT_EQ(qv::tray_exclude_session(), "");
    EXPECT_FALSE(watch([](qv::KeepOffWatch& w) { return w.armed; }));
    EXPECT_EQ(snapshots, 1);  // only the Start's
    // Not armed: later rounds do nothing.
    round(5000);
    EXPECT_EQ(snapshots, 1);
}

}  // namespace

namespace {

constexpr const char* kOldSession = "0123456789abcdef";

// A sender started by an earlier tray of this user (since killed): its
// session, the record that tray wrote last, and what the sender acknowledged.
struct KeepOffTakeOver : KeepOffMonitorTest {
    void SetUp() override {
        KeepOffMonitorTest::SetUp();
        choose("Spotify.exe");
        procs = {proc(900, 0, "explorer.exe"), proc(7002, 900, "Spotify.exe")};
        qvtest::put(folder / "exclude-pid.txt", qv::exclude_record_text(7002, "Spotify.exe", kOldSession, 5, 900));
        status = std::string("{\"sending\":1,\"exclude_state\":1,\"exclude_pid\":7002,\"exclude_session\":\"") +
                 kOldSession + "\",\"exclude_ack_gen\":4,\"exclude_music\":0,\"music_ack_gen\":0}";
    }
    bool armed() { return watch([](qv::KeepOffWatch& w) { return w.armed; }); }
};

TEST_F(KeepOffTakeOver, RunningSendersSessionIsTakenOverAndARestartedProgramFollowed) {
    round();
    ASSERT_TRUE(armed());
    EXPECT_EQ(qv::tray_exclude_session(), kOldSession);
    // A record past the last one the sender may have taken, naming what it keeps off.
    EXPECT_EQ(record(), qv::exclude_record_text(7002, "Spotify.exe", kOldSession, 6, 900));

    // The program restarts: the new process is handed to the sender.
    procs = {proc(900, 0, "explorer.exe"), proc(7010, 900, "Spotify.exe")};
    round(500);
    EXPECT_EQ(record(), qv::exclude_record_text(7010, "Spotify.exe", kOldSession, 7, 900));
}

TEST_F(KeepOffTakeOver, NoRecordOfTheSessionStartsPastTheAcknowledgedGeneration) {
    std::filesystem::remove(folder / "exclude-pid.txt");
    round();
    ASSERT_TRUE(armed());
    EXPECT_EQ(record(), qv::exclude_record_text(7002, "Spotify.exe", kOldSession, 5, 0));
}

TEST_F(KeepOffTakeOver, OnlyALiveSendersCurrentWatchIsTakenOver) {
    struct Case {
        const char* name;
        std::function<void(KeepOffTakeOver&)> change;
    };
    const Case cases[] = {
        {"no program chosen", [](KeepOffTakeOver& t) { t.choose(""); }},
        {"no sender", [](KeepOffTakeOver& t) { t.live = qv::Liveness::gone; }},
        {"status of another sender", [](KeepOffTakeOver& t) { t.fresh = false; }},
        {"sender without a watch",
         [](KeepOffTakeOver& t) { t.status = "{\"sending\":1,\"exclude_state\":0,\"exclude_session\":\"\"}"; }},
    };
    const std::string running = status;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose("Spotify.exe");
        live = qv::Liveness::alive;
        fresh = true;
        status = running;
        c.change(*this);
        round(500);
        EXPECT_FALSE(armed());
        EXPECT_EQ(record(), qv::exclude_record_text(7002, "Spotify.exe", kOldSession, 5, 900));
    }
}

}  // namespace

// The keep-off record, the scan of a program's process family and the
// keep-off session opened at a Start.
#include "tray/sound/keep_off.h"

#include <gtest/gtest.h>

#include "keep_off_fixture.h"

namespace {

using qvtest::proc;
using Ids = std::vector<std::uint32_t>;

// The record has five lines in a fixed order: target, program name, session, generation, tag. The
// second call passes tag 5678 with target 0 and gets 0 on the last line, so a record without a
// target can't carry the tag of an earlier one.
TEST(KeepOffRecord, ExactText) {
    EXPECT_EQ(qv::exclude_record_text(1234, "Spotify.exe", "0123456789abcdef", 2, 5678),
              "1234\nSpotify.exe\n0123456789abcdef\n2\n5678\n");
    EXPECT_EQ(qv::exclude_record_text(0, "Spotify.exe", "0123456789abcdef", 3, 5678),
              "0\nSpotify.exe\n0123456789abcdef\n3\n0\n");
    // The largest 32-bit id must print unsigned, not as -1. An empty name still takes up its line,
    // so the line count stays the same.
    EXPECT_EQ(qv::exclude_entry_text(4294967295u, ""), "4294967295\n\n");
}

struct KeepOffWrite : qvtest::SoundTrayTest {};

// The steps build on each other. They share one watch, so the session set in the first step is
// still in the later records, and the generation counts on from the 0 left by SetUp: 1, 2, 3.
TEST_F(KeepOffWrite, RecordsOfTheSession) {
    watch([](qv::KeepOffWatch& w) {
        w.session = "0123456789abcdef";
        w.target = 1234;
        w.tag = 5678;
        // The call runs with the watch lock held, because watch() keeps it while the lambda runs.
        // Only the target and the name are passed; session, generation and tag come from the
        // watch.
        EXPECT_TRUE(qv::write_exclude_record(1234, "Spotify.exe"));
        return 0;
    });
    EXPECT_EQ(record(), "1234\nSpotify.exe\n0123456789abcdef\n1\n5678\n");
    watch([](qv::KeepOffWatch&) {
        // Target 0: the tag is never written, and a name that is no program name is left out.
        EXPECT_TRUE(qv::write_exclude_record(0, "not a program"));
        return 0;
    });
    EXPECT_EQ(record(), "0\n\n0123456789abcdef\n2\n0\n");
    watch([](qv::KeepOffWatch& w) {
        // Another target than the watch's: its tag is not known.
        EXPECT_TRUE(qv::write_exclude_record(99, "Spotify.exe"));
        EXPECT_FALSE(w.write_failed);
        return 0;
    });
    EXPECT_EQ(record(), "99\nSpotify.exe\n0123456789abcdef\n3\n0\n");
    // A session must be exactly 16 lower-case hex digits. The four bad ones are empty, in upper
    // case, one digit short and one digit long.
    for (const char* bad : {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdefa"}) {
        watch([bad](qv::KeepOffWatch& w) {
            w.session = bad;
            const std::uint32_t before = w.generation;
            EXPECT_FALSE(qv::write_exclude_record(1234, "Spotify.exe")) << bad;
            // A refused write still uses up a generation, so the four bad sessions move it from 3
            // to 7. Generations in the file may skip numbers.
            EXPECT_EQ(w.generation, before + 1);
            EXPECT_TRUE(w.write_failed);
            return 0;
        });
    }
    // The refused writes must not touch the file; it still holds generation 3 from the last good
    // one.
    EXPECT_EQ(record(), "99\nSpotify.exe\n0123456789abcdef\n3\n0\n");
}

// Every row scans the same table. Rows differ in the name asked for, the hinted process id and
// whether that process must be followed.
TEST(KeepOffScan, FamilyTable) {
    const std::vector<qvplat::ProcessEntry> procs{
        proc(900, 0, "explorer.exe"),
        // A browser: a tab's process under its renderer under the main process.
        proc(10, 900, "chrome.exe"), proc(11, 10, "chrome.exe"), proc(12, 11, "Chrome.exe"),
        // Two instances of a music program, one with a same-named child.
        proc(20, 900, "Spotify.exe"), proc(30, 900, "spotify.exe"), proc(31, 30, "Spotify.exe"),
        // An orphan whose parent id is 0, and a process that names itself as its parent.
        proc(40, 0, "Radio.exe"), proc(50, 50, "Loop.exe"),
        // Below 5 never counts.
        proc(4, 0, "Tiny.exe"),
    };
    // A root is a process of the name whose parent has another name or isn't listed. Copies counts
    // the roots, tag is the parent id of the result, and watched is the result with its same-named
    // descendants. For chrome.exe with hint 12 the walk goes 12, 11, 10 and stops because 900 is
    // explorer.exe: result 10, tag 900. Names match whatever their case, as Chrome.exe (12) and
    // spotify.exe (30) show.
    const struct {
        const char* name;
        std::uint32_t hint;
        bool follow;
        std::uint32_t result;
        std::uint64_t copies;
        std::uint32_t tag;
        Ids watched;
    } cases[] = {
        {"chrome.exe", 12, true, 10, 1, 900, {10, 11, 12}},   // walk up to the top
        {"chrome.exe", 12, false, 10, 1, 900, {10, 11, 12}},  // not a root: the lowest root
        {"Spotify.exe", 30, false, 30, 2, 900, {30, 31}},     // the hint when it is a root
        {"Spotify.exe", 31, false, 20, 2, 900, {20}},          // else the lowest
        {"Spotify.exe", 0, false, 20, 2, 900, {20}},
        {"Spotify.exe", 31, true, 30, 2, 900, {30, 31}},
        {"Spotify.exe", 900, true, 0, 2, 0, {}},               // following a process of another name
        {"Radio.exe", 0, false, 40, 1, 1, {40}},               // parent 0 gives tag 1
        {"Loop.exe", 50, true, 50, 1, 50, {50}},
        {"Tiny.exe", 4, true, 0, 0, 0, {}},
        {"Absent.exe", 0, false, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " hint " + std::to_string(c.hint) + (c.follow ? " follow" : ""));
        const qv::FamilyScan s = qv::app_family_scan_in(procs, c.name, c.hint, c.follow);
        // Seen is about the snapshot and not the program: it is true even for Absent.exe, which
        // has no process.
        EXPECT_TRUE(s.seen);
        EXPECT_FALSE(s.known_game);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.copies, c.copies);
        EXPECT_EQ(s.tag, c.tag);
        EXPECT_EQ(s.watched, c.watched);
    }
    // With no processes at all seen is false, which lets a caller tell a look that showed nothing
    // from a program that isn't running.
    EXPECT_FALSE(qv::app_family_scan_in({}, "Spotify.exe", 0, false).seen);
}

TEST(KeepOffScan, KnownGamesCapsAndTheSnapshotLimit) {
    std::vector<qvplat::ProcessEntry> procs{proc(100, 1, "Music.exe")};
    // One root and 70 children make a family of 71, more than the watched list holds, so the list
    // stops at 64 while the result is still found.
    for (std::uint32_t i = 0; i < 70; ++i) procs.push_back(proc(200 + i, 100, "Music.exe"));
    qv::FamilyScan s = qv::app_family_scan_in(procs, "Music.exe", 0, false);
    EXPECT_EQ(s.result, 100u);
    EXPECT_EQ(s.watched.size(), 64u);
    EXPECT_FALSE(s.known_game);
    // The game is outside the Music.exe family and still sets known_game, because the whole table
    // is checked for games.
    procs.push_back(proc(300, 1, "MyGame-Win64-Shipping.exe"));
    EXPECT_TRUE(qv::app_family_scan_in(procs, "Music.exe", 0, false).known_game);

    // Only the first 4096 processes are looked at.
    std::vector<qvplat::ProcessEntry> many;
    for (std::uint32_t i = 0; i < 4096; ++i) many.push_back(proc(10000 + i, 1, "svc.exe"));
    // This is entry 4097, one past the limit, so the scan misses it and returns 0. Taking out the
    // first entry below makes it number 4096, the last one looked at.
    many.push_back(proc(99, 1, "Music.exe"));
    EXPECT_EQ(qv::app_family_scan_in(many, "Music.exe", 0, false).result, 0u);
    many.erase(many.begin());
    EXPECT_EQ(qv::app_family_scan_in(many, "Music.exe", 0, false).result, 99u);
}

struct KeepOffStart : qvtest::SoundTrayTest {};

// Even without a chosen program the Start opens a session and writes generation 1 with target 0.
// The list tool isn't run, as there is no program to look for.
TEST_F(KeepOffStart, NoChoiceWritesAnEmptyFirstRecord) {
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 0u);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(qv::is_session_text(qv::tray_exclude_session()));
    EXPECT_EQ(record(), expect(0, "", 1, 0));
}

TEST_F(KeepOffStart, ChosenButNotRunning) {
    choose("Spotify.exe");
    procs = {proc(900, 0, "explorer.exe")};
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 0u);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--list-apps", "--with-pid"}));
    EXPECT_EQ(record(), expect(0, "Spotify.exe", 1, 0));
    // The watch is armed although nothing was found, so the program can be followed once it
    // starts. Unchecked stays false because the look was allowed and simply found no match.
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return w.armed && !w.open && !w.unchecked; }));
}

TEST_F(KeepOffStart, ListedProcessIsTheTarget) {
    choose("Spotify.exe");
    procs = {proc(900, 0, "explorer.exe"), proc(7002, 900, "Spotify.exe"), proc(7003, 7002, "Spotify.exe")};
    tool = R"([{"exe":"Spotify.exe","peak":0.3,"pid":7002,"pids":[7002]}])";
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 7002u);
    // The tag is still 0 here although the watch already holds 900 as start_tag. The first monitor
    // round writes it, as generation 2.
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 1, 0));
    watch([](qv::KeepOffWatch& w) {
        EXPECT_TRUE(w.open);
        EXPECT_EQ(w.start_tag, 900u);
        // The tool listed only 7002; its child 7003 comes from the process table.
        EXPECT_EQ(w.watched, (Ids{7002, 7003}));
        EXPECT_EQ(w.copies, 1u);
        return 0;
    });
    EXPECT_EQ(qv::last_app_list().pairs.size(), 1u);
    EXPECT_EQ(qv::last_app_list().taken, now);
}

// The tool names process 11, but its parent 10 has the same name, so 10 becomes the target. Open
// stays false because the listed process isn't itself the target.
TEST_F(KeepOffStart, BrowserTabWalksUpToTheTopProcess) {
    choose("chrome.exe");
    procs = {proc(900, 0, "explorer.exe"), proc(10, 900, "chrome.exe"), proc(11, 10, "chrome.exe")};
    tool = R"([{"exe":"chrome.exe","peak":0.3,"pid":11,"pids":[11]}])";
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 10u);
    EXPECT_FALSE(watch([](qv::KeepOffWatch& w) { return w.open; }));
}

// The tool lists nothing, so the process id saved with the choice is the hint. 31 is a root and is
// taken; 77 isn't in the table, so the lowest root, 20, is used.
TEST_F(KeepOffStart, TwoSilentInstances) {
    choose("Spotify.exe", 31);
    procs = {proc(20, 900, "Spotify.exe"), proc(31, 900, "Spotify.exe")};
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 31u);
    EXPECT_EQ(watch([](qv::KeepOffWatch& w) { return w.copies; }), 2u);
    choose("Spotify.exe", 77);
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 20u);
    // The second Start writes generation 1 again and not 2: each Start numbers its records from
    // the beginning.
    EXPECT_EQ(record(), expect(20, "Spotify.exe", 1, 0));
}

// While inspection isn't allowed, neither the list tool nor the snapshot may run. The record still
// names the program, with target 0, and the unchecked flags stay set until a monitor round is
// allowed to scan.
TEST_F(KeepOffStart, AntiCheatAtStartLeavesItUnchecked) {
    choose("Spotify.exe");
    procs = {proc(7002, 900, "Spotify.exe")};
    inspect = false;
    EXPECT_EQ(qv::resolve_sound_routing(prefs()), 0u);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(snapshots, 0);
    EXPECT_EQ(record(), expect(0, "Spotify.exe", 1, 0));
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return w.unchecked && w.was_unchecked && w.target == 0; }));
}

TEST_F(KeepOffStart, ResetEndsTheSessionWithoutARecord) {
    choose("Spotify.exe");
    procs = {proc(7002, 900, "Spotify.exe")};
    qv::resolve_sound_routing(prefs());
    const std::string before = record();
    qv::exclude_watch_reset();
    EXPECT_EQ(qv::tray_exclude_session(), "");
    // The session text is gone from the tray, but the file keeps the last record as it was.
    EXPECT_EQ(record(), before);
    watch([](qv::KeepOffWatch& w) {
        EXPECT_FALSE(w.armed);
        EXPECT_EQ(w.target, 0u);
        EXPECT_EQ(w.generation, 1u);  // kept
        return 0;
    });
}

}  // namespace

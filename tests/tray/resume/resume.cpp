/*
 * Checks how the resume files decide whether the feed starts again after a restart, in three
 * layers. The text tests fix the format of the marker, the decision tests apply the rules to a
 * FakeDisk whose files can be made unreadable or stuck, and the fixture tests use real files
 * together with the lock, the tray flags and the printed messages. One rule runs through them: a
 * recorded Stop outranks an armed marker, and a file that cannot be read is treated as if it might
 * hold the worse answer. A failed disarm or a busy lock is kept in the tray flags so that a later
 * call can finish the work.
 */
#include "tray/resume/resume.h"

#include <gtest/gtest.h>

#include "data_folder_fixture.h"
#include "fake_disk.h"
#include "platform/files/files.h"
#include "tests/support/lock_holder.h"
#include "tray/resume/resume_disk.h"
#include "tray/resume/resume_text.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_slots.h"
#include "web/api_slots.h"

namespace {

using namespace qvresume;
using qvtest::FakeDisk;
using qvtest::get;
using qvtest::put;

// The four parsers look at the same text independently. The kind is the exact first line, with
// case and trailing spaces counting; a tombstone needs a complete "stopped" line after it; armed
// means a known kind without a tombstone. The generation does not depend on the kind:
// "Display-v2\ngen=1\n" is not armed, yet its generation is 1.
TEST(ResumeText, KindTombstoneArmedAndGen) {
    struct Case {
        std::string text;
        std::string kind;
        bool tombstone;
        bool armed;
        // -1 stands for no usable generation, while 0 is a real value. The number needs 1 to 15
        // digits and a closing newline, so a line cut off in the middle of a write is not taken
        // for a shorter number.
        std::int64_t gen;
    } cases[] = {
        {"display-v2\ngen=123\n", "display-v2", false, true, 123},
        {"card\ngen=0\n", "card", false, true, 0},
        {"display-v2\ngen=123", "display-v2", false, true, -1},  // no "\n" after the digits
        {"card\nstopped\n", "card", true, false, -1},
        {"card", "card", false, true, -1},
        {"Display-v2\ngen=1\n", "", false, false, 1},
        {"card \ngen=1\n", "", false, false, 1},
        {"cardx\n", "", false, false, -1},
        {"\nstopped\n", "", true, false, -1},
        {"x\nstopped", "", false, false, -1},
        {"card\ngen=123456789012345\n", "card", false, true, 123'456'789'012'345},
        {"card\ngen=1234567890123456\n", "card", false, true, -1},  // 16 digits
        {"card\ngen=\n", "card", false, true, -1},
        {"\ngen=1\n", "", false, false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resume_kind(c.text), c.kind) << c.text;
        EXPECT_EQ(resume_is_tombstone(c.text), c.tombstone) << c.text;
        EXPECT_EQ(resume_display_armed(c.text), c.armed) << c.text;
        EXPECT_EQ(resume_gen(c.text), c.gen) << c.text;
    }
    // The text ends before the "=", so the search must stop at the end without finding a number.
    EXPECT_EQ(resume_gen("\ngen"), -1);
}

TEST(ResumeText, Writers) {
    EXPECT_EQ(resume_mode_text("card"), "card\n");
    EXPECT_EQ(resume_mode_text("display-v2"), "display-v2\n");
    EXPECT_EQ(resume_mode_text("screen"), "");
    EXPECT_EQ(resume_display_text(true, 42), "card\ngen=42\n");
    // A negative generation leaves the gen line out, so reading the text back yields -1 again.
    EXPECT_EQ(resume_display_text(false, -1), "display-v2\n");
    // The tombstone keeps the kind and drops the generation; the kind is still needed when a start
    // body is built later.
    EXPECT_EQ(resume_tombstone_text("card\ngen=42\n"), "card\nstopped\n");
    // With no known kind to keep, the tombstone falls back to display-v2, so it is always a
    // well-formed marker.
    EXPECT_EQ(resume_tombstone_text("garbage"), "display-v2\nstopped\n");
}

// Disarming tries removal first and then overwrites the file with a tombstone. It fails only when
// neither works, because either result keeps the marker from counting as armed.
TEST(ResumeDecisions, DisarmFallsBackToATombstone) {
    FakeDisk disk;
    // Nothing to disarm counts as success.
    EXPECT_TRUE(disarm(disk));  // absent
    disk.files[display_file] = "card\ngen=9\n";
    EXPECT_TRUE(disarm(disk));
    EXPECT_FALSE(disk.files[display_file]);

    disk.files[display_file] = "card\ngen=9\n";
    disk.no_remove[display_file] = true;
    EXPECT_TRUE(disarm(disk));
    EXPECT_EQ(disk.files[display_file], "card\nstopped\n");

    disk.files[display_file] = "card\ngen=9\n";
    // no_remove is still set from the step above, so both ways fail now and the armed text stays
    // as it was.
    disk.no_overwrite[display_file] = true;
    EXPECT_FALSE(disarm(disk));
    EXPECT_EQ(disk.files[display_file], "card\ngen=9\n");
}

// The argument is the current generation. A marker that carries the same number belongs to the
// latest Start and is left alone (0). A different number is disarmed, and that or an absent file
// is reported as 1; -1 means the disarm failed.
TEST(ResumeDecisions, DisarmIfGenLeavesANewerStartsMarker) {
    FakeDisk disk;
    EXPECT_EQ(disarm_if_gen(disk, 5), 1);
    disk.files[display_file] = "display-v2\ngen=5\n";
    EXPECT_EQ(disarm_if_gen(disk, 5), 0);
    EXPECT_EQ(disarm_if_gen(disk, 4), 1);
    disk.files[display_file] = "display-v2\ngen=5\n";
    // An unknown generation matches no marker, so the marker is not spared.
    EXPECT_EQ(disarm_if_gen(disk, -1), 1);
    disk.files[display_file] = "display-v2\ngen=5\n";
    disk.unreadable[display_file] = true;
    // The stored text would match generation 5, but it cannot be read, so a disarm is tried. With
    // removal and rewriting both denied the answer is -1, not 0.
    disk.no_remove[display_file] = disk.no_overwrite[display_file] = true;
    EXPECT_EQ(disarm_if_gen(disk, 5), -1);
}

// The result tells whether the files ended in agreement, not whether a Stop was found. A Stop may
// be recorded by the stop file or by a "stopped" line in the mode file; either one requires the
// display marker to be disarmed.
TEST(ResumeDecisions, SettleStop) {
    {  // a stopped mode file with no stop file: the Stop is written and the display disarmed
        FakeDisk disk;
        disk.files[mode_file] = "card\nstopped\n";
        disk.files[display_file] = "card\ngen=3\n";
        EXPECT_TRUE(settle_stop(disk));
        // The Stop is copied into its own file, so it no longer depends on the mode file alone.
        EXPECT_EQ(disk.files[stop_file], "stopped\n");
        EXPECT_FALSE(disk.files[display_file]);
    }
    {  // an unreadable display file is disarmed
        FakeDisk disk;
        disk.files[display_file] = "x";
        // The read fails, so the marker might be armed. It is disarmed although no Stop is
        // recorded.
        disk.unreadable[display_file] = true;
        EXPECT_TRUE(settle_stop(disk));
        EXPECT_FALSE(disk.files[display_file]);
    }
    {  // armed with no Stop recorded stays armed
        FakeDisk disk;
        disk.files[display_file] = "card\ngen=3\n";
        // A mode file without the "stopped" line is only a remembered mode, not a Stop.
        disk.files[mode_file] = "card\n";
        EXPECT_TRUE(settle_stop(disk));
        EXPECT_EQ(disk.files[display_file], "card\ngen=3\n");
    }
    {  // a Stop recorded but the display cannot be disarmed
        FakeDisk disk;
        disk.files[display_file] = "card\ngen=3\n";
        disk.files[stop_file] = "";
        disk.no_remove[display_file] = disk.no_overwrite[display_file] = true;
        EXPECT_FALSE(settle_stop(disk));
    }
}

// Resuming needs an armed marker, a known current generation equal to the one in the marker, and
// no Stop on record. 77 against 77 passes; 78 means a Stop came after the marker was written.
TEST(ResumeDecisions, ShouldResume) {
    FakeDisk disk;
    disk.files[display_file] = "display-v2\ngen=77\n";
    EXPECT_TRUE(should_resume(disk, 77));
    EXPECT_FALSE(should_resume(disk, 78));
    EXPECT_FALSE(should_resume(disk, -1));
    // Without the closing newline the generation reads as -1. No Stop is pending, so the refusal
    // comes from the generation alone.
    disk.files[display_file] = "display-v2\ngen=77";
    EXPECT_TRUE(no_stop_pending(disk));
    EXPECT_FALSE(should_resume(disk, 77));
    disk.files[display_file] = "display-v2\ngen=77\n";
    // The stop file counts by being there; its content is not compared.
    disk.files[stop_file] = "anything";
    EXPECT_FALSE(should_resume(disk, 77));
    disk.files[stop_file].reset();
    disk.files[mode_file] = "x";
    // An unreadable mode file could hold a "stopped" line, so it is counted as a possible Stop.
    disk.unreadable[mode_file] = true;
    EXPECT_FALSE(no_stop_pending(disk));
}

TEST(ResumeDecisions, ArmNeverClearsAStopUnlessForced) {
    FakeDisk disk;
    disk.files[stop_file] = "stopped\n";
    // The second flag is false, as for an automatic start. The recorded Stop then blocks the whole
    // step, and not even the display marker is written.
    ArmResult r = arm_resume_files(disk, true, false, 12);
    EXPECT_FALSE(r.display_written || r.verified || r.stop_cleared);
    EXPECT_FALSE(disk.files[display_file]);

    r = arm_resume_files(disk, true, true, 12);
    EXPECT_TRUE(r.display_written && r.verified && r.stop_cleared);
    EXPECT_EQ(disk.files[display_file], "card\ngen=12\n");
    EXPECT_EQ(disk.files[mode_file], "card\n");
    EXPECT_FALSE(disk.files[stop_file]);

    FakeDisk stuck;
    stuck.files[stop_file] = "stopped\n";
    // The stop file cannot be removed, so the marker is written but the check afterwards fails: a
    // Stop is still on record and would prevent the resume. Callers must look at verified, not
    // only at display_written.
    stuck.no_remove[stop_file] = true;
    r = arm_resume_files(stuck, false, true, 12);
    EXPECT_TRUE(r.display_written);
    EXPECT_FALSE(r.verified || r.stop_cleared);
}

// Action 1 needs a nonzero rearm equal to the spawn, a running Sender and an unchanged state. It
// wins over a failed disarm, as the second row shows. Otherwise a failed disarm leads to action 2,
// and the remaining rows to 0.
TEST(ResumeDecisions, StartResumeActionTable) {
    struct Case {
        std::uint64_t rearm, spawn;
        bool running, unchanged, disarm_failed;
        int action;
        // True when a nonzero rearm no longer fits. In the third row rearm 3 meets spawn 4, so it
        // is dropped; a rearm of 0 means none is waiting, and there is nothing to drop.
        bool drop;
    } cases[] = {
        {3, 3, true, true, false, 1, false},
        {3, 3, true, true, true, 1, false},
        {3, 4, true, true, false, 0, true},
        {3, 3, false, true, true, 2, true},
        {3, 3, true, false, false, 0, true},
        {0, 0, true, true, false, 0, false},
        {0, 5, true, true, true, 2, false},
    };
    for (const auto& c : cases) {
        const qv::ResumeAction a = qv::start_resume_action(c.rearm, c.spawn, c.running, c.unchanged, c.disarm_failed);
        EXPECT_EQ(a.action, c.action) << c.rearm << " " << c.spawn;
        EXPECT_EQ(a.drop_rearm, c.drop) << c.rearm << " " << c.spawn;
    }
}

struct ResumeFilesTest : qvtest::DataFolderTest {
    // Returns what f printed. Expectations inside f still count for the running test, so a call's
    // result and its message are checked together.
    std::string run(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ResumeFilesTest, RealDiskRemovesAndRewritesInPlace) {
    qv::ResumeDisk disk(folder);
    put(at("resume-display.txt"), "display-v2\ngen=1\n");
    EXPECT_TRUE(disk.overwrite(display_file, "card\n"));
    EXPECT_EQ(get(at("resume-display.txt")), "card\n");
    EXPECT_FALSE(disk.overwrite(mode_file, "card\n"));  // only an existing file
    EXPECT_FALSE(std::filesystem::exists(at("resume-mode.txt")));

    // Locked against deletion but writable: disarm leaves a tombstone.
    put(at("resume-display.txt"), "card\ngen=1\n");
    qvplat::fault::set("files.delete.denied:" + at("resume-display.txt").string());
    EXPECT_TRUE(disk.disarm());
    EXPECT_EQ(get(at("resume-display.txt")), "card\nstopped\n");
    // Removes the deletion fault before the read checks, which set a fault of their own.
    qvplat::fault::clear_all();

    std::string text;
    // Both start at the opposite of what an absent file must report, so the read has to set them.
    bool present = true, ok = false;
    disk.read(stop_file, text, present, ok);
    EXPECT_FALSE(present);
    EXPECT_TRUE(ok);
    qvplat::fault::set("files.open.denied:" + at("resume-stop.txt").string());
    put(at("resume-stop.txt"), "stopped\n");
    disk.read(stop_file, text, present, ok);
    // Present but not readable is kept apart from absent. If the two looked alike, a locked stop
    // file would be taken for no Stop at all.
    EXPECT_TRUE(present);
    EXPECT_FALSE(ok);
}

TEST_F(ResumeFilesTest, ArmResumeForAManualStart) {
    // Arming compares its gen with the stored one, so the store needs a known number first.
    const std::int64_t gen = qv::stop_gen_store().write(5000);
    put(at("resume-stop.txt"), "stopped\n");
    EXPECT_EQ(run([&] { EXPECT_FALSE(qv::arm_resume(false, false, gen, 0)); }),
              "Start: resume after a restart is not armed (an automatic start never clears a Stop)\n");
    EXPECT_EQ(run([&] { EXPECT_TRUE(qv::arm_resume(false, true, gen, 0)); }), "");
    EXPECT_EQ(get(at("resume-display.txt")), "display-v2\ngen=5000\n");
    EXPECT_FALSE(std::filesystem::exists(at("resume-stop.txt")));
    EXPECT_TRUE(qv::resume_due(gen));

    // A waiting rearm is planted to show that a stale Start drops it. gen - 1 is 4999 against the
    // stored 5000, so a Stop has come since that Start and its arming must not be tried again.
    qv::tray_flags().resume_rearm_spawn = 4;
    EXPECT_EQ(run([&] { EXPECT_FALSE(qv::arm_resume(true, true, gen - 1, 0)); }),
              "Start: a Stop came from this user's Quorvane since this Start: resume after a restart not armed\n");
    EXPECT_EQ(qv::tray_flags().resume_rearm_spawn, 0u);

    qvtest::LockHolder holder(folder, "sender-transition.lock");
    // gen is the current one here, so the busy lock is the only reason for the refusal.
    EXPECT_EQ(run([&] { EXPECT_FALSE(qv::arm_resume(true, true, gen, 0)); }),
              "Start: the transition lock is busy: resume after a restart not armed yet\n");
}

TEST_F(ResumeFilesTest, ReadOnlyDisplayFileFailsTheDisarmAndItsRetry) {
    put(at("resume-display.txt"), "card\ngen=1\n");
    put(at("resume-stop.txt"), "stopped\n");
    ASSERT_EQ(qvplat::set_read_only(at("resume-display.txt"), true), qvplat::Err::ok);
    // True means the check ran, not that the disarm worked; the failure is left in
    // resume_disarm_failed for the retry. A busy lock is what makes this call return false.
    EXPECT_EQ(run([] { EXPECT_TRUE(qv::settle_resume_files(200)); }),
              "resume: could not disarm resume-display.txt; this build will not resume it\n");
    EXPECT_TRUE(qv::tray_flags().resume_disarm_failed);
    EXPECT_FALSE(qv::retry_resume_disarm(0, false));
    EXPECT_TRUE(qv::tray_flags().resume_disarm_failed);

    // Once the file can be written, the retry removes it and clears the flag.
    ASSERT_EQ(qvplat::set_read_only(at("resume-display.txt"), false), qvplat::Err::ok);
    EXPECT_TRUE(qv::retry_resume_disarm(0, true));
    EXPECT_FALSE(qv::tray_flags().resume_disarm_failed);
    EXPECT_FALSE(std::filesystem::exists(at("resume-display.txt")));
}

TEST_F(ResumeFilesTest, RetryEndsWhenANewerStartArmedTheMarker) {
    const std::int64_t gen = qv::stop_gen_store().write(9000);
    // The marker carries the current generation, so it belongs to a Start made after the Stop
    // whose disarm failed. Removing it would undo that newer Start, so the retry ends as done and
    // leaves the file.
    put(at("resume-display.txt"), "display-v2\ngen=" + std::to_string(gen) + "\n");
    qv::tray_flags().resume_disarm_failed = true;
    EXPECT_EQ(run([] { EXPECT_TRUE(qv::retry_resume_disarm(0, false)); }),
              "resume: a newer Start armed resume-display.txt: the old Stop's disarm retry ends\n");
    EXPECT_FALSE(qv::tray_flags().resume_disarm_failed);
    EXPECT_TRUE(std::filesystem::exists(at("resume-display.txt")));
    qv::tray_flags().stop_pending = true;  // the old Stop is still pending: the marker must not stand
    EXPECT_FALSE(qv::retry_resume_disarm(0, false));
}

TEST_F(ResumeFilesTest, SettleIsDeferredWhileTheLockIsBusy) {
    qvtest::LockHolder holder(folder, "sender-transition.lock");
    EXPECT_FALSE(qv::settle_resume_files(0));
    // The flag remembers that the check is still owed; the next call that gets the lock clears it.
    EXPECT_TRUE(qv::tray_flags().settle_deferred);
    holder.release();
    EXPECT_TRUE(qv::settle_resume_files(0));
    EXPECT_FALSE(qv::tray_flags().settle_deferred);
}

// The start-up check put off by a busy lock runs at the next state poll: an
// armed marker beside a Stop record is disarmed then.
TEST_F(ResumeFilesTest, StatePollRunsTheDeferredStartUpCheck) {
    put(at("resume-display.txt"), "display-v2\ngen=1\n");
    put(at("resume-stop.txt"), "stopped\n");
    // Connects the slot that the state poll below calls through.
    qv::fill_tray_slots();
    {
        qvtest::LockHolder holder(folder, "sender-transition.lock");
        EXPECT_FALSE(qv::settle_resume_files(0));
    }
    // Nothing may change while the lock is busy, so the armed marker is still there when the poll
    // begins.
    EXPECT_TRUE(std::filesystem::exists(at("resume-display.txt")));
    (void)run([] { (void)qvweb::api_slots().state.tray_control(); });
    EXPECT_FALSE(qv::tray_flags().settle_deferred);
    EXPECT_FALSE(std::filesystem::exists(at("resume-display.txt")));
}

// A give-up from a spawn that is no longer current must not touch the resume files, which may
// belong to its successor. The first hook answers whether the spawn is current, the second counts
// resets.
TEST_F(ResumeFilesTest, GiveUpDisarmsOnlyForTheCurrentSpawn) {
    put(at("resume-display.txt"), "card\ngen=1\n");
    bool current = false;
    int resets = 0;
    qv::set_give_up_hooks({[&] { return current; }, [&] { ++resets; }});
    EXPECT_EQ(run([] { qv::watchdog_give_up("gone", true); }), "");
    EXPECT_TRUE(std::filesystem::exists(at("resume-display.txt")));
    current = true;
    qv::tray_flags().resume_rearm_spawn = 3;
    EXPECT_EQ(run([] { qv::watchdog_give_up("no graphics-card encoder: not starting the Sender again.", true); }),
              "no graphics-card encoder: not starting the Sender again.\n");
    EXPECT_FALSE(std::filesystem::exists(at("resume-display.txt")));
    // For the current spawn, giving up is recorded like a Stop: the marker goes, the stop file is
    // written and the rearm is dropped.
    EXPECT_EQ(get(at("resume-stop.txt")), "stopped\n");
    EXPECT_EQ(qv::tray_flags().resume_rearm_spawn, 0u);
    // The reset hook ran for both calls, also for the one whose spawn was not current.
    EXPECT_EQ(resets, 2);
    // The hooks refer to local variables of this test, so they must be taken out before it ends.
    qv::set_give_up_hooks({});
}

// With use_resume the mode file decides first, then the display file, and both outrank the
// preferences. Without it the resume files are ignored: a card marker with monitor 3 in the
// preferences becomes display 1 on monitor 3. Monitor 12 is not accepted and becomes 0, and
// card_monitor has no effect on the display's monitor.
TEST_F(ResumeFilesTest, TrayStartBody) {
    struct Case {
        const char* display;  // nullptr: no file
        const char* mode;
        const char* prefs;
        bool use_resume;
        std::string want;
    } cases[] = {
        {"card\ngen=1\n", nullptr, nullptr, true, R"({"card":1})"},
        {"card\nstopped\n", nullptr, nullptr, true, R"({"card":1})"},  // a tombstone's kind still counts
        {"card\nstopped\n", "display-v2\n", nullptr, true, R"({"display":1,"monitor":0})"},
        {"display-v2\ngen=1\n", nullptr, R"({"vmode":"card"})", true, R"({"display":1,"monitor":0})"},
        {nullptr, nullptr, R"({"vmode":"card","monitor":3})", false, R"({"card":1})"},
        {"card\ngen=1\n", nullptr, R"({"monitor":3})", false, R"({"display":1,"monitor":3})"},
        {nullptr, nullptr, R"({"monitor":12,"whole_screen":true})", false, R"({"display":1,"monitor":0,"whole":1})"},
        {nullptr, nullptr, R"({"card_monitor":4})", false, R"({"display":1,"monitor":0})"},
        {nullptr, nullptr, nullptr, false, R"({"display":1,"monitor":0})"},
    };
    for (const auto& c : cases) {
        // A file left from the row before would change the result of this one. Removing a file
        // that does not exist is not an error.
        for (const char* name : {"resume-display.txt", "resume-mode.txt", "play-prefs.json"})
            std::filesystem::remove(at(name));
        if (c.display) put(at("resume-display.txt"), c.display);
        if (c.mode) put(at("resume-mode.txt"), c.mode);
        if (c.prefs) put(at("play-prefs.json"), c.prefs);
        // A null pointer must not be streamed as text, so a row without a file shows "-" instead.
        EXPECT_EQ(qv::tray_start_body(c.use_resume), c.want) << (c.display ? c.display : "-") << " "
                                                             << (c.prefs ? c.prefs : "-");
    }
}

}  // namespace

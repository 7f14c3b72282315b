// The spawn ledger: which Starts may go ahead, how each Stop is counted and
// answered, and the ring of recent Stop operations.
#include "tray/supervise/spawn_ledger.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The run id that stands for the current tray. A body that carries another tray_run, such as "x",
// comes from a different run of the tray; a body that carries none is still accepted, as the cases
// with only a stop_gen show.
const std::string run = "0123456789abcdef";

// Builds a ledger in the middle of its life without going through note_spawn or take_stop. For
// example, ledger(3, 1, 2, true) has counted three Stops, two of them before spawn 1 began, so one
// Stop has come since. restart_body is filled only together with restartable, because the two
// belong together.
SpawnLedger ledger(std::uint64_t stops, std::uint64_t spawn, std::uint64_t epoch, bool restartable) {
    SpawnLedger l;
    l.stop_count = stops;
    l.spawn = spawn;
    l.spawn_epoch = epoch;
    l.restartable = restartable;
    if (restartable) l.restart_body = "{\"card\":1}";
    return l;
}

TEST(SpawnLedger, CheckStart) {
    struct Case {
        const char* name;
        const char* body;
        bool watchdog;
        // Which spawn a watchdog restart is meant to replace. It must equal the ledger's current
        // spawn, and 0 is refused even when the ledger's spawn is 0 too, since that means nothing
        // has been spawned yet.
        std::uint64_t restart_spawn;
        SpawnLedger l;
        Liveness liveness;
        int expect;
    };
    const Case cases[] = {
        {"restart of a spawn not restartable", "{}", true, 2, ledger(0, 2, 0, false), Liveness::gone, start_stale},
        {"restart of an older spawn", "{}", true, 1, ledger(0, 2, 0, true), Liveness::gone, start_stale},
        {"restart of spawn 0", "{}", true, 0, ledger(0, 0, 0, true), Liveness::gone, start_stale},
        {"restart of the current spawn", "{}", true, 2, ledger(0, 2, 0, true), Liveness::gone, start_go},
        {"app button with an old stop_gen", "{\"stop_gen\":1}", false, 0, ledger(2, 1, 0, false), Liveness::gone, start_canceled},
        {"app button with a negative stop_gen", "{\"stop_gen\":-1}", false, 0, ledger(0, 0, 0, false), Liveness::gone,
         start_canceled},
        {"app button from another tray run", "{\"stop_gen\":0,\"tray_run\":\"ffffffffffffffff\"}", false, 0,
         ledger(0, 0, 0, false), Liveness::gone, start_canceled},
        {"app button up to date", "{\"stop_gen\":2,\"tray_run\":\"0123456789abcdef\"}", false, 0,
         ledger(2, 1, 0, false), Liveness::gone, start_go},
        {"plain Start is not checked against the count", "{\"card\":1}", false, 0, ledger(5, 1, 0, false), Liveness::gone,
         start_go},
        {"unknown sender", "{}", false, 0, ledger(0, 1, 0, false), Liveness::unknown, start_unknown},
        {"alive, no Stop since its spawn", "{}", false, 0, ledger(1, 1, 1, false), Liveness::alive, start_running},
        {"alive, a Stop since its spawn", "{}", false, 0, ledger(2, 1, 1, false), Liveness::alive, start_stopping},
    };
    for (const Case& c : cases) {
        // The body goes through the real parser, so a stop_gen of -1 has to survive parsing as an
        // invalid value and end in start_canceled; it must not wrap round to a huge count that
        // looks newer than the ledger's.
        const StartRequest r = parse_start_request(c.body, run, c.watchdog, false, c.restart_spawn);
        EXPECT_EQ(c.l.check_start(r, c.liveness), c.expect) << c.name;
    }
}

TEST(SpawnLedger, NoteSpawnAndForgetRestart) {
    SpawnLedger l = ledger(3, 1, 0, false);
    // Spawn 1 becomes 2, and the epoch takes the present stop_count of 3. That copy is what later
    // separates start_running from start_stopping: a living sender counts as stopping once
    // stop_count has gone past the epoch.
    EXPECT_EQ(l.note_spawn("{\"display\":1}", true), 2u);
    EXPECT_EQ(l.spawn_epoch, 3u);
    EXPECT_EQ(l.restart_body, "{\"display\":1}");
    // Spawn 2 is current, so a late request to forget spawn 1 changes nothing. Without this check,
    // news about an old sender would disarm the restart of the newer one.
    EXPECT_FALSE(l.forget_restart_of(1));
    EXPECT_TRUE(l.restartable);
    EXPECT_TRUE(l.forget_restart_of(2));
    EXPECT_FALSE(l.restartable);
    EXPECT_EQ(l.restart_body, "");
}

TEST(SpawnLedger, StopRequestReading) {
    EXPECT_EQ(parse_stop_request("{\"op\":\"a-b_C9\"}", run).op, "a-b_C9");
    // An op with a character outside the permitted set, or with 41 characters, is dropped whole
    // and reads as no op. It is not cut to 40, since two long ops could then become the same one.
    EXPECT_EQ(parse_stop_request("{\"op\":\"a.b\"}", run).op, "");
    EXPECT_EQ(parse_stop_request("{\"op\":\"" + std::string(41, 'x') + "\"}", run).op, "");
    EXPECT_EQ(parse_stop_request("{\"op\":\"" + std::string(40, 'x') + "\"}", run).op, std::string(40, 'x'));
    // Another run without an op: its stop_gen is ignored.
    const StopRequest r = parse_stop_request("{\"stop_gen\":0,\"tray_run\":\"x\"}", run);
    EXPECT_FALSE(r.tray_run_ok);
    EXPECT_FALSE(r.has_stop_gen);
    EXPECT_EQ(parse_stop_request("{\"expect\":0}", run).expect, 0u);
    EXPECT_TRUE(parse_stop_request("{\"everything\":1}", run).everything);
}

TEST(SpawnLedger, TakeStop) {
    struct Case {
        const char* name;
        const char* body;
        SpawnLedger l;
        StopKind kind;
        std::uint64_t count_after;
        std::uint64_t reported_count;
        // The spawn the Stop is answered for: the current one when it is carried out, the number
        // in expect when that names another spawn, and 0 for another tray run or for a stop_gen
        // older than the spawn.
        std::uint64_t target;
        // Set when other Stops were counted after the page read its stop_gen. With a count of 3,
        // an epoch of 2 and a stop_gen of 2, the page knew the current spawn, so the Stop is
        // carried out, but the count stays at 3. A stop_gen of 1 lies below the epoch and is
        // superseded.
        bool overtaken;
        std::size_t ring;
    };
    const Case cases[] = {
        {"empty body counts a Stop, no ring entry", "", ledger(0, 1, 0, true), StopKind::now, 1, 1, 1, false, 0},
        {"an op is remembered pending", "{\"op\":\"a\"}", ledger(0, 1, 0, true), StopKind::now, 1, 1, 1, false, 1},
        {"op from another tray run", "{\"op\":\"a\",\"tray_run\":\"x\"}", ledger(4, 1, 0, true),
         StopKind::stale_run, 4, 4, 0, false, 0},
        {"expect names another spawn", "{\"expect\":1}", ledger(0, 2, 0, true), StopKind::superseded, 0, 0, 1,
         false, 0},
        {"stop_gen behind but not before the spawn", "{\"stop_gen\":2}", ledger(3, 1, 2, true), StopKind::now, 3,
         3, 1, true, 0},
        {"stop_gen from before the spawn", "{\"op\":\"a\",\"stop_gen\":1}", ledger(3, 1, 2, true),
         StopKind::superseded, 3, 3, 0, false, 1},
    };
    for (const Case& c : cases) {
        // take_stop changes the ledger, so each case works on its own copy.
        SpawnLedger l = c.l;
        const StopTake t = l.take_stop(parse_stop_request(c.body, run));
        EXPECT_EQ(t.kind, c.kind) << c.name;
        EXPECT_EQ(l.stop_count, c.count_after) << c.name;
        EXPECT_EQ(t.stop_count, c.reported_count) << c.name;
        EXPECT_EQ(t.target, c.target) << c.name;
        EXPECT_EQ(t.overtaken, c.overtaken) << c.name;
        EXPECT_EQ(l.stop_ops.size(), c.ring) << c.name;
        // A Stop that is carried out must also disarm the restart, or the watchdog would bring
        // back the sender the user has just stopped.
        if (c.kind == StopKind::now) {
            EXPECT_FALSE(l.restartable) << c.name;
        }
    }
}

// Follows one op through its life: counted once, repeated while pending, answered as a duplicate
// once done, and superseded after a newer spawn. This lets a page resend a Stop whose answer it
// lost without stopping a later sender.
TEST(SpawnLedger, RepeatedOpsAndTheirAcks) {
    SpawnLedger l = ledger(0, 1, 0, true);
    const StopRequest a = parse_stop_request("{\"op\":\"a\"}", run);
    EXPECT_EQ(l.take_stop(a).kind, StopKind::now);
    // Still pending (the first answer was an error): Stop again, not counted.
    const StopTake again = l.take_stop(a);
    EXPECT_EQ(again.kind, StopKind::again);
    EXPECT_EQ(l.stop_count, 1u);
    l.mark_done("a");
    EXPECT_EQ(l.take_stop(a).kind, StopKind::dup);
    // After a newer spawn the same op is superseded.
    l.note_spawn("{}", true);
    const StopTake sup = l.take_stop(a);
    EXPECT_EQ(sup.kind, StopKind::superseded);
    // The target stays at spawn 1, where the op was first taken, although note_spawn has moved the
    // ledger on to spawn 2.
    EXPECT_EQ(sup.target, 1u);
    const auto acks = l.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].op, "a");
    // State 1 is done. Being sent again after a newer spawn does not undo that, whereas an entry
    // still pending at that point changes to state 2, as ledger m shows below.
    EXPECT_EQ(acks[0].state, 1);

    // A pending entry of an older spawn becomes superseded when sent again.
    SpawnLedger m = ledger(0, 1, 0, true);
    const StopRequest b = parse_stop_request("{\"op\":\"b\"}", run);
    m.take_stop(b);
    m.note_spawn("{}", true);
    EXPECT_EQ(m.take_stop(b).kind, StopKind::superseded);
    EXPECT_EQ(m.acks().at(0).state, 2);
}

TEST(SpawnLedger, RingKeepsTheNewest32) {
    SpawnLedger l = ledger(0, 1, 0, true);
    // Sends op0 to op32, one more than the ring holds, so the oldest entry has to make room.
    for (int i = 0; i < 33; ++i) l.take_stop(parse_stop_request("{\"op\":\"op" + std::to_string(i) + "\"}", run));
    EXPECT_EQ(l.stop_ops.size(), 32u);
    EXPECT_EQ(l.stop_ops.front().op, "op1");
    // op0 is forgotten: it counts as a new Stop.
    const std::uint64_t before = l.stop_count;
    EXPECT_EQ(l.take_stop(parse_stop_request("{\"op\":\"op0\"}", run)).kind, StopKind::now);
    EXPECT_EQ(l.stop_count, before + 1);
}

// The tail starts with a comma and has no closing brace, because it continues a reply object that
// is already open. stop_op and overtaken are left out when the op is empty or the flag is false.
TEST(SpawnLedger, StopTailMembers) {
    EXPECT_EQ(stop_tail({StopKind::now, 3, 2, false}, run, ""),
              ",\"stop_gen\":3,\"tray_run\":\"0123456789abcdef\",\"target\":2");
    EXPECT_EQ(stop_tail({StopKind::now, 3, 2, true}, run, "op-1"),
              ",\"stop_gen\":3,\"tray_run\":\"0123456789abcdef\",\"target\":2,\"stop_op\":\"op-1\",\"overtaken\":1");
}

}  // namespace
}  // namespace qv

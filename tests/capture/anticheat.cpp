// Anti-cheat checks against the machine's service table, the AntiCheatSafe
// setting and the two answer caches.
#include "capture/anticheat.h"

#include <gtest/gtest.h>

#include "tests/capture/support/detection_env.h"

namespace {

using qvplat::ServiceState;
using qvplat::sim::Machine;
using qvplat::sim::Service;

// The tests here build a simulated machine, install it with use_machine, and compare what the
// qvcap checks answer with what its services and registry should give. Two clocks of caching lie
// between the table and the answers, so a test that changes a service must also move `now` or call
// reset_detection_state_for_test before it can expect a new answer. The later tests check what
// follows from the answers: whether a process is opened, inspected, or offered to the legacy
// window tools.
class AntiCheat : public qvtest::DetectionEnv {};

// One row of the table. The two expected answers are kept apart because they differ: a paused or
// stopping service gives probe 1 but running false.
struct ServiceCase {
    const char* what;
    bool manager;
    std::vector<Service> services;
    // 1 when a listed service is in any state but stopped, -1 when none is but something could not
    // be checked, 0 otherwise.
    int probe;
    bool running;
};

// With both flags left off, the service can be opened and queried, so its state alone decides the
// answer.
Service svc(const char* name, ServiceState st, bool open_denied = false, bool query_fails = false) {
    return Service{name, st, open_denied, query_fails};
}

// The rows also fix which answer wins when services disagree: 1 beats -1, and -1 beats 0. With
// EasyAntiCheat_EOS refusing to open and PnkBstrA running the probe is 1; with a failed query
// followed by a stopped service it stays -1.
TEST_F(AntiCheat, ServiceTable) {
    const ServiceCase cases[] = {
        {"none present", true, {}, 0, false},
        {"unrelated service running", true, {svc("Spooler", ServiceState::running)}, 0, false},
        {"stopped", true, {svc("EasyAntiCheat", ServiceState::stopped)}, 0, false},
        {"start pending", true, {svc("vgc", ServiceState::start_pending)}, 1, true},
        {"running", true, {svc("BEService", ServiceState::running)}, 1, true},
        {"name in other case", true, {svc("faceit", ServiceState::running)}, 1, true},
        {"stop pending", true, {svc("FACEIT", ServiceState::stop_pending)}, 1, false},
        {"paused", true, {svc("PnkBstrB", ServiceState::paused)}, 1, false},
        {"manager unavailable", false, {svc("vgc", ServiceState::running)}, -1, false},
        {"open denied", true, {svc("EasyAntiCheat_EOS", ServiceState::running, true)}, -1, false},
        {"open denied, later one running",
         true,
         {svc("EasyAntiCheat_EOS", ServiceState::stopped, true), svc("PnkBstrA", ServiceState::running)},
         1,
         true},
        {"query fails", true, {svc("GameGuard", ServiceState::running, false, true)}, -1, false},
        {"query fails, later stopped",
         true,
         {svc("EasyAntiCheat", ServiceState::running, false, true), svc("xhunter1", ServiceState::stopped)},
         -1,
         false},
        {"running first, later query fails",
         true,
         {svc("mhyprot2", ServiceState::running), svc("PnkBstrB", ServiceState::stopped, false, true)},
         1,
         true},
    };
    // Each row starts from a new basic machine, so no service carries over from the row before.
    // The expectations do not abort, so one bad row still lets the rest run.
    for (const auto& c : cases) {
        Machine m = qvplat::sim::basic_machine();
        m.service_manager_available = c.manager;
        m.services = c.services;
        use_machine(m);
        EXPECT_EQ(qvcap::anticheat_probe(), c.probe) << c.what;
        EXPECT_EQ(qvcap::anticheat_running(), c.running) << c.what;
    }
}

// The service runs until the last step, so up to there the answer depends on the registry value
// alone.
TEST_F(AntiCheat, SafeSettingMissingOrUnreadableCountsAsOn) {
    Machine m = qvplat::sim::basic_machine();
    m.services = {svc("vgc", ServiceState::running)};
    use_machine(m);
    const char* key = "Software\\Quorvane";
    // The clock stands still in this test, so without the reset every call after the first would
    // get the answer cached for five seconds.
    auto fresh = [&] {
        qvcap::reset_detection_state_for_test();
        return qvcap::anticheat_safe_active();
    };
    EXPECT_TRUE(fresh()) << "missing value";
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::current_user, key, "AntiCheatSafe", 0), qvplat::Err::ok);
    EXPECT_FALSE(fresh()) << "0 turns it off even while a service runs";
    ASSERT_EQ(qvplat::reg_write_string(qvplat::RegRoot::current_user, key, "AntiCheatSafe", "0"), qvplat::Err::ok);
    EXPECT_TRUE(fresh()) << "a string value is not a DWORD";
    // Puts back a readable 0, which by itself turns the setting off, so the true that follows can
    // only come from the denied read.
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::current_user, key, "AntiCheatSafe", 0), qvplat::Err::ok);
    qvplat::fault::set("registry.read.denied:HKCU\\Software\\Quorvane\\AntiCheatSafe");
    EXPECT_TRUE(fresh()) << "an unreadable value";
    qvplat::fault::clear_all();
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::current_user, key, "AntiCheatSafe", 2), qvplat::Err::ok);
    EXPECT_TRUE(fresh());
    // The setting is still 2 here, so the false comes from the stopped service.
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::stopped), qvplat::Err::ok);
    EXPECT_FALSE(fresh()) << "on, but nothing runs";
}

// Steps the clock to both sides of the limit: 4999 ms after the first answer the stopped service
// goes unnoticed, and 1 ms more brings a new check.
TEST_F(AntiCheat, SafeAnswerIsKeptFiveSeconds) {
    Machine m = qvplat::sim::basic_machine();
    m.services = {svc("vgc", ServiceState::running)};
    use_machine(m);
    EXPECT_TRUE(qvcap::anticheat_safe_active());
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::stopped), qvplat::Err::ok);
    now += 4999;
    EXPECT_TRUE(qvcap::anticheat_safe_active()) << "4999 ms: still the cached answer";
    now += 1;
    EXPECT_FALSE(qvcap::anticheat_safe_active()) << "5000 ms: asked again";
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), qvplat::Err::ok);
    now += 4000;
    // A false answer is cached as well: the service runs again, but the last check was only 4000
    // ms ago.
    EXPECT_FALSE(qvcap::anticheat_safe_active());
}

// The same kind of boundary for the raw probe, whose cache lasts one second instead of five.
TEST_F(AntiCheat, ProbeCacheKeptUpTo999Milliseconds) {
    Machine m = qvplat::sim::basic_machine();
    m.services = {svc("vgc", ServiceState::stopped)};
    use_machine(m);
    EXPECT_EQ(qvcap::anticheat_probe_cached(false), 0);
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), qvplat::Err::ok);
    now += 999;
    EXPECT_EQ(qvcap::anticheat_probe_cached(false), 0) << "999 ms old: still valid";
    now += 1;
    EXPECT_EQ(qvcap::anticheat_probe_cached(false), 1) << "1000 ms old: refreshed";
    ASSERT_EQ(qvplat::sim::set_service_manager_available(false), qvplat::Err::ok);
    // An uncached probe would give -1 now, but no time has passed since the refresh, so the cached
    // 1 is returned. Passing true skips the cache.
    EXPECT_EQ(qvcap::anticheat_probe_cached(false), 1);
    EXPECT_EQ(qvcap::anticheat_probe_cached(true), -1) << "forced";
}

// A denied open and a missing process both give an empty path instead of an error, so callers
// cannot tell them apart by the result.
TEST_F(AntiCheat, ImagePathNotReadWhileSafeModeHolds) {
    Machine m = qvplat::sim::basic_machine();
    m.processes = {{5000001, 4, "C:\\Games\\Demo\\Demo.exe", "", 1, false},
                   {5000002, 4, "C:\\Games\\Locked.exe", "", 1, true}};
    use_machine(m);
    EXPECT_EQ(qvcap::process_image_path(5000001), u"C:\\Games\\Demo\\Demo.exe");
    EXPECT_EQ(qvcap::process_image_path(5000002), u"") << "open denied";
    EXPECT_EQ(qvcap::process_image_path(5999999), u"") << "no such process";

    ASSERT_EQ(qvplat::sim::set_service("EasyAntiCheat", ServiceState::running), qvplat::Err::ok);
    // The clock has not moved since the earlier lookups, so an answer cached before the service
    // started could still be in force.
    qvcap::reset_detection_state_for_test();
    // A counted fault that is still armed afterwards shows the process was never opened.
    qvplat::fault::set("processes.open.denied:5000001", 1);
    // The empty path alone proves little, since a denied open gives the same; the check on the
    // fault below tells the two apart.
    EXPECT_EQ(qvcap::process_image_path(5000001), u"");
    EXPECT_TRUE(qvplat::fault::armed("processes.open.denied:5000001"));
}

// Walks one machine through a series of changes, so each expectation builds on the state left by
// the steps above it.
TEST_F(AntiCheat, InspectionAndLegacyToolsNeedQuietServices) {
    Machine m = qvplat::sim::basic_machine();
    m.services = {svc("vgc", ServiceState::stopped)};
    use_machine(m);
    EXPECT_TRUE(qvcap::process_inspection_allowed());
    EXPECT_FALSE(qvcap::legacy_window_tools_allowed()) << "legacy capture off by default";

    // The hooks capture these locals by reference, so assigning to them changes what the next call
    // sees without installing the hooks again.
    qv::Liveness liveness = qv::Liveness::gone;
    bool spawned_for_window = false, own_sender_runs = false;
    // The first hook answers true, and with it the legacy tools go from refused to allowed while
    // no sender is alive.
    qvcap::set_tray_sender_hooks({[] { return true; }, [&] { return liveness; }, [&] { return spawned_for_window; },
                                  [&] { return own_sender_runs; }});
    EXPECT_TRUE(qvcap::legacy_window_tools_allowed());
    liveness = qv::Liveness::alive;
    EXPECT_FALSE(qvcap::legacy_window_tools_allowed()) << "a sender is alive";
    spawned_for_window = true;
    own_sender_runs = true;
    EXPECT_TRUE(qvcap::legacy_window_tools_allowed()) << "our own window sender";
    // A sender whose state is unknown is treated like a live one unless our own is running;
    // spawned_for_window is still true but does not suffice.
    liveness = qv::Liveness::unknown;
    own_sender_runs = false;
    EXPECT_FALSE(qvcap::legacy_window_tools_allowed()) << "cannot tell, and ours is gone";
    // Takes the sender out of the picture, so the refusals below come from the services alone.
    liveness = qv::Liveness::gone;

    // A paused service: not running (no safe mode) but the fresh scan says 1.
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::paused), qvplat::Err::ok);
    // No time has passed since the service was stopped, so this refusal shows that the one-second
    // probe cache is not relied on here.
    EXPECT_FALSE(qvcap::process_inspection_allowed());
    EXPECT_FALSE(qvcap::legacy_window_tools_allowed());
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::stopped), qvplat::Err::ok);
    // Makes the query fail, which turns the probe to -1. Inspection needs a definite 0, so not
    // knowing refuses it just as a paused service does.
    ASSERT_EQ(qvplat::sim::set_service_faults("vgc", false, true), qvplat::Err::ok);
    EXPECT_FALSE(qvcap::process_inspection_allowed()) << "cannot be checked";
    // The installed hooks refer to locals of this test, so they are replaced before those go out
    // of scope.
    qvcap::set_tray_sender_hooks({});
}

}  // namespace

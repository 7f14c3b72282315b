// The simulated machine as every process sees it: changes made through
// state/ reach other processes, the quorvane-sim tool changes what this
// process sees, and concurrent changes are not lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system/desktop.h"
#include "platform/process/process.h"
#include "platform/process/processes.h"
#include "platform/system/registry.h"
#include "platform/system/services.h"
#include "platform/system/system_look.h"
#include "platform/sim/control.h"
#include "platform/sim/store.h"
#include "tests/support/self.h"

namespace {

namespace fs = std::filesystem;
using qvplat::Err;
using qvplat::ServiceState;

// The common starting point: one game process that owns the foreground window, and one stopped
// service. The tests below use its numbers directly, window 100 and process 5000001, so they must
// change together.
qvplat::sim::Machine machine_with_game() {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    // The 4 is the parent's pid and the 1 is the session. The last flag, when true, makes the
    // image path unreadable, as DesktopAndProcessQueries checks.
    m.processes = {{5000001, 4, "C:\\Games\\Demo\\Demo.exe", "", 1, false}};
    qvplat::sim::Window w;
    w.hwnd = 100;
    w.pid = 5000001;
    w.title = "Demo";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 1280, 720};
    m.windows = {w};
    m.foreground = 100;
    m.services = {{"vgc", ServiceState::stopped, false, false}};
    return m;
}

// Connects afresh on each call, so the answer is the state this process sees at that moment. The
// service manager must be reachable, since the connection is used right after the check.
ServiceState state_of(const char* name) {
    auto scm = qvplat::ServiceManager::connect();
    EXPECT_TRUE(scm.has_value());
    auto q = scm->query(name);
    EXPECT_EQ(q.open, qvplat::ServiceQuery::Open::ok) << name;
    return q.state;
}

// Runs a program to its end and gives its exit code.
std::uint32_t run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
    qvplat::SpawnOptions opt;
    // argv is moved from here on, so the failure message below takes the name from opt.argv.
    opt.argv = std::move(argv);
    opt.env_changes = std::move(env);
    opt.out = qvplat::Stdio::null();
    qvplat::Spawned child;
    EXPECT_EQ(qvplat::spawn(opt, child), Err::ok) << opt.argv[0];
    // 999 stands apart from the tool's exit codes expected here, which are 0, 1 and 2.
    if (!child.process) return 999;
    EXPECT_TRUE(child.process.wait(30000));
    return child.process.exit_code();
}

std::string tool() { return std::string(QV_BIN_DIR) + "/quorvane-sim"; }

// Runs as a child (re-executed test binary): checks what the parent changed.
TEST(SimChild, SeesParentsChanges) {
    // The variable marks a run started by the parent test. A skipped test also ends with exit code
    // 0, so a child started without it would seem to pass while checking nothing.
    const char* expect = std::getenv("QV_SIM_CHILD_EXPECT");
    if (expect == nullptr) GTEST_SKIP() << "runs only as the child of SimMachine.SecondProcessSeesChanges";
    EXPECT_FALSE(qvplat::is_window(100));
    EXPECT_EQ(qvplat::foreground_window(), 0u);
    EXPECT_EQ(state_of("vgc"), ServiceState::running);
    std::uint32_t v = 0;
    EXPECT_EQ(qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "AntiCheatSafe", v),
              Err::ok);
    EXPECT_EQ(v, 0u);
}

// Makes three kinds of change, to the desktop, a service and the registry, then lets a fresh
// process check them. The machine must outlive that process, so tm stays in scope until run
// returns.
TEST(SimMachine, SecondProcessSeesChanges) {
    qvplat::sim::TempMachine tm(machine_with_game());
    ASSERT_EQ(qvplat::sim::close_window(100), Err::ok);
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), Err::ok);
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "AntiCheatSafe", 0),
              Err::ok);
    // The child is this same binary, limited to one test. A failed expectation there makes its
    // exit code nonzero, which is how the result gets back.
    EXPECT_EQ(run({qvtest::self_exe(), "--gtest_filter=SimChild.SeesParentsChanges"}, {{"QV_SIM_CHILD_EXPECT", "1"}}), 0u);
}

TEST(SimMachine, ToolChangesWhatThisProcessSees) {
    qvplat::sim::TempMachine tm(machine_with_game());
    // These reads come before the tool runs, so this process already knows the old state and has
    // to notice that it is out of date.
    EXPECT_TRUE(qvplat::is_window(100));
    EXPECT_EQ(state_of("vgc"), ServiceState::stopped);

    EXPECT_EQ(run({tool(), "close-window", "100"}), 0u);
    EXPECT_EQ(run({tool(), "service", "vgc", "start_pending"}), 0u);
    EXPECT_EQ(run({tool(), "reg-set", "HKCU\\Software\\Quorvane", "LinkV4", "dword", "0"}), 0u);
    // While the manager is unavailable state_of cannot be used, so the service's new state is
    // checked only after the tool sets it back to ok.
    EXPECT_EQ(run({tool(), "service-manager", "unavailable"}), 0u);

    EXPECT_FALSE(qvplat::is_window(100));
    // The closed window was the foreground one, so closing it must leave no foreground window.
    EXPECT_EQ(qvplat::foreground_window(), 0u);
    Err why = Err::ok;
    EXPECT_FALSE(qvplat::ServiceManager::connect(&why).has_value());
    EXPECT_EQ(why, Err::access_denied);
    EXPECT_EQ(run({tool(), "service-manager", "ok"}), 0u);
    EXPECT_EQ(state_of("vgc"), ServiceState::start_pending);
    // Starts at 1 so that the expected 0 can only come from the registry.
    std::uint32_t v = 1;
    EXPECT_EQ(qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "LinkV4", v), Err::ok);
    EXPECT_EQ(v, 0u);

    EXPECT_NE(run({tool(), "close-window", "100"}), 0u) << "already closed";
    // An unknown state name exits with 2, unlike a machine file that init refuses, which exits
    // with 1.
    EXPECT_EQ(run({tool(), "service", "vgc", "sideways"}), 2u);
    EXPECT_EQ(run({tool(), "reset"}), 0u);
    EXPECT_TRUE(qvplat::is_window(100)) << "back to the seed";
}

// Eight tool processes each add a service while this one writes registry values. If two writers
// started from the same old state and each wrote back its own result, one change would vanish and
// a service or value would be missing at the end.
TEST(SimMachine, ConcurrentChangesFromSeveralProcessesAreKept) {
    qvplat::sim::TempMachine tm(machine_with_game());
    std::vector<qvplat::Spawned> children(8);
    for (int i = 0; i < 8; ++i) {
        qvplat::SpawnOptions opt;
        // None of these services is in the starting machine, so each command has to add one as
        // well as set its state.
        opt.argv = {tool(), "service", "Svc" + std::to_string(i), "running"};
        ASSERT_EQ(qvplat::spawn(opt, children[static_cast<std::size_t>(i)]), Err::ok);
    }
    // The children have not been waited for yet, so these writes can overlap with theirs.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::local_machine, "SOFTWARE\\T", "V" + std::to_string(i),
                                          static_cast<std::uint32_t>(i)),
                  Err::ok);
    // All children must have ended before the checks, or a service could be missing just because
    // its writer is not done.
    for (auto& c : children) {
        ASSERT_TRUE(c.process.wait(30000));
        EXPECT_EQ(c.process.exit_code(), 0u);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state_of(("Svc" + std::to_string(i)).c_str()), ServiceState::running);
    std::vector<std::string> names;
    ASSERT_EQ(qvplat::reg_value_names(qvplat::RegRoot::local_machine, "SOFTWARE\\T", names), Err::ok);
    EXPECT_EQ(names.size(), 4u);
}

// A reader that saw one state, then missed a change, must not take a later
// change of the same size (whose file may get the first one's inode back) for
// the state it already knows.
TEST(SimMachine, QuickChangesAreNeverMistakenForOlderOnes) {
    qvplat::sim::TempMachine tm(machine_with_game());
    const fs::path file = tm.folder() / "state" / "services.json";
    // Below any real file time, so the first round passes its comparison.
    long long last_mtime = -1;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), Err::ok);
        ASSERT_EQ(state_of("vgc"), ServiceState::running);
        // Nothing reads the state after this change, so the reader still knows "running" when the
        // next file of equal size arrives. That is the missed change the test needs, so a check
        // added here would defeat it.
        ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::paused), Err::ok);
        ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::stopped), Err::ok);  // as long as "running"
        ASSERT_EQ(state_of("vgc"), ServiceState::stopped) << "round " << round;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Seconds and nanoseconds are joined into one number so that two rounds can be compared.
        // The time must grow strictly, even when both rounds fall within one tick of the file
        // system's clock.
        const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        EXPECT_GT(mtime, last_mtime) << "every change is newer than the one before";
        last_mtime = mtime;
    }
}

// One look at the system: the machine's files are asked once, so a change by
// another process shows only after the look; the thread's own changes show
// at once.
TEST(SimMachine, OneLookAsksTheFilesOnceAndSeesItsOwnChanges) {
    qvplat::sim::TempMachine tm(machine_with_game());
    {
        const qvplat::SystemLook look;
        EXPECT_TRUE(qvplat::is_window(100));
        EXPECT_EQ(run({tool(), "close-window", "100"}), 0u);
        // The tool has finished and the window is gone from the files, yet the look still answers
        // from what it read before.
        EXPECT_TRUE(qvplat::is_window(100)) << "the look's machine";
        EXPECT_EQ(state_of("vgc"), ServiceState::stopped);
        ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), Err::ok);
        EXPECT_EQ(state_of("vgc"), ServiceState::running) << "its own change";
        // A change made by this thread makes the look read the files again, and that brings in the
        // window the tool closed earlier as well.
        EXPECT_FALSE(qvplat::is_window(100)) << "read again after its own change";
        // From here the look holds the machine read after its own change, so this later change by
        // the tool stays unseen until the outer look ends.
        EXPECT_EQ(run({tool(), "service", "vgc", "paused"}), 0u);
        {
            const qvplat::SystemLook inner;  // nested: still the outer look
            EXPECT_EQ(state_of("vgc"), ServiceState::running);
        }
        // The end of the inner look must not end the outer one, so the old answer still holds.
        EXPECT_EQ(state_of("vgc"), ServiceState::running);
    }
    EXPECT_EQ(state_of("vgc"), ServiceState::paused);
    // Another thread's look is its own.
    const qvplat::SystemLook look;
    // This read comes before the other thread's change, so the look surely holds "paused" by then.
    EXPECT_EQ(state_of("vgc"), ServiceState::paused);
    // The join makes sure the change is complete, so the old answer on the next line comes from
    // the look and not from timing.
    std::thread([] { ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::stopped), Err::ok); }).join();
    EXPECT_EQ(state_of("vgc"), ServiceState::paused);
}

// The signature skips the state files that were missing while their folder
// stays the same; a file that appears, from this process or another, or one
// changed in place, still changes it at once.
TEST(SimMachine, SignatureSeesStateFilesAppearAndChangeAtOnce) {
    qvplat::sim::TempMachine tm(machine_with_game());
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), Err::ok);  // makes state/
    // Sets the settle time to 0 for this test and hands back -1 in the destructor, so that a
    // failed ASSERT, which returns early, cannot leave the setting behind for later tests.
    struct Settle {
        Settle() { qvplat::sim::set_state_folder_settle_ns(0); }
        ~Settle() { qvplat::sim::set_state_folder_settle_ns(-1); }
    } settle;
    // Old folder times: a change within the same clock tick still moves them.
    const fs::path state = tm.folder() / "state";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // The folder's time has to be set before the first signature, so that this old time is the one
    // the signature knows.
    ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), old_times, 0), 0);

    const std::string first = qvplat::sim::signature();
    // Without a change the signature must stay the same, or the differences expected below would
    // prove nothing.
    EXPECT_EQ(qvplat::sim::signature(), first);
    EXPECT_EQ(run({tool(), "close-window", "100"}), 0u);  // another process writes desktop state
    const std::string after_tool = qvplat::sim::signature();
    EXPECT_NE(after_tool, first);
    EXPECT_FALSE(qvplat::is_window(100));

    // The folder gets its old time back, the same as before the tool's change, and the next change
    // is made by this process instead of another.
    ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), old_times, 0), 0);
    EXPECT_EQ(qvplat::sim::signature(), qvplat::sim::signature());
    ASSERT_EQ(qvplat::sim::start_process({5000002, 4, "C:\\Games\\Two\\Two.exe", "", 1, false}), Err::ok);
    const std::string after_start = qvplat::sim::signature();
    EXPECT_NE(after_start, after_tool);

    // In place, the folder untouched: the existing file's own times tell.
    const fs::path services = state / "services.json";
    // The file must exist already: opening a missing one for append would create it and move the
    // folder's time, and the test would no longer cover a change in place.
    ASSERT_TRUE(fs::exists(services));
    ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), old_times, 0), 0);
    const std::string before_edit = qvplat::sim::signature();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the signature is taken. A trailing space leaves the JSON valid.
    std::ofstream(services, std::ios::app) << " ";
    EXPECT_NE(qvplat::sim::signature(), before_edit);
}

// Three parts: a machine survives the trip to JSON and back, the demo file loads through the tool,
// and init refuses bad files without touching the machine already there.
TEST(SimMachine, MachineFileRoundTrips) {
    qvplat::sim::Machine m = machine_with_game();
    // The bytes 0 and 255 cannot stand as plain text in JSON, so they show whether binary values
    // are encoded and restored exactly.
    m.registry.push_back({"HKCU\\Software\\Quorvane", "Blob", qvplat::reg_binary(std::vector<std::uint8_t>{0, 255})});
    // One optional member is empty and the next is set, so the trip must keep an absent value
    // apart from a present one.
    m.cameras.push_back({std::nullopt, std::string("link"), "{3f2e1d0c-5b4a-4968-8776-a5b4c3d2e1f0}", {}});
    m.adapters[0].outputs.push_back({"\\\\.\\DISPLAY2", {1920, 0, 3840, 1440}, false, 144, 1, true, {}});
    qvplat::sim::Machine back = qvplat::sim::machine_from_json(qvplat::sim::to_json(m));
    EXPECT_EQ(back.adapters, m.adapters);
    EXPECT_EQ(back.windows, m.windows);
    EXPECT_EQ(back.processes, m.processes);
    EXPECT_EQ(back.services, m.services);
    EXPECT_EQ(back.registry, m.registry);
    EXPECT_EQ(back.cameras, m.cameras);
    EXPECT_EQ(back.foreground, m.foreground);

    // The demo machine parses and holds what the demo shows.
    qvplat::sim::TempMachine tm;
    // init replaces the machine in tm's folder, so the queries after it see the demo and not what
    // tm started with.
    ASSERT_EQ(run({tool(), "init", tm.folder().string(), std::string(QV_SOURCE_DIR) + "/platform/sim/demo/machine.json"}),
              0u);
    auto demo = qvplat::sim::machine();
    ASSERT_NE(demo->window(demo->foreground), nullptr);
    EXPECT_EQ(demo->window(demo->foreground)->content.kind, "counter");
    EXPECT_TRUE(qvplat::sim::default_machine() != qvplat::sim::seed()) << "the demo file, not the built-in machine";
    EXPECT_FALSE(demo->capture.empty()) << "a microphone";
    EXPECT_FALSE(demo->render.empty()) << "speakers";
    bool music = false;
    for (auto& s : demo->sessions)
        if (s.sound.kind == "music" && demo->process(s.pid) != nullptr) music = true;
    EXPECT_TRUE(music) << "a music program playing";

    // A member no area knows is refused, as is something that is not an object.
    const fs::path extra = tm.folder() / "extra.json";
    {
        std::ofstream out(extra);
        out << R"({"computer_name":"X"})";
    }
    // Leaves an input and a journal line behind so that the next init has something to clear.
    ASSERT_EQ(qvplat::sim::inbox_push("menu", {{"item", "Start"}}), Err::ok);
    ASSERT_EQ(qvplat::sim::journal_append("balloon"), Err::ok);
    ASSERT_EQ(run({tool(), "init", tm.folder().string(), extra.string()}), 0u);
    EXPECT_FALSE(qvplat::sim::inbox_take("menu").has_value()) << "no input left over from the run before";
    EXPECT_TRUE(qvplat::sim::journal_read().empty());
    EXPECT_EQ(qvplat::sim::machine()->computer_name, "X");
    for (const char* refused : {R"({"computer_name":"Y","later_member":{"a":1}})", "[1,2]"}) {
        {
            std::ofstream out(extra);
            out << refused;
        }
        EXPECT_EQ(run({tool(), "init", tm.folder().string(), extra.string()}), 1u) << refused;
    }
    EXPECT_EQ(qvplat::sim::machine()->computer_name, "X") << "a refused file changes nothing";
}

TEST(SimMachine, DesktopAndProcessQueries) {
    qvplat::sim::Machine m = machine_with_game();
    // This monitor begins at x = 1920, so the window 101, which spans 2000 to 2100, lies wholly on
    // it.
    m.adapters[0].outputs.push_back({"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}, true, 60, 1, false, {}});
    qvplat::sim::Window owned;
    owned.hwnd = 101;
    owned.pid = 5000001;
    owned.owner = 100;
    owned.rect = {2000, 10, 2100, 110};
    qvplat::sim::Window loop_a, loop_b;  // a broken owner cycle must not hang
    loop_a.hwnd = 102;
    loop_a.owner = 103;
    loop_b.hwnd = 103;
    loop_b.owner = 102;
    m.windows.push_back(owned);
    m.windows.push_back(loop_a);
    m.windows.push_back(loop_b);
    m.processes.push_back({5000002, 5000001, "C:\\Locked\\x.exe", "", 2, true});
    qvplat::sim::TempMachine tm(m);

    // Owned windows count as top-level too, and the handles come in the order of the machine's
    // list.
    EXPECT_EQ(qvplat::top_level_windows(), (std::vector<qvplat::WindowHandle>{100, 101, 102, 103}));
    // The owners are followed upwards: 101 leads to 100, which has no owner and so is its own
    // root. An unknown handle gives 0.
    EXPECT_EQ(qvplat::root_owner(101), 100u);
    EXPECT_EQ(qvplat::root_owner(100), 100u);
    EXPECT_EQ(qvplat::root_owner(999), 0u);
    // 102 and 103 own each other, so there is no true root. The test asks only that the walk ends
    // with some window.
    EXPECT_NE(qvplat::root_owner(102), 0u);
    auto mons = qvplat::monitors();
    ASSERT_EQ(mons.size(), 2u);
    EXPECT_EQ(qvplat::monitor_from_window(100), mons[0].handle);
    EXPECT_EQ(qvplat::monitor_from_window(101), mons[1].handle);

    std::vector<qvplat::ProcessEntry> procs;
    ASSERT_EQ(qvplat::process_snapshot(procs), Err::ok);
    ASSERT_EQ(procs.size(), 2u);
    // The snapshot gives just the last part of the path, and it lists this process although its
    // full path is refused below.
    EXPECT_EQ(procs[1].exe_file, "x.exe");
    EXPECT_EQ(procs[1].parent_pid, 5000001u);
    std::string path;
    EXPECT_EQ(qvplat::process_image_path_of(5000001, path), Err::ok);
    EXPECT_EQ(path, "C:\\Games\\Demo\\Demo.exe");
    EXPECT_EQ(qvplat::process_image_path_of(5000002, path), Err::access_denied);
    // No process has pid 42, and that error differs from the one for a process that exists but is
    // locked.
    EXPECT_EQ(qvplat::process_image_path_of(42, path), Err::invalid_parameter);
    EXPECT_EQ(qvplat::process_session(5000002), 2u);

    // Windows 100 and 101 both belong to this process, and 100 was the foreground window, so one
    // call must clear all three.
    ASSERT_EQ(qvplat::sim::end_process(5000001), Err::ok);
    EXPECT_FALSE(qvplat::is_window(100)) << "a process's windows go with it";
    EXPECT_FALSE(qvplat::is_window(101));
    EXPECT_EQ(qvplat::foreground_window(), 0u);
}

TEST(SimMachine, InboxAndJournal) {
    qvplat::sim::TempMachine tm;
    // One message is pushed here and the next by the tool. They must come out oldest first,
    // whichever process wrote them, and a further take finds nothing.
    ASSERT_EQ(qvplat::sim::inbox_push("menu", {{"item", "Start"}}), Err::ok);
    ASSERT_EQ(run({tool(), "inbox", "menu", "{\"item\":\"Stop\"}"}), 0u);
    EXPECT_EQ(qvplat::sim::inbox_take("menu").value()["item"], "Start");
    EXPECT_EQ(qvplat::sim::inbox_take("menu").value()["item"], "Stop");
    EXPECT_FALSE(qvplat::sim::inbox_take("menu").has_value());
    // A box name with path parts is refused with an error.
    EXPECT_EQ(qvplat::sim::inbox_push("../x", {{"a", 1}}), Err::invalid_parameter);

    ASSERT_EQ(qvplat::sim::journal_append("balloon", {{"text", "Live"}}), Err::ok);
    auto lines = qvplat::sim::journal_read();
    // One append makes one entry. The caller's fields sit beside the kind, and a pid the caller
    // did not pass is added.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "balloon");
    EXPECT_EQ(lines[0]["text"], "Live");
    EXPECT_TRUE(lines[0].contains("pid"));
}

}  // namespace

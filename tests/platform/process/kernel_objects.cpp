// Named mutexes and events across processes: a child of this test program
// holds, waits on or sets an object while the test looks on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/process/kernel_objects.h"
#include "platform/process/process.h"
#include "tests/support/self.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvplat::Err;
using qvplat::KernelHandle;
using qvplat::WaitResult;
using namespace std::chrono_literals;

// ---- the child side --------------------------------------------------------
//   hold-event NAME MANUAL  create the event, print "held <err>", keep it until stdin ends
//   hold-mutex NAME         create the mutex owned, print "held <err>", keep it until stdin ends
//   wait-event NAME MS      open the event, print "opened", wait, print the result
//   set-event NAME          open the event and set it, print "set <err>"

const char* result_name(WaitResult r) {
    // These words travel through the pipe and are compared as text by the parent, so they have to
    // match the strings in the tests.
    switch (r) {
    case WaitResult::signalled: return "signalled";
    case WaitResult::abandoned: return "abandoned";
    case WaitResult::timeout: return "timeout";
    case WaitResult::failed: return "failed";
    }
    return "?";
}

// Writes straight to the descriptor. The child leaves through _exit, which does not flush stdio
// buffers, so a buffered line could be lost and the parent would read an empty one.
void say(const std::string& line) {
    const std::string s = line + "\n";
    [[maybe_unused]] auto n = ::write(1, s.data(), s.size());
}

// Blocks until the parent closes its end of the pipe, which also happens if the parent dies, so a
// holder is not left behind.
void wait_for_stdin_end() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

// Index 1 is the marker that selects the child side, 2 the mode and 3 the object's name. The modes
// that read index 4 throw if it is missing. The exit code is 3 when the event to wait on cannot be
// opened and 2 for an unknown mode.
int child_main(const std::vector<std::string>& a) {
    const std::string mode = a.at(2), name = a.at(3);
    KernelHandle h;
    if (mode == "hold-event") {
        // The object is created while the line is being built, so once the parent has read "held"
        // the name exists. The number tells whether it was made or found.
        say("held " + std::to_string(static_cast<unsigned>(qvplat::create_event(name, a.at(4) == "1", false, h))));
        wait_for_stdin_end();
        return 0;
    }
    if (mode == "hold-mutex") {
        // Asks for ownership at creation, so this child's only thread owns the mutex until it
        // ends, unless the name existed already.
        say("held " + std::to_string(static_cast<unsigned>(qvplat::create_mutex(name, true, h))));
        wait_for_stdin_end();
        return 0;
    }
    if (mode == "wait-event") {
        if (qvplat::open_event(name, qvplat::kaccess::synchronize, h) != Err::ok) return 3;
        // Printed before waiting, so the parent knows the handle is open. A set that comes before
        // the wait begins is not lost, as the event stays signalled until a wait sees it.
        say("opened");
        say(result_name(h.wait(std::chrono::milliseconds(std::atoi(a.at(4).c_str())))));
        return 0;
    }
    if (mode == "set-event") {
        const Err e = qvplat::open_event(name, qvplat::kaccess::modify_state, h);
        // One number covers both steps: the error from opening, or else the result of setting.
        say("set " + std::to_string(static_cast<unsigned>(e == Err::ok ? h.set() : e)));
        return 0;
    }
    return 2;
}

// A child started with --qv-kernel-child never reaches GoogleTest.
const bool child_checked = [] {
    // Runs while globals are being initialised, before main has received its arguments, so they
    // are fetched separately.
    const std::vector<std::string> args = qvtest::own_args();
    // Four arguments are the least child_main needs for its mode and name. _exit ends the child
    // without running the destructors of globals or any test.
    if (args.size() >= 4 && args[1] == "--qv-kernel-child") ::_exit(child_main(args));
    return true;
}();

// ---- the test side ---------------------------------------------------------

using qvtest::self_exe;

// Holds the child's pipes and process. A holder keeps its object as long as its input pipe stays
// open, so this must live as long as the object is needed.
struct Child {
    qvplat::Spawned s;

    // The next line the child prints ("" at its end).
    std::string line() {
        // Reads one byte at a time so that nothing after the newline is swallowed, and the next
        // call starts on the next line. It blocks until the child prints or closes its output,
        // which is how the tests wait for a child to get ready.
        std::string text;
        char c;
        std::size_t got = 0;
        while (s.out.read(&c, 1, got) == Err::ok && got == 1 && c != '\n') text += c;
        return text;
    }
    // Lets a holder close its handle and end normally.
    void finish() {
        // The pipe has to be closed before waiting: a holder is blocked on its input and would
        // otherwise use up the whole 10 seconds.
        s.in.close();
        s.process.wait(10000);
    }
};

Child start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    Child c;
    qvplat::SpawnOptions opts;
    // The marker must come right after the program path, where the startup check looks for it. The
    // mode and name follow.
    opts.argv = {self_exe(), "--qv-kernel-child"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env_changes = std::move(env);
    opts.in = qvplat::Stdio::pipe();
    opts.out = qvplat::Stdio::pipe();
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a Child.
    EXPECT_EQ(qvplat::spawn(opts, c.s), Err::ok);
    return c;
}

const std::string held_ok = "held " + std::to_string(static_cast<unsigned>(Err::ok));
const std::string held_exists = "held " + std::to_string(static_cast<unsigned>(Err::already_exists));

class KernelObjects : public ::testing::Test {
protected:
    // Set in this process's own environment, so spawned children inherit the same simulated
    // machine folder and see the same names. Session and user are cleared to their defaults, and a
    // test that needs others passes them to one child.
    void SetUp() override {
        ::setenv("QUORVANE_SIM", sim_.path.c_str(), 1);
        ::unsetenv("QV_SIM_SESSION");
        ::unsetenv("QV_SIM_USER");
    }
    void TearDown() override {
        qvplat::fault::clear_all();
        ::unsetenv("QV_SIM_USER");
        ::unsetenv("QUORVANE_SIM");
    }
    qvtest::TempDir sim_{"qv-kernel-test"};
};

TEST_F(KernelObjects, ANameExistsExactlyWhileALiveProcessHoldsIt) {
    const std::string name = "Local\\QuorvaneSenderStop";
    KernelHandle h;
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::synchronize, h), Err::file_not_found);

    Child holder = start({"hold-event", name, "1"});
    ASSERT_EQ(holder.line(), held_ok);
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::synchronize, h), Err::ok);
    // This handle keeps the name alive too, so it must go before the holder's end can be what
    // removes the name.
    h.close();
    holder.finish();
    EXPECT_EQ(holder.s.process.exit_code(), 0u);
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::synchronize, h), Err::file_not_found) << "ended with its holder";

    // A killed holder releases it too, and the name then starts afresh.
    Child crashed = start({"hold-event", name, "1"});
    ASSERT_EQ(crashed.line(), held_ok);
    // Signals the event before its holder is killed, so that a leftover signal would show up in
    // the object made afterwards.
    Child setter = start({"set-event", name});
    EXPECT_EQ(setter.line(), "set 0");
    // The setter has a handle of its own. Until it has ended, the name would outlive the killed
    // holder.
    ASSERT_TRUE(setter.s.process.wait(10000));
    crashed.s.process.terminate(0xC0000005u);
    crashed.s.process.wait(10000);
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::synchronize, h), Err::file_not_found);
    // Creating a name that still existed would give already_exists, so ok proves a new object.
    ASSERT_EQ(qvplat::create_event(name, true, false, h), Err::ok) << "created, not found existing";
    EXPECT_EQ(h.wait(0ms), WaitResult::timeout) << "the dead object's signal is gone";
}

TEST_F(KernelObjects, SecondCreateOpensTheExistingObject) {
    KernelHandle tray;
    ASSERT_EQ(qvplat::create_mutex("Local\\QuorvaneTray", true, tray), Err::ok);
    Child second = start({"hold-mutex", "Local\\QuorvaneTray"});
    EXPECT_EQ(second.line(), held_exists) << "a second instance sees the first";
    second.finish();

    KernelHandle show1, show2, wrong;
    ASSERT_EQ(qvplat::create_event("Local\\QuorvaneTrayShow", false, false, show1), Err::ok);
    // Asks for a manual-reset event that starts signalled, but the name already belongs to an
    // auto-reset one that is not. The result already_exists still comes with a usable handle, and
    // the wait below times out because the new options were ignored.
    ASSERT_EQ(qvplat::create_event("Local\\QuorvaneTrayShow", true, true, show2), Err::already_exists);
    EXPECT_TRUE(show2.valid());
    EXPECT_EQ(show2.wait(0ms), WaitResult::timeout) << "the existing object keeps its own options";
    // Mutexes and events share one set of names, so asking for an event under a mutex's name is an
    // error and gives no handle.
    EXPECT_EQ(qvplat::create_event("Local\\QuorvaneTray", false, false, wrong), Err::invalid_handle);
    EXPECT_FALSE(wrong.valid());
}

TEST_F(KernelObjects, NotFoundAndAccessDeniedAreDistinct) {
    const std::string name = "Local\\QuorvaneStartSending";
    KernelHandle mine, other;
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::all, other), Err::file_not_found);
    ASSERT_EQ(qvplat::create_event(name, false, false, mine), Err::ok);
    EXPECT_TRUE(mine.owned_by_current_user());

    // Set without a count, the fault lasts until cleared, which the two denied calls below need.
    // The name is part of the fault point, so other names are not affected.
    qvplat::fault::set("kernel.open.denied:" + name);
    EXPECT_EQ(qvplat::open_event(name, qvplat::kaccess::all, other), Err::access_denied);
    EXPECT_EQ(qvplat::create_event(name, false, false, other), Err::access_denied);
    EXPECT_EQ(qvplat::open_event("Local\\Missing", qvplat::kaccess::all, other), Err::file_not_found)
        << "a missing name stays not found";
    qvplat::fault::clear_all();

    // Only the user who made it may open it.
    Child stranger = start({"set-event", name}, {{"QV_SIM_USER", "someone-else"}});
    EXPECT_EQ(stranger.line(), "set " + std::to_string(static_cast<unsigned>(Err::access_denied)));

    // Makes the owner read as foreign on a handle that was this user's a moment ago, without
    // needing a second user.
    qvplat::fault::set("kernel.foreign_owner:" + name);
    EXPECT_FALSE(mine.owned_by_current_user());
}

// Looking for a name nobody ever made (the tray's poll asks every time
// whether a Sender's stop event exists) touches no file: no guard, no
// session folder. A name whose last handle closed reads as missing again.
TEST_F(KernelObjects, OpeningANameNeverMadeWritesNothing) {
    KernelHandle h;
    EXPECT_EQ(qvplat::open_event("Local\\QuorvaneSenderStop", qvplat::kaccess::all, h), Err::file_not_found);
    EXPECT_FALSE(fs::exists(sim_.path / "state" / "kernel")) << "nothing made for a lookup";
    {
        KernelHandle made;
        ASSERT_EQ(qvplat::create_event("Local\\QuorvaneSenderStop", true, false, made), Err::ok);
        // Opened a second time while the creator still holds it. Both handles have to close before
        // the name is missing again: this one explicitly, the other at the end of the block.
        EXPECT_EQ(qvplat::open_event("Local\\QuorvaneSenderStop", qvplat::kaccess::all, h), Err::ok);
        h.close();
    }
    EXPECT_EQ(qvplat::open_event("Local\\QuorvaneSenderStop", qvplat::kaccess::all, h), Err::file_not_found);
}

// How a second tray tells a running tray of its own user: the existing
// mutex opens (already exists) and its owner reads as this user; the owner can
// only be read through a handle with read_control access.
TEST_F(KernelObjects, OwnerChecksOfAnotherProcesssObjects) {
    const std::string tray = "Local\\QuorvaneTray";
    Child first = start({"hold-mutex", tray});
    ASSERT_EQ(first.line(), held_ok);
    KernelHandle second;
    // Finding the mutex already there still gives a handle, and one whose owner can be read.
    ASSERT_EQ(qvplat::create_mutex(tray, true, second), Err::already_exists);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(second.owned_by_current_user());
    KernelHandle opened;
    ASSERT_EQ(qvplat::open_mutex(tray, qvplat::kaccess::synchronize, opened), Err::ok);
    // A false answer can mean another owner or an owner that cannot be read, so a caller needs
    // read_control before drawing a conclusion from it.
    EXPECT_FALSE(opened.owned_by_current_user()) << "no read_control: the owner cannot be read";
    ASSERT_EQ(qvplat::open_mutex(tray, qvplat::kaccess::synchronize | qvplat::kaccess::read_control, opened), Err::ok);
    EXPECT_TRUE(opened.owned_by_current_user());

    // Another user of the same session cannot open this user's tray objects.
    ::setenv("QV_SIM_USER", "someone-else", 1);
    // The user was just changed within this process, while the session and the first child's mutex
    // stayed the same. The refusal therefore comes from the user alone.
    KernelHandle stranger;
    EXPECT_EQ(qvplat::create_mutex(tray, true, stranger), Err::access_denied);
    EXPECT_FALSE(stranger.valid());
    ::unsetenv("QV_SIM_USER");
    // The child held the mutex through all the checks; finishing it earlier would have left only
    // this process's handles.
    first.finish();
}

TEST_F(KernelObjects, NamesAreKeptPerSessionInPrivateFiles) {
    KernelHandle h;
    ASSERT_EQ(qvplat::create_event("Local\\QuorvaneSenderStop", true, false, h), Err::ok);
    // The same name in session 2 is another object, so the child finds nothing although this
    // process holds the event in session 1.
    Child other_session = start({"set-event", "Local\\QuorvaneSenderStop"}, {{"QV_SIM_SESSION", "2"}});
    EXPECT_EQ(other_session.line(), "set " + std::to_string(static_cast<unsigned>(Err::file_not_found)));

    const fs::path folder = qvplat::kernel_object_folder();
    EXPECT_EQ(folder, sim_.path / "state" / "kernel" / "1");
    // Just the owner may enter the folder, with all other permission bits off.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Looks at each entry itself and does not follow links, so a link's target cannot stand in
        // for the link.
        const auto perms = fs::symlink_status(e.path()).permissions() & fs::perms::all;
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
    }
}

TEST_F(KernelObjects, ManualResetStaysSignalledUntilReset) {
    const std::string name = "Local\\ManualTest";
    KernelHandle ev;
    ASSERT_EQ(qvplat::create_event(name, true, false, ev), Err::ok);
    EXPECT_EQ(ev.wait(20ms), WaitResult::timeout);

    // Both children are given 20 seconds, far longer than needed, so that a slow machine does not
    // turn a wake-up into a timeout.
    Child a = start({"wait-event", name, "20000"});
    Child b = start({"wait-event", name, "20000"});
    ASSERT_EQ(a.line(), "opened");
    ASSERT_EQ(b.line(), "opened");
    ASSERT_EQ(ev.set(), Err::ok);
    EXPECT_EQ(a.line(), "signalled");
    EXPECT_EQ(b.line(), "signalled");
    // Waiting does not use up a manual-reset signal: two waits in a row succeed, and only the
    // reset ends it.
    EXPECT_EQ(ev.wait(0ms), WaitResult::signalled);
    EXPECT_EQ(ev.wait(0ms), WaitResult::signalled);
    ASSERT_EQ(ev.reset(), Err::ok);
    EXPECT_EQ(ev.wait(0ms), WaitResult::timeout);
}

TEST_F(KernelObjects, AutoResetReleasesOneWaiterPerSignal) {
    const std::string name = "Local\\QuorvaneTrayShow";
    KernelHandle ev;
    ASSERT_EQ(qvplat::create_event(name, false, false, ev), Err::ok);
    // The child that gets no signal prints only once its time is up, so this limit also sets how
    // long the test takes.
    Child a = start({"wait-event", name, "1500"});
    Child b = start({"wait-event", name, "1500"});
    ASSERT_EQ(a.line(), "opened");
    ASSERT_EQ(b.line(), "opened");
    ASSERT_EQ(ev.set(), Err::ok);
    const std::string ra = a.line(), rb = b.line();
    // Which child wins is left open, so the two comparisons are added up: exactly one must be
    // signalled and the other must time out.
    EXPECT_EQ((ra == "signalled") + (rb == "signalled"), 1) << ra << " / " << rb;
    EXPECT_EQ((ra == "timeout") + (rb == "timeout"), 1) << ra << " / " << rb;
    EXPECT_EQ(ev.wait(0ms), WaitResult::timeout) << "the signal was used up";

    // A set from another process wakes a wait without a time limit.
    Child setter = start({"set-event", name});
    // Works whether the set comes before or during the wait, since an unused auto-reset signal is
    // kept for the next one. If the setter failed, this would block for good.
    EXPECT_EQ(ev.wait(qvplat::wait_infinite), WaitResult::signalled);
    EXPECT_EQ(setter.line(), "set 0");
}

TEST_F(KernelObjects, AMutexIsOwnedByOneThreadAndAbandonedByADeadOwner) {
    const std::string name = "Local\\QuorvaneTray";
    Child owner = start({"hold-mutex", name});
    ASSERT_EQ(owner.line(), held_ok);
    KernelHandle m;
    // Asking for ownership has no effect on a mutex that already exists. The handle is valid, but
    // the wait times out and the release is refused.
    ASSERT_EQ(qvplat::create_mutex(name, true, m), Err::already_exists);
    EXPECT_EQ(m.wait(20ms), WaitResult::timeout);
    EXPECT_EQ(m.release(), Err::access_denied) << "not the owner";

    owner.s.process.terminate(1);
    owner.s.process.wait(10000);
    // Abandoned is a successful wait: it hands over the mutex and also reports that the last owner
    // died without releasing it.
    EXPECT_EQ(m.wait(5000ms), WaitResult::abandoned);
    EXPECT_EQ(m.wait(0ms), WaitResult::signalled) << "the owner takes it again";
    // The owner took it twice, once as abandoned and once as signalled, so two releases succeed
    // and the third finds no ownership left.
    EXPECT_EQ(m.release(), Err::ok);
    EXPECT_EQ(m.release(), Err::ok);
    EXPECT_EQ(m.release(), Err::access_denied);
}

TEST_F(KernelObjects, UnnamedObjectsArePrivateToTheProcess) {
    KernelHandle a, b;
    ASSERT_EQ(qvplat::create_event("", true, false, a), Err::ok);
    // A second create gives ok rather than already_exists, so events without a name are never
    // shared. Setting one leaves the other unsignalled.
    ASSERT_EQ(qvplat::create_event("", true, false, b), Err::ok);
    ASSERT_EQ(a.set(), Err::ok);
    EXPECT_EQ(a.wait(0ms), WaitResult::signalled);
    EXPECT_EQ(b.wait(10ms), WaitResult::timeout);
}

TEST_F(KernelObjects, HandlesKeepTheirAccess) {
    // Three handles to one event with different rights: the creator's, one that may only wait and
    // one that may only set.
    KernelHandle owner, waiter, setter;
    ASSERT_EQ(qvplat::create_event("Local\\AccessTest", true, false, owner), Err::ok);
    ASSERT_EQ(qvplat::open_event("Local\\AccessTest", qvplat::kaccess::synchronize, waiter), Err::ok);
    ASSERT_EQ(qvplat::open_event("Local\\AccessTest", qvplat::kaccess::modify_state, setter), Err::ok);
    EXPECT_EQ(waiter.set(), Err::access_denied);
    // A wait without the right to wait reports failed, which must not be read as a timeout.
    EXPECT_EQ(setter.wait(0ms), WaitResult::failed);
    EXPECT_EQ(setter.set(), Err::ok);
    // The signal set through one handle is seen through the other, so the rights belong to the
    // handle and the state to the shared object.
    EXPECT_EQ(waiter.wait(0ms), WaitResult::signalled);
}

}  // namespace

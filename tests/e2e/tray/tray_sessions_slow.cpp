// Trays that meet senders they did not start, or other trays: another Windows
// session sharing the data folder, a pending durable Stop, an unknown sender,
// a killed tray's orphan, resume at login, second launches, the session end.
#include <gtest/gtest.h>

#include "common/json/json_fields.h"
#include "platform/process/kernel_objects.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::get;
using qvtest::wait_for;

// The plain Start: it names a display but carries neither stop_gen nor tray_run, unlike the Start
// sent in the killed-tray test.
const std::string display_start = "{\"display\":1,\"monitor\":0}";

// Two trays share one data folder, the first in session 1 and the second in session 2. The Stop
// goes through the second, and the sender started by the first must end without being started
// again.
TEST(TraySessions, StopInAnotherSessionEndsThisSessionsSenderForGood) {
    qvtest::TrayWorld w;
    w.start_tray({}, 1);
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    // Both trays publish their port in the same place, so the old value is kept to tell when the
    // second tray has replaced it. The Stop must not be sent before that, as it is meant for the
    // second tray.
    const std::string port_a = w.port();
    w.start_tray({}, 2);
    ASSERT_TRUE(wait_for([&] { return w.port() != port_a && !w.token().empty(); }));
    const auto stop = w.api("POST", "/api/stop", "");
    EXPECT_TRUE(contains(stop.body, "\"stop_gen\":1")) << stop.body;
    EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
    EXPECT_TRUE(wait_for([&] {
        return contains(w.output(0), "A Stop came from this user's Quorvane (any session): not starting the Sender again.");
    })) << w.output(0);
    // A restart that must not happen can't be waited for. The test leaves 1.5 s for a wrong one
    // and then expects the spawn count to be still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(w.spawns(), 1);
}

// Takes the transition lock the way another tray holds it: opened with no sharing.
qvplat::Err hold_transition_lock(const std::filesystem::path& data, qvplat::File& held) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    // With no sharing, another open of the file fails for as long as the caller's File keeps it
    // open. The callers put that File in an inner block, whose end releases the lock.
    o.share = qvplat::file_share::none;
    // Creates the file when it is absent, so the helper does not depend on a tray having made it
    // first.
    o.disposition = qvplat::Disposition::open_always;
    return qvplat::open_file(data / "sender-transition.lock", o, held);
}

TEST(TraySessions, StopWithTheTransitionLockHeldStaysPendingUntilTheNextStart) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    // May be empty when no Stop has been recorded yet; atoll turns that into 0, so the comparison
    // further down still works.
    const std::string gen_before = get(w.data() / "sender-stop-gen.txt");
    {
        qvplat::File held;
        ASSERT_EQ(hold_transition_lock(w.data(), held), qvplat::Err::ok);
        // With the lock held the tray can signal the sender but can't record the Stop. It still
        // answers 200, reports the durable part as pending in both the answer and the state, and
        // leaves the generation file as it was.
        const auto stop = w.api("POST", "/api/stop", "");
        EXPECT_EQ(stop.status, 200) << stop.body;
        EXPECT_TRUE(contains(stop.body, "\"stop_durable\":\"pending\"")) << stop.body;
        EXPECT_TRUE(contains(w.state(), "\"stop_durable\":\"pending\"")) << w.state();
        EXPECT_EQ(get(w.data() / "sender-stop-gen.txt"), gen_before);
    }
    // The fake obeyed the event; the plain Start completes the Stop first.
    ASSERT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
    const auto start = w.api("POST", "/api/start", display_start);
    ASSERT_EQ(start.status, 200) << start.body;
    // Only growth is required, not a given number: an empty file before and 1 after passes as 1 >
    // 0. An unchanged file would mean that the Start went ahead without completing the pending
    // Stop.
    EXPECT_GT(std::atoll(get(w.data() / "sender-stop-gen.txt").c_str()), std::atoll(gen_before.c_str()));
    EXPECT_TRUE(wait_for([&] { return w.spawns() == 2; }));
}

// The sender is started by the test in session 2, so the tray in session 1 has no record of having
// spawned it. A Start must be refused while it runs, and a Stop can only ask it to end.
TEST(TraySessions, UnknownSenderOfAnotherSessionIsRefusedAndAskedToStop) {
    qvtest::TrayWorld w;
    w.script("no_lock=1\n");
    w.start_fake(2, "fakeinst02");
    // The tray must find a sender that already reports sending, so the status file has to say so
    // before the tray starts.
    ASSERT_TRUE(wait_for([&] { return contains(get(w.data() / "sender-status.json"), "\"sending\":1"); }));
    w.start_tray({}, 1);
    ASSERT_TRUE(w.wait_server());
    const auto start = w.api("POST", "/api/start", display_start);
    EXPECT_EQ(start.status, 409);
    EXPECT_TRUE(contains(start.body, "\"code\":\"sender_unknown\"")) << start.body;
    const std::string record = get(w.data() / "sender-unknown.txt");
    EXPECT_EQ(qvtest::count_lines(record), 3) << record;
    // A search backwards from position 0 can match only at the start, so this is a prefix test:
    // the instance name, then a line with 0. The third line is counted above, but its content is
    // left open.
    EXPECT_EQ(record.rfind("fakeinst02\n0\n", 0), 0u) << record;
    // A second launch that hands the same Start over is told no as well.
    auto& forwarder = w.start_tray({"--start-sending"});
    ASSERT_TRUE(forwarder.wait(15000));
    EXPECT_EQ(forwarder.exit_code(), 1u);
    // Output 1 belongs to the second launch, which passes on the running tray's 409 and exits with
    // 1.
    EXPECT_TRUE(contains(w.output(1), "start-sending: HTTP/1.1 409")) << w.output(1);
    const auto stop = w.api("POST", "/api/stop", "");
    // The answer is an error although the request has been written, because the tray can't confirm
    // the end of this sender at that moment. The file names the instance that is asked to stop,
    // and the waits below see it obey a little later.
    EXPECT_EQ(stop.status, 500) << stop.body;
    EXPECT_TRUE(contains(stop.body, "{\"code\":\"stop_unconfirmed\",\"unknown\":1,\"file_request\":1,")) << stop.body;
    EXPECT_EQ(get(w.data() / "sender-stop-request.txt"), "fakeinst02\n");
    EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
    EXPECT_TRUE(wait_for([&] { return contains(w.state(), "\"sender_state\":\"gone\""); }));
    // Once the sender is seen as gone its record must be cleared, or it would still read as
    // unknown.
    EXPECT_EQ(get(w.data() / "sender-unknown.txt"), "");
}

TEST(TraySessions, KilledTraysSenderIsSeenAndStoppedByTheNextTray) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    // Signal 9 gives the tray no chance to stop its sender, which is left running as an orphan for
    // the next tray to find.
    w.tray(0).terminate(9);
    ASSERT_TRUE(w.tray(0).wait(5000));
    // Read after the kill: the port file outlives the tray, so a different port is what shows that
    // the new tray is up.
    const std::string port_a = w.port();
    w.start_tray();
    ASSERT_TRUE(wait_for([&] { return w.port() != port_a && !w.token().empty(); }));
    const std::string state = w.state();
    EXPECT_TRUE(contains(state, "\"sender_state\":\"alive\"")) << state;
    // The run id comes from the new tray's own state, so the Start below carries the current run
    // together with stop generation 0.
    const std::string run = qv::json_field_str(state, "tray_run");
    const auto start = w.api("POST", "/api/start", "{\"stop_gen\":0,\"tray_run\":\"" + run + "\",\"display\":1}");
    EXPECT_EQ(start.status, 200);
    // The exact short answer matters: the sender already runs, so the Start succeeds without
    // spawning, and the count stays at 1.
    EXPECT_EQ(start.body, "{\"ok\":1}");
    EXPECT_EQ(w.spawns(), 1);
    const auto stop = w.api("POST", "/api/stop", "");
    EXPECT_EQ(stop.status, 200) << stop.body;
    EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
}

TEST(TraySessions, BackgroundTrayResumesAnArmedDisplayOnlyWithoutAStop) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    // Tray and sender both die with no Stop recorded, which is the case in which a background
    // start should resume the display.
    w.tray(0).terminate(9);
    w.kill_fakes();
    const std::string gen = get(w.data() / "sender-stop-gen.txt");
    w.start_tray({"--ui", "--background"});
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 2; }, 8000));
    EXPECT_TRUE(contains(get(w.data() / "tray-start.log"), "start (resume)"));
    // A missing generation counts as 0 on the sender's command line. With an empty file the log
    // must contain |--stop-gen|0|--status-inst|, where the bars keep 0 from matching a longer
    // number.
    const std::string expect_gen = gen.empty() ? "0" : gen;
    EXPECT_TRUE(contains(w.argv_log(), "|--stop-gen|" + expect_gen + "|--status-inst|")) << w.argv_log();

    // After a Stop nothing resumes.
    ASSERT_EQ(w.api("POST", "/api/stop", "").status, 200);
    // Index 1 is the resumed sender. It has to be gone before the tray is killed, so that the
    // third tray starts with a recorded Stop and no running sender.
    ASSERT_TRUE(wait_for([&] { return !w.fake_alive(1); }));
    w.tray(1).terminate(9);
    w.start_tray({"--ui", "--background"});
    ASSERT_TRUE(wait_for([&] { return w.output(2).size() > 0 || std::filesystem::exists(w.data() / "play.key"); }));
    // Leaves 2.5 s for a wrong resume; the count must stay at the two spawns from before the Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(w.spawns(), 2);
}

TEST(TraySessions, SecondLaunchesHandTheirRequestToTheRunningTray) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    auto& forwarder = w.start_tray({"--start-sending"});
    ASSERT_TRUE(forwarder.wait(10000));
    EXPECT_EQ(forwarder.exit_code(), 0u);
    EXPECT_TRUE(contains(w.output(1), "start-sending: HTTP/1.1 200")) << w.output(1);
    EXPECT_TRUE(wait_for([&] { return w.spawns() == 1; }));

    // The running tray brings the application up for a plain second launch
    // (its address in the default browser while no browser is registered for
    // the application window, and no page answers).
    const int first_pid = w.tray(0).pid();
    // Counts the openings made by the first tray's process. A second launch that opened the
    // address itself would have another pid and not be counted, so a rise proves that the request
    // reached the running tray.
    auto forwards = [&] {
        int n = 0;
        for (const auto& j : qvplat::sim::journal_read())
            n += j.value("kind", "") == "open_url" && j.value("pid", 0) == first_pid;
        return n;
    };
    // The first opening must be in the journal before the second launch. Otherwise it could arrive
    // late and be taken for the forwarded one.
    ASSERT_TRUE(wait_for([&] { return forwards() == 1; }));   // its own start
    auto& plain = w.start_tray();
    ASSERT_TRUE(plain.wait(10000));
    EXPECT_EQ(plain.exit_code(), 0u);
    EXPECT_TRUE(wait_for([&] { return forwards() == 2; }));

    auto& quiet = w.start_tray({"--quiet-restart"});
    ASSERT_TRUE(quiet.wait(10000));
    EXPECT_EQ(quiet.exit_code(), 0u);
    // A quiet restart must open nothing, so the test waits briefly and expects the count to stay
    // at 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(forwards(), 2);
}

TEST(TraySessions, StartSendingReachesATrayWithoutItsWebServer) {
    qvtest::TrayWorld w;
    w.start_tray({"--no-ui"});
    // There is no server to wait for, so the named event serves as the sign of readiness: opening
    // it succeeds only once it exists. The second launch would otherwise have no running tray to
    // reach.
    ASSERT_TRUE(wait_for([] {
        qvplat::KernelHandle h;
        return qvplat::open_event("Local\\QuorvaneStartSending", qvplat::kaccess::modify_state, h) ==
               qvplat::Err::ok;
    }));
    auto& second = w.start_tray({"--start-sending"});
    ASSERT_TRUE(second.wait(10000));
    EXPECT_EQ(second.exit_code(), 0u);
    EXPECT_TRUE(wait_for([&] { return w.spawns() == 1; })) << w.output(0);
    // The launch itself only reports success by its exit code; the result of the Start appears in
    // the output of the running tray, which is output 0.
    EXPECT_TRUE(wait_for([&] { return contains(w.output(0), "start-sending: 200 {\"ok\":1,"); })) << w.output(0);
    EXPECT_FALSE(std::filesystem::exists(w.data() / "play.port"));
}

TEST(TraySessions, StartSendingOutsideTheConsoleSessionWithoutATrayEndsWithTwo) {
    qvtest::TrayWorld w;
    auto& p = w.start_tray({"--start-sending"}, 2);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.exit_code(), 2u);
    EXPECT_EQ(w.output(0), "start-sending: Quorvane isn't running on this user's desktop\n");
}

// A data folder that takes no file (here a file stands where it should be):
// the tray says so once, on its output and in a message box, and nothing
// else makes up a reason.
TEST(TraySessions, DataFolderThatTakesNoFileIsToldOnceInPlainWords) {
    qvtest::TrayWorld w;
    std::filesystem::remove_all(w.data());
    // A plain file at the folder's path makes every attempt to create something below it fail.
    qvtest::put(w.data(), "not a folder");
    auto& t = w.start_tray();
    // Ends at the opening bracket, so the text is fixed up to there and the reason that follows is
    // left open.
    const std::string said = "tray: Quorvane can't save files in its folder " + w.data().string() + " (";
    std::vector<qvplat::sim::Json> boxes;
    ASSERT_TRUE(wait_for([&] {
        // Each poll reads the whole journal again. Without clearing, one box seen in two polls
        // would be stored twice and fail the size check below.
        boxes.clear();
        for (const auto& j : qvplat::sim::journal_read())
            if (j.value("kind", "") == "message_box") boxes.push_back(j);
        return !boxes.empty() && contains(w.output(0), said);
    })) << w.output(0);
    // The quit request lies in the simulator's folder and not in the data folder, which can't take
    // a file in this test.
    qvtest::put(w.sim() / ("quit-" + std::to_string(t.pid())), "");
    ASSERT_TRUE(t.wait(15000));
    const std::string out = w.output(0);
    // The first and last positions are equal only when the text occurs once; the wait above
    // already showed that it is present.
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
    EXPECT_FALSE(contains(out, "transition lock is busy")) << out;
    EXPECT_FALSE(contains(out, "can't read your saved setup")) << out;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(contains("tray: " + boxes[0].value("text", ""), said)) << boxes[0].dump();
}

TEST(TraySessions, SessionEndLeavesWithoutTheCleanExitMarker) {
    qvtest::TrayWorld w;
    auto& t = w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ::kill(t.pid(), SIGTERM);
    ASSERT_TRUE(t.wait(10000));
    EXPECT_EQ(t.exit_code(), 0u);
    // The tray ends with 0 here as it does after Quit, so the missing marker is what tells a
    // session end from a Quit.
    EXPECT_FALSE(std::filesystem::exists(w.data() / "clean-exit-tray"));
}

}  // namespace

namespace {

TEST(TraySessions, QuitStopsTheSenderAndLeavesTheCleanExitMarker) {
    qvtest::TrayWorld w;
    auto& t = w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    qvtest::put(w.sim() / ("quit-" + std::to_string(t.pid())), "");
    ASSERT_TRUE(t.wait(10000));
    EXPECT_EQ(t.exit_code(), 0u);
    // Checked without a wait: the sender must already be gone when the tray's process has ended.
    EXPECT_FALSE(w.fake_alive(0));
    EXPECT_TRUE(std::filesystem::exists(w.data() / "clean-exit-tray"));
    EXPECT_TRUE(contains(get(w.data() / "sender-status.json"), "\"stop_requested\":1"));
}

// The Start lands just before the Quit, and its sender makes its stop event
// only well after the Quit's first signal: it is still told to stop, by the
// event and by the stop-request file, each enough alone.
TEST(TraySessions, SenderStartedJustBeforeQuitEndsWithTheTray) {
    // Each round runs in a fresh world and disables one of the two ways to stop, so the other has
    // to do the work alone.
    for (const char* heeds : {"no_request_file=1\n", "no_event=1\n"}) {
        SCOPED_TRACE(heeds);
        qvtest::TrayWorld w;
        w.script(std::string("event_after_ms=1500\n") + heeds);
        auto& t = w.start_tray();
        ASSERT_TRUE(w.wait_server());
        ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
        qvtest::put(w.sim() / ("quit-" + std::to_string(t.pid())), "");
        ASSERT_TRUE(t.wait(15000));
        EXPECT_EQ(t.exit_code(), 0u);
        // Makes sure that a sender was really spawned. With no spawn, the check that it is not
        // alive would pass without proving anything.
        ASSERT_EQ(w.spawns(), 1);
        EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); })) << "the sender streams on without its tray";
    }
}

TEST(TraySessions, StartsAfterQuitBeganAreRefusedAndSpawnNothing) {
    qvtest::TrayWorld w;
    w.script("ignore_stop=1\n");  // the sender hangs through its stop, so Quit waits its full time
    auto& t = w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    qvtest::put(w.sim() / ("quit-" + std::to_string(t.pid())), "");
    qvtest::ApiAnswer last;
    // Starts sent before the tray has noticed the Quit may still answer 200, so the loop goes on
    // to the first other answer and keeps it for the checks below.
    ASSERT_TRUE(wait_for([&] {
        last = w.api("POST", "/api/start", display_start);
        return last.status != 200;
    })) << last.body;
    EXPECT_EQ(last.status, 409) << last.body;
    EXPECT_TRUE(contains(last.body, "\"code\":\"quitting\"")) << last.body;
    ASSERT_TRUE(t.wait(15000));
    EXPECT_EQ(w.spawns(), 1);
}

TEST(TraySessions, NoTrayModeServesAndSupervises) {
    qvtest::TrayWorld w;
    w.start_tray({"--no-tray"});
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    ::kill(w.fake_pids()[0], SIGKILL);
    // The sender was killed from outside with no Stop, so the supervising tray has to start a
    // second one.
    EXPECT_TRUE(wait_for([&] { return w.spawns() == 2; }));
}

}  // namespace

namespace {

TEST(TraySessions, HeldTransitionLockRefusesTheStartAndTheSessionEndCompletesThePendingStop) {
    qvtest::TrayWorld w;
    auto& t = w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    const std::string gen_before = get(w.data() / "sender-stop-gen.txt");
    {
        qvplat::File held;
        ASSERT_EQ(hold_transition_lock(w.data(), held), qvplat::Err::ok);
        EXPECT_TRUE(contains(w.api("POST", "/api/stop", "").body, "\"stop_durable\":\"pending\""));
        // The sender obeys the signal even though the Stop can't be recorded. Waiting for its end
        // means that the refusal below comes from the held lock and not from a sender that still
        // runs.
        ASSERT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
        const auto start = w.api("POST", "/api/start", display_start);
        EXPECT_EQ(start.status, 409) << start.body;
        EXPECT_TRUE(contains(start.body, "\"code\":\"busy\"")) << start.body;
        EXPECT_EQ(w.spawns(), 1);
    }
    ::kill(t.pid(), SIGTERM);
    // The block above has released the lock, so the leaving tray can now record the pending Stop,
    // and the generation must have grown by the time it has exited.
    ASSERT_TRUE(t.wait(10000));
    EXPECT_GT(std::atoll(get(w.data() / "sender-stop-gen.txt").c_str()), std::atoll(gen_before.c_str()));
}

}  // namespace

/*
 * Runs the music check's runner against a scripted peer and compares the exact text of its
 * requests, its reply waits, its notices and its status JSON. A Script holds canned answers and
 * records what happened, its hooks give the runner lambdas that point back into it, and a Fixture
 * owns both plus the stop flag. Most runs call begin and then run on the test's own thread; start
 * is used for refusals and for the threaded run. Answers and evidence have to be set before the
 * step that reads them, up front or from the on_evidence and on_sleep callbacks.
 */
#include "checks/music_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "checks/music_evidence_rules.h"
#include "common/json/json.h"
#include "common/json/json_fields.h"

namespace {

using qvmcrun::Evidence;

// Music payload for the step 0 answer. Its source_pc of "Gaming PC" matters: with "Streaming PC"
// there, the samples of steps 1 and 3 lose a flag.
const char* step0_music =
    R"({"selection":{"status":"selected","selected_name":"Spotify","selected_reason":"app_capture","source_pc":"Gaming PC","ambiguous":false,"candidates":[{"name":"Spotify"}]}})";
// Music payload for the last step. In rec_clean_mask the lowest bit stands for track 1, so 4
// (binary 100) means track 3, which the finished run reports as "rec_clean":[3].
const char* step4_music =
    R"({"selection":{"status":"selected","selected_name":"Spotify"},"profile":{"vod_track":2,"live_track":1,"rec":"tracks","rec_tracks":[1,3]},"tracks":[{"track":1,"live":true,"finding":"heard"},{"track":2,"protected":true,"finding":"clean"}],"rec_music_mask":0,"rec_clean_mask":4})";

// A scripted Streaming PC: answers each request by its kind and step, records
// every request's exact text, and lets a test change the answers.
struct Script {
    // Holds requests in sending order, a closing check.cancel included, so its size tells how far
    // a run got.
    std::vector<std::string> sent;
    std::vector<int> waits;
    // Pairs of step and text; the closing notice of a run carries step -1.
    std::vector<std::pair<int, std::string>> notices;
    std::string prepare = R"({"t":"check.result","code":1,"context":77,"feed":88})";
    std::string start = R"({"t":"check.result","code":1})";
    // Indexed by step. An empty music object is enough to pass steps 1 to 3, while an answer
    // without the music member ends the run with an error.
    std::string samples[5] = {
        std::string(R"({"t":"check.result","code":1,"music":)") + step0_music + "}",
        R"({"t":"check.result","code":1,"music":{}})",
        R"({"t":"check.result","code":1,"music":{}})",
        R"({"t":"check.result","code":1,"music":{}})",
        std::string(R"({"t":"check.result","code":1,"music":)") + step4_music + "}",
    };
    bool silent_prepare = false;
    bool connect_ok = true;
    // Used when connect_ok is false. Left empty, the user sees the text chosen by the failure key;
    // filled in, this text is shown instead, and the reason stays "older" either way.
    std::string connect_text;
    int closes = 0;
    Evidence evidence = qvchecks::default_evidence;
    std::function<void(int step)> on_evidence;  // before each evidence read, by step on screen
    std::function<void()> on_sleep;
    bool playing = true;
    // Follows the runner's notices, so on_evidence and on_sleep can act in one chosen step.
    int step = 0;

    // Records the request before choosing an answer, so a prepare that gets no reply still counts
    // as one request. Returning false plays the part of a peer that did not answer in time.
    bool answer(const std::string& request, std::string& reply) {
        sent.push_back(request);
        if (qv::json_is_type(request, "check.prepare")) {
            reply = prepare;
            return !silent_prepare;
        }
        if (qv::json_is_type(request, "check.start")) {
            reply = start;
            return true;
        }
        if (qv::json_is_type(request, "check.sample")) {
            const std::string v = qv::json_field_str(request, "music");
            // The first character of the music field is the step digit, so "2000..." picks
            // samples[2]. Steps 0 to 4 match the five entries, and the digit has to stay first for
            // this lookup to work.
            reply = samples[v[0] - '0'];
            return true;
        }
        // A check.cancel ends up here too; it gets code 15, and the tests look only at the request
        // that was sent.
        reply = R"({"t":"check.result","code":15})";
        return true;
    }

    // The lambdas capture this Script's address, so the Script must stay where it is and outlive
    // any runner using them. In return, a test can change answers after the runner is built and
    // the next call sees them.
    qvmcrun::Hooks hooks() {
        qvmcrun::Hooks h;
        h.link.connect = [this](std::string& text) {
            text = connect_text;
            return connect_ok;
        };
        h.link.failure_key = [] { return std::string("older"); };
        h.link.set_reply_wait = [this](int ms) { waits.push_back(ms); };
        h.link.send_and_wait = [this](const std::string& r, std::string& reply) { return answer(r, reply); };
        h.link.close = [this] { ++closes; };
        // No time passes here, so a full run finishes at once and on_sleep can count the rounds of
        // a wait.
        h.link.sleep_ms = [this](int) {
            if (on_sleep) on_sleep();
        };
        // A fixed id, which makes the expected request texts constant.
        h.link.next_request_id = [] { return 1700000000u; };
        // The closing notice has step -1 and leaves step alone, so step still names the last step
        // announced.
        h.notice = [this](int s, const std::string& text) {
            if (s >= 0) step = s;
            notices.emplace_back(s, text);
        };
        // The callback goes first, so a change it makes is already in the evidence returned by
        // this same read.
        h.evidence = [this] {
            if (on_evidence) on_evidence(step);
            return evidence;
        };
        h.music_playing = [this] { return playing; };
        return h;
    }
};

// Member order matters: runner takes hooks into script and a pointer to stop, so both are declared
// before it, and it is destroyed before them.
struct Fixture {
    Script script;
    std::atomic<bool> stop{false};
    qvmcrun::Runner runner;
    explicit Fixture(std::uint32_t marks = 0) : runner(script.hooks(), marks, &stop) {}
    // The comma operator runs setup before the hooks are built. Setup receives the fixture's own
    // script by reference, so a lambda it installs may keep that reference for the fixture's life.
    Fixture(std::uint32_t marks, const std::function<void(Script&)>& setup)
        : runner((setup(script), script.hooks()), marks, &stop) {}
    // An empty string from begin means the run was accepted. Then run() does all the steps on this
    // thread, so the status read afterwards is final.
    qv::JsonValue run() {
        EXPECT_EQ(runner.begin("ready", "", runner.marks()), "");
        runner.run();
        return qv::json_parse(runner.status_json());
    }
};

// Builds the expected sample request: the step digit, then three groups of eight hex digits. With
// Evidence{3, 0xabc, ...} the first two groups are 00000003 and 00000abc; the third holds flags.
std::string sample(int step, const char* words) {
    return std::string(R"({"t":"check.sample","id":1700000000,"music":")") + std::to_string(step) + words + "\"}";
}

// Marks of 0x45 (binary 1000101) come back as 5, because the bit worth 0x40 is not kept.
TEST(MusicRunner, IdleStatus) {
    Fixture f(0x45);
    EXPECT_EQ(f.runner.status_json(),
              R"({"state":"idle","step":0,"steps":4,"text":"","source":"","candidates":[],"lines":[],"rec_choices":[],"rec_clean":[],"marks":5})");
}

// Pins a whole good run: prepare, start, five samples. The context 77 and feed 88 from the prepare
// answer must come back in the start request. The flag group is 09 in steps 0, 2 and 4 and 0d in
// steps 1 and 3, so the bit worth 4 is set only in those two.
TEST(MusicRunner, FinishedRun) {
    Fixture f(0b100);
    f.script.evidence = Evidence{3, 0xabc, 1, 0, 0, 9};
    qv::JsonValue st = f.run();
    const std::vector<std::string> want = {
        R"({"t":"check.prepare"})",
        R"({"t":"check.start","id":1700000000,"kind":"music","local_music":true,"context":77,"feed":88})",
        sample(0, "0000000300000abc00000009"),
        sample(1, "0000000300000abc0000000d"),
        sample(2, "0000000300000abc00000009"),
        sample(3, "0000000300000abc0000000d"),
        sample(4, "0000000300000abc00000009"),
    };
    EXPECT_EQ(f.script.sent, want);
    // One wait is set for each request: 3 seconds for the prepare, 12 seconds for the six after
    // it.
    EXPECT_EQ(f.script.waits, (std::vector<int>{3000, 12000, 12000, 12000, 12000, 12000, 12000}));
    EXPECT_EQ(f.script.closes, 1);
    EXPECT_EQ(st.dump(),
              R"({"state":"done","step":4,"steps":4,"text":"Music check (Preview) finished.","source":"Checked 'Spotify' (music app capture).","candidates":["Spotify"],)"
              R"("lines":[{"tone":"ok","head":"Your stream hears your music (track 1).","fix":""},{"tone":"ok","head":"Your VOD is music-free.","fix":""},)"
              R"({"tone":"info","head":"Your recording's track 1 is your stream's sound, so it has music.","fix":""},{"tone":"ok","head":"Recording track 3 is music-free.","fix":""}],)"
              R"("rec_choices":[3],"rec_clean":[3],"marks":4})");
    // Prompts for steps 1-4 and the end; step 0 is announced too, the hook decides what to show.
    ASSERT_EQ(f.script.notices.size(), 6u);
    EXPECT_EQ(f.script.notices[1], (std::pair<int, std::string>{1, "Play your music now and keep it playing."}));
    EXPECT_EQ(f.script.notices[5], (std::pair<int, std::string>{-1, "Music check (Preview) finished."}));

    // Marks changed after the run change "marks" only.
    f.runner.set_marks(0x41);
    // 0x41 keeps only its lowest bit, giving 1. The clean tracks stay [3], since they come from
    // the check's result and not from the marks.
    qv::JsonValue again = qv::json_parse(f.runner.status_json());
    EXPECT_EQ(again.get("marks").text, "1");
    EXPECT_EQ(again.get("rec_clean").dump(), "[3]");
}

// Each case breaks one thing and states where the run must end. A cancel is expected only for
// failures after the start was accepted; before that there is no check to call off. For example, a
// bad sample in step 2 comes after prepare, start and samples 0 and 1, so five requests and then
// the cancel.
TEST(MusicRunner, Failures) {
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        const char* state;
        std::string text;
        const char* reason;  // "" = no member
        bool cancel_sent;
        std::size_t requests;  // before any cancel
    } cases[] = {
        {"silent prepare", [](Script& s) { s.silent_prepare = true; }, "error",
         "Your Streaming PC didn't answer in time. Check that Quorvane and OBS are open there, then try again.",
         "no_answer", false, 1},
        {"older prepare", [](Script& s) { s.prepare = R"({"t":"check.result","code":1.0})"; }, "error",
         "Update Quorvane on your Streaming PC to run Music check (Preview).", "older", false, 1},
        {"prepare code 11", [](Script& s) { s.prepare = R"({"t":"check.result","code":11})"; }, "error",
         "Your Gaming PC isn't sending to your Streaming PC right now. Start sending, wait a few seconds, then try again.",
         "no_feed", false, 1},
        {"start code 16", [](Script& s) { s.start = R"({"t":"check.result","code":16})"; }, "error",
         "Update Quorvane on your Streaming PC to run Music check (Preview).", "older", false, 2},
        {"sample code 16", [](Script& s) { s.samples[2] = R"({"t":"check.result","code":16})"; }, "error",
         "The check got out of step. Run it again.", "", true, 5},
        {"code 42", [](Script& s) { s.samples[0] = R"({"t":"check.result","code":42})"; }, "error",
         "The check stopped (code 42). Try again.", "", true, 3},
        {"no music member", [](Script& s) { s.samples[1] = R"({"t":"check.result","code":1})"; }, "error",
         "Music check (Preview) isn't available on your Streaming PC right now. Make sure OBS is open there, then try again.",
         "", true, 4},
        {"pick", [](Script& s) { s.samples[0] = R"({"t":"check.result","code":1,"music":{"selection":{"status":"chosen_source_unavailable"}}})"; },
         "pick",
         "Your saved music source isn't in the current scene on your Streaming PC. Show it in the scene, then try again.",
         "", true, 3},
        {"app can't be captured",
         [](Script& s) { s.evidence = Evidence{1, 5, 0, 1, 0, 0}; }, "error",
         "Quorvane can't capture your music app on its own right now, so it can't be checked. Open \"Keep my music off "
         "the stream\", fix what it says, then run the check again.",
         "", true, 3},
        {"output changed in step 2",
         [](Script& s) { s.on_evidence = [&s](int step) { if (step == 2) s.evidence.output_changes = 2; }; }, "error",
         "The sound output on your Gaming PC changed during the check. Run it again.", "", true, 4},
        {"link refused", [](Script& s) { s.connect_ok = false; }, "error",
         "Your Streaming PC is on a different Quorvane version. Install the same Quorvane version on both PCs, then try again.",
         "older", false, 0},
        {"not paired",
         [](Script& s) {
             // Same refusal as the case before, but with a text of its own, which must win over
             // the one for "older".
             s.connect_ok = false;
             s.connect_text = "Link your PCs first, then run Music check (Preview).";
         },
         "error", "Link your PCs first, then run Music check (Preview).", "older", false, 0},
    };
    for (const Case& c : cases) {
        Fixture f(0, c.setup);
        qv::JsonValue st = f.run();
        EXPECT_EQ(st.get("state").str(), c.state) << c.name;
        EXPECT_EQ(st.get("text").str(), c.text) << c.name;
        EXPECT_EQ(st.get("reason").str(), c.reason) << c.name;
        // An empty reason must leave the member out altogether; str() alone would not show the
        // difference.
        EXPECT_EQ(st.has("reason"), *c.reason != 0) << c.name;
        const std::size_t total = c.requests + (c.cancel_sent ? 1 : 0);
        ASSERT_EQ(f.script.sent.size(), total) << c.name;
        if (c.cancel_sent) {
            EXPECT_EQ(f.script.sent.back(), R"({"t":"check.cancel","id":1700000000})") << c.name;
        }
        EXPECT_FALSE(f.runner.running()) << c.name;
        EXPECT_EQ(f.script.notices.back(), (std::pair<int, std::string>{-1, c.text})) << c.name;
    }
}

// Cancels from inside the third sleep of step 2. Five requests are then expected: prepare, start,
// samples 0 and 1, and the cancel, so sample 2 is never sent.
TEST(MusicRunner, CancelDuringWait) {
    Fixture f;
    int sleeps_in_step2 = 0;
    f.script.on_sleep = [&] {
        if (f.script.step == 2 && ++sleeps_in_step2 == 3) f.runner.cancel();
    };
    qv::JsonValue st = f.run();
    EXPECT_EQ(sleeps_in_step2, 3) << "the wait ends on the round after the cancel";
    EXPECT_EQ(st.get("state").str(), "error");
    EXPECT_EQ(st.get("step").text, "2");
    EXPECT_EQ(st.get("text").str(), "Check cancelled.");
    EXPECT_FALSE(st.has("reason"));
    ASSERT_EQ(f.script.sent.size(), 5u);
    EXPECT_EQ(f.script.sent.back(), R"({"t":"check.cancel","id":1700000000})");
}

// Requests 2 to 6 are the five samples, and the last four characters are the final two flag digits
// plus the closing quote and brace. They must read 01 in every step, without the extra 4 in steps
// 1 and 3, both when the music source is on the other PC and when no music is playing.
TEST(MusicRunner, StepFlagNeedsMusicOnThisPc) {
    Fixture f(0, [](Script& s) {
        s.samples[0] = R"({"t":"check.result","code":1,"music":{"selection":{"status":"selected","selected_name":"S","source_pc":"Streaming PC"}}})";
    });
    f.run();
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(f.script.sent[i].substr(f.script.sent[i].size() - 4), "01\"}") << i;

    Fixture g;
    g.script.playing = false;
    g.run();
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(g.script.sent[i].substr(g.script.sent[i].size() - 4), "01\"}") << i;
}

TEST(MusicRunner, StartGates) {
    Fixture f;
    // The key picks the message: the text passed in differs from the one that comes back. Such a
    // refusal sends nothing but still becomes the error shown in the status.
    EXPECT_EQ(f.runner.start("update_streaming", "Update your Streaming PC to run Music check (Preview)."),
              "Update Quorvane on your Streaming PC to run Music check (Preview).");
    EXPECT_FALSE(f.runner.running());
    EXPECT_TRUE(f.script.sent.empty());
    qv::JsonValue st = qv::json_parse(f.runner.status_json());
    EXPECT_EQ(st.get("state").str(), "error");
    EXPECT_EQ(st.get("text").str(), "Update Quorvane on your Streaming PC to run Music check (Preview).");

    // A run under way refuses a second start and keeps its state.
    EXPECT_EQ(f.runner.begin("two_music_tracks", "x", 0), "");
    const std::string before = f.runner.status_json();
    EXPECT_EQ(f.runner.start("ready", ""), "Music check (Preview) is already running.");
    EXPECT_EQ(f.runner.status_json(), before);
    EXPECT_NE(before.find("\"state\":\"running\""), std::string::npos);
}

TEST(MusicRunner, ThreadedRunEnds) {
    Fixture f;
    ASSERT_EQ(f.runner.start("ready", ""), "");
    // Polls for up to 30000 rounds of at least 1 ms, so a stuck run fails the test rather than
    // hanging it.
    for (int i = 0; i < 30000 && f.runner.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(f.runner.running());
    EXPECT_NE(f.runner.status_json().find("\"state\":\"done\""), std::string::npos);
    // A second run joins the first run's thread and runs again.
    ASSERT_EQ(f.runner.start("ready", ""), "");
    for (int i = 0; i < 30000 && f.runner.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Two full runs of seven requests each.
    EXPECT_EQ(f.script.sent.size(), 14u);
}

TEST(MusicRunner, StaleAndWatchdog) {
    Fixture f;
    int probes = 0;
    bool probe_ok = false;
    std::string probed;
    // The watchdog probe is installed after the fact through a second runner with the same script.
    qvmcrun::Hooks h = f.script.hooks();
    // Has to be set before the runner is built from these hooks. It only counts, keeps the request
    // and returns probe_ok, so the test decides whether a try succeeds.
    h.link_probe = [&](const std::string& request) {
        ++probes;
        probed = request;
        return probe_ok;
    };
    std::atomic<bool> stop{false};
    qvmcrun::Runner r(h, 0, &stop);
    ASSERT_EQ(r.begin("ready", "", 0), "");
    // Set before run(), so the result belongs to session 5 and the first watchdog round finds
    // nothing changed.
    f.script.evidence.session = 5;
    r.run();
    r.watchdog_round();
    EXPECT_EQ(probes, 0) << "a result that still holds is not cancelled";
    EXPECT_EQ(qv::json_parse(r.status_json()).has("stale"), false);

    // A different session makes the result stale, and from here each watchdog round tries to
    // cancel the check on the other PC.
    f.script.evidence.session = 6;
    r.watchdog_round();
    qv::JsonValue st = qv::json_parse(r.status_json());
    EXPECT_EQ(st.get("stale").str(), "Quorvane restarted sending since this check, so this result is out of date. Run the check again.");
    EXPECT_EQ(probed, R"({"t":"check.cancel","id":1700000000})");
    // One try was made above, and these ten rounds may add only four more.
    for (int i = 0; i < 10; ++i) r.watchdog_round();
    EXPECT_EQ(probes, 5) << "five tries at most";

    // A new run stops the tries; one that succeeds ends them.
    ASSERT_EQ(r.begin("ready", "", 0), "");
    r.watchdog_round();
    EXPECT_EQ(probes, 5);
    f.script.evidence.session = 5;
    r.run();
    // The new run finished under session 5, so 7 makes it stale and allows fresh tries. The first
    // one succeeds, which takes the count from 5 to 6, and the two rounds left add nothing.
    f.script.evidence.session = 7;
    probe_ok = true;
    for (int i = 0; i < 3; ++i) r.watchdog_round();
    EXPECT_EQ(probes, 6);
}

}  // namespace

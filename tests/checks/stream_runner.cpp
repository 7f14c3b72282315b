/*
 * Runs the Stream Test runner against a scripted Streaming PC that answers each request from
 * memory. A run sends prepare, start and a series of samples, then writes the history and sends a
 * cancel. The script logs requests and the history write in one list, so the tests can check their
 * order as well as their content. Most tests run on the calling thread through begin and run, and
 * only the last one uses the runner's own thread.
 */
#include "checks/stream_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/json/json_fields.h"

namespace {

const char* inventory_reading(const char* render_state) {
    // Static so that the returned pointer stays valid after the function ends. The next call
    // overwrites the text, so callers copy it into a string at once.
    static std::string text;
    text = std::string(R"({"t":"check.result","code":1,"inventory":{"render":{"state":")") + render_state +
           R"(","total_frames":1200,"lagged_frames":0},"sources":[{"kind":"quorvane_playpc_source","name":"Quorvane","in_scene":true,"visible":true,"active":true,"enabled":true}],"complete":true},)"
           R"("transport":{"picture":"receiving","audio":[{"kind":"main","state":"signal"}],"link":{"state":"measured","missing":0,"late":0,"window_ms":24000}}})";
    return text.c_str();
}

// The hooks hold a pointer to this object, so it must not move and must outlive the runner.
struct Script {
    std::vector<std::string> sent;  // requests, and "write" where the history was written
    std::vector<int> waits;
    // The context is the largest unsigned 64-bit number. It must come back digit for digit in the
    // start request, which would fail if it passed through a double, since that rounds it to
    // 18446744073709551616.
    std::string prepare = R"({"t":"check.result","code":1,"context":18446744073709551615,"feed":5})";
    std::string start = R"({"t":"check.result","code":1})";
    std::function<std::string(int n)> sample = [](int) { return std::string(inventory_reading("measured")); };
    bool silent_prepare = false;
    std::string history_file;
    std::string written;
    std::uint64_t now = 1765900000;
    std::function<void()> on_sleep;
    int samples = 0;

    qvstrun::Hooks hooks() {
        qvstrun::Hooks h;
        h.link.connect = [](std::string&) { return true; };
        h.link.set_reply_wait = [this](int ms) { waits.push_back(ms); };
        h.link.send_and_wait = [this](const std::string& r, std::string& reply) {
            sent.push_back(r);
            // The request is logged before this, so even an unanswered prepare counts as sent.
            // Returning false stands for a reply that didn't come in time.
            if (qv::json_is_type(r, "check.prepare")) {
                reply = prepare;
                return !silent_prepare;
            }
            // The sample function gets a count that starts at 1, so a test can change the answer
            // at a chosen sample. Any other request, such as the cancel, gets code 15, and a
            // successful run must not be spoiled by it.
            if (qv::json_is_type(r, "check.start")) reply = start;
            else if (qv::json_is_type(r, "check.sample")) reply = sample(++samples);
            else reply = R"({"t":"check.result","code":15})";
            return true;
        };
        h.link.close = [] {};
        // Returns at once, so the pauses cost no real time. The callback lets a test act in the
        // middle of one.
        h.link.sleep_ms = [this](int) {
            if (on_sleep) on_sleep();
        };
        // A fixed id lets the tests compare whole request texts.
        h.link.next_request_id = [] { return 42u; };
        h.read_history = [this] { return history_file; };
        h.write_history = [this](const std::string& text) {
            written = text;
            // Goes into the same list as the requests, which makes the order of write and cancel
            // visible.
            sent.push_back("write");
        };
        h.unix_now = [this] { return now; };
        return h;
    }
};

struct Fixture {
    // Declared before the runner, so it is built first and destroyed last.
    Script script;
    qvstrun::Runner runner;
    Fixture() : runner(script.hooks()) {}
    // The comma operator runs setup first, so the script is already changed when the runner is
    // built from its hooks. IdleStatus needs this, because its history must show without any run.
    explicit Fixture(const std::function<void(Script&)>& setup) : runner((setup(script), script.hooks())) {}
    qv::JsonValue run() {
        std::string error;
        EXPECT_TRUE(runner.begin("ready", "", error)) << error;
        runner.run();
        return qv::json_parse(runner.status_json());
    }
};

TEST(StreamRunner, IdleStatus) {
    Fixture f;
    EXPECT_EQ(f.runner.status_json(), R"({"state":"idle","text":"","lines":[]})");
    // The unreadable second line is dropped without losing the first. With no entries at all, the
    // history key is left out of the status.
    Fixture g([](Script& s) { s.history_file = "1765800000 warn 2\nbroken\n"; });
    EXPECT_EQ(g.runner.status_json(),
              R"({"state":"idle","text":"","lines":[],"history":[{"at":1765800000,"verdict":"warn","problems":2}]})");
}

TEST(StreamRunner, SuccessfulRun) {
    Fixture f([](Script& s) { s.history_file = "1765800000 warn 2\n"; });
    qv::JsonValue st = f.run();
    // Prepare and start, 12 samples, then the write and the cancel make 16. The script reports
    // measured from the first sample on, so 12 is the least a successful run takes.
    ASSERT_EQ(f.script.sent.size(), 2u + 12u + 2u);
    EXPECT_EQ(f.script.sent[0], R"({"t":"check.prepare"})");
    EXPECT_EQ(f.script.sent[1], R"({"t":"check.start","id":42,"kind":"stream","context":18446744073709551615,"feed":5})");
    for (int i = 2; i < 14; ++i) EXPECT_EQ(f.script.sent[i], R"({"t":"check.sample","id":42})");
    EXPECT_EQ(f.script.sent[14], "write") << "the history is written before the closing cancel";
    EXPECT_EQ(f.script.sent[15], R"({"t":"check.cancel","id":42})");
    // Only the ends are checked: the first reply wait set is 3000 ms and the last is 12000 ms.
    EXPECT_EQ(f.script.waits.front(), 3000);
    EXPECT_EQ(f.script.waits.back(), 12000);
    EXPECT_EQ(f.script.written, "1765900000 ok 0\n1765800000 warn 2\n");
    EXPECT_EQ(st.get("state").str(), "done");
    EXPECT_EQ(st.get("text").str(), "Stream Test finished.");
    EXPECT_FALSE(st.has("reason"));
    // Six lines and not the nine of a full reading, because this one has no output size, base size
    // or encoder.
    EXPECT_EQ(st.get("lines").items.size(), 6u);
    EXPECT_EQ(st.get("lines").items[0].dump(),
              R"({"tone":"ok","head":"Your Gaming PC's picture is arriving on your Streaming PC.","fix":""})");
    EXPECT_EQ(st.get("history").dump(),
              R"([{"at":1765900000,"verdict":"ok","problems":0},{"at":1765800000,"verdict":"warn","problems":2}])");
}

TEST(StreamRunner, SampleCount) {
    // Never measured: 20 samples; the kept reading is the last one with an inventory.
    Fixture f([](Script& s) {
        s.sample = [](int n) {
            // The 20th sample has no inventory, so the result must come from the 19th.
            return n == 20 ? std::string(R"({"t":"check.result","code":1})") : std::string(inventory_reading("pending"));
        };
    });
    qv::JsonValue st = f.run();
    EXPECT_EQ(f.script.samples, 20);
    EXPECT_EQ(st.get("state").str(), "done");
    EXPECT_EQ(f.script.written, "1765900000 partial 0\n");  // OBS never measured: not complete
    // Measured only from the 15th sample on: it stops there.
    Fixture g([](Script& s) { s.sample = [](int n) { return std::string(inventory_reading(n >= 15 ? "measured" : "pending")); }; });
    g.run();
    // Between 12 and 20 samples, the run ends as soon as OBS is measured.
    EXPECT_EQ(g.script.samples, 15);
}

TEST(StreamRunner, Failures) {
    const std::string no_answer =
        "Your Streaming PC didn't answer in time. Check that Quorvane and OBS are open there, then try again.";
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        std::string text;
        const char* reason;
        // A bad sample ends the run at 3 requests: prepare, start and that sample. A valid sample
        // that lacks an inventory doesn't, so that case uses all 20 samples and reaches 22.
        std::size_t requests;  // before the cancel
        // A cancel follows only when the start was accepted. Before that, the Streaming PC has no
        // test to end.
        bool cancel_sent;
    } cases[] = {
        {"silent prepare", [](Script& s) { s.silent_prepare = true; }, no_answer, "no_answer", 1, false},
        {"prepare code 11", [](Script& s) { s.prepare = R"({"t":"check.result","code":11})"; },
         "Your Gaming PC isn't sending to your Streaming PC right now. Start sending, wait a few seconds, then try again.",
         "no_feed", 1, false},
        {"prepare code 9", [](Script& s) { s.prepare = R"({"t":"check.result","code":9})"; },
         "This Gaming PC isn't the one your Streaming PC is linked to right now. Reconnect your PCs, then try again.",
         "pairing", 1, false},
        {"prepare wrong type", [](Script& s) { s.prepare = R"({"t":"check.results","code":1})"; },
         "Update Quorvane on your Streaming PC to run Stream Test.", "older", 1, false},
        {"start code 16", [](Script& s) { s.start = R"({"t":"check.result","code":16})"; },
         "Update Quorvane on your Streaming PC to run Stream Test.", "older", 2, false},
        {"start code 5", [](Script& s) { s.start = R"({"t":"check.result","code":5})"; },
         "Something is on air on your Streaming PC. Stop streaming, recording, the replay buffer, the virtual camera and "
         "the LIVE Studio projector there, then run the test. The test never stops them for you.",
         "", 2, false},
        {"sample code 16", [](Script& s) { s.sample = [](int) { return std::string(R"({"t":"check.result","code":16})"); }; },
         "The test got out of step. Run it again.", "", 3, true},
        {"sample code 17", [](Script& s) { s.sample = [](int) { return std::string(R"({"t":"check.result","code":17})"); }; },
         "The test stopped (code 17). Try again.", "", 3, true},
        {"sample not valid", [](Script& s) { s.sample = [](int) { return std::string("{}"); }; },
         "Update Quorvane on your Streaming PC to run Stream Test.", "", 3, true},
        {"no inventory", [](Script& s) { s.sample = [](int) { return std::string(R"({"t":"check.result","code":1})"); }; },
         "Your Streaming PC didn't send a reading. Check that OBS is open there, then try again.", "", 22, true},
    };
    for (const Case& c : cases) {
        Fixture f(c.setup);
        qv::JsonValue st = f.run();
        EXPECT_EQ(st.get("state").str(), "error") << c.name;
        EXPECT_EQ(st.get("text").str(), c.text) << c.name;
        EXPECT_EQ(st.get("reason").str(), c.reason) << c.name;
        EXPECT_EQ(st.get("lines").dump(), "[]") << c.name;
        // A failed run must not enter the history, either in the status or in the file.
        EXPECT_FALSE(st.has("history")) << c.name;
        ASSERT_EQ(f.script.sent.size(), c.requests + (c.cancel_sent ? 1 : 0)) << c.name;
        if (c.cancel_sent) {
            EXPECT_EQ(f.script.sent.back(), R"({"t":"check.cancel","id":42})") << c.name;
        }
        EXPECT_EQ(f.script.written, "") << c.name;
    }
}

TEST(StreamRunner, CancelDuringPause) {
    Fixture f;
    int sleeps = 0;
    f.script.on_sleep = [&] {
        // Each pause is made of 10 short sleeps, so the 11th is the first sleep of the second
        // pause.
        if (++sleeps == 11) f.runner.cancel();  // in the second pause
    };
    qv::JsonValue st = f.run();
    // The count stays at 11, so the runner notices the cancel after one short sleep and doesn't
    // finish the pause.
    EXPECT_EQ(sleeps, 11);
    EXPECT_EQ(st.get("state").str(), "error");
    EXPECT_EQ(st.get("text").str(), "Test cancelled.");
    // Prepare, start, one sample and the cancel. The pause comes before each sample, so the second
    // sample is never sent.
    EXPECT_EQ(f.script.sent.size(), 4u);
    EXPECT_EQ(f.script.sent.back(), R"({"t":"check.cancel","id":42})");
}

TEST(StreamRunner, StartGates) {
    struct Case {
        const char* word;
        const char* note;
        const char* text;
    } cases[] = {
        {"update_streaming", "x", "Update Quorvane on your Streaming PC to run Stream Test."},
        {"waiting_streaming", "Connect your Streaming PC to run Stream Test.", "Connect your Streaming PC to run Stream Test."},
        {"waiting_streaming", "", "Stream Test can't run yet."},
    };
    // A refused start returns its text and also shows it as the error state, without sending a
    // request. For update_streaming the note "x" is ignored in favour of a fixed sentence.
    for (const Case& c : cases) {
        Fixture f;
        EXPECT_EQ(f.runner.start(c.word, c.note), c.text);
        EXPECT_EQ(f.runner.status_json(), std::string(R"({"state":"error","text":")") + c.text + R"(","lines":[]})");
        EXPECT_TRUE(f.script.sent.empty());
    }
    Fixture f;
    std::string error;
    // Begin without run marks the runner as busy but starts no thread, so the checks below can't
    // race with a finishing test.
    ASSERT_TRUE(f.runner.begin("ready", "", error));
    const std::string running = f.runner.status_json();
    EXPECT_EQ(f.runner.start("ready", ""), "Stream Test is already running.");
    EXPECT_EQ(f.runner.start("not_sending", "n"), "n");
    // Neither refusal may replace the status of the test in progress, unlike a refusal while idle.
    EXPECT_EQ(f.runner.status_json(), running);
}

TEST(StreamRunner, ThreadedRuns) {
    Fixture f;
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(f.runner.start("ready", ""), "");
        // Waits at least 1 ms per round, up to 30000 rounds, so a stuck run fails the test and
        // doesn't hang it here.
        for (int i = 0; i < 30000 && f.runner.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The script isn't locked, so its list may be read only after the run has ended.
        ASSERT_FALSE(f.runner.running());
    }
    // Both runs send the full 16 entries, so the first leaves nothing behind that shortens or
    // blocks the second.
    EXPECT_EQ(f.script.sent.size(), 2u * 16u);
    EXPECT_NE(f.runner.status_json().find("\"state\":\"done\""), std::string::npos);
}

}  // namespace

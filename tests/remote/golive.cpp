// Go Live and End stream: confirm words, the race check against Stops and
// tray runs, the feed id, and the answers.
#include <gtest/gtest.h>

#include "remote/golive.h"

namespace qvtest {
namespace {

// Runs golive_api over a table, with one callback that supplies the sender's state and one that
// plays the Streaming PC. The confirm word is checked first. If a go request carries a stop_gen,
// its Stop count, tray run and spawn must then match the state, and the sender must be alive and
// started since the last Stop. Only then is a request sent, and its answer becomes the status and
// reply. Each case also checks the exact request, or that there was none.
const std::string run = "0011223344556677";

// A sending sender (alive, started after the last of 3 Stops, spawn 2).
qvremote::GoLiveState sending() {
    qvremote::GoLiveState s;
    s.stop_count = 3;
    s.spawn = 2;
    // Equal to stop_count, which counts as started after the last Stop. With 2 against 3 the
    // sender is taken as not sending.
    s.spawn_epoch = 3;
    s.tray_run = run;
    s.liveness = qv::Liveness::alive;
    s.inst = "Inst42";
    return s;
}

struct Case {
    const char* name;
    // Selects the action and with it the word the body must carry: go-live when true, end-stream
    // when false.
    bool go;
    std::string body;
    qvremote::GoLiveState state;
    std::string answer;  // the Streaming PC's; "" = not reachable
    int status;
    std::string reply;
    std::string sent;  // "" = nothing sent
};

// An empty tray_run or a negative spawn leaves that member out, so intent(3, run, -1) has no
// spawn. gen is written even when negative, which one case needs.
std::string intent(std::int64_t gen, const std::string& tray_run, std::int64_t spawn) {
    std::string b = "{\"confirm\":\"go-live\",\"stop_gen\":" + std::to_string(gen);
    if (!tray_run.empty()) b += ",\"tray_run\":\"" + tray_run + "\"";
    if (spawn >= 0) b += ",\"spawn\":" + std::to_string(spawn);
    return b + "}";
}

TEST(GoLive, Table) {
    const std::string ok = "{\"t\":\"req.ok\"}";
    const std::string go_plain = "{\"t\":\"golive\",\"confirm\":\"go-live\"}";
    const std::string go_feed = "{\"t\":\"golive\",\"confirm\":\"go-live\",\"feed\":\"Inst42\"}";
    const std::string end = "{\"t\":\"endlive\",\"confirm\":\"end-stream\"}";
    const std::string canceled = "{\"code\":\"canceled\",\"error\":\"Go Live canceled: you pressed Stop.\"}";
    const std::string not_sending =
        "{\"code\":\"not_sending\",\"error\":\"Your gaming PC isn't sending. Nothing went live.\"}";
    qvremote::GoLiveState unknown = sending();
    unknown.liveness = qv::Liveness::unknown;
    // Spawn 5 passes only because its case asks for spawn 0, which matches any; the epoch still
    // equals the Stop count.
    qvremote::GoLiveState restarted = sending();  // restarted by the supervisor after the Stop
    restarted.spawn = 5;
    qvremote::GoLiveState before_stop = sending();
    before_stop.spawn_epoch = 2;
    // An id with a dash is not passed on. The go itself still succeeds, only without the feed
    // member.
    qvremote::GoLiveState dashed = sending();
    dashed.inst = "in-st";
    qvremote::GoLiveState gone = sending();
    gone.liveness = qv::Liveness::gone;
    // A body without stop_gen skips the state check, so even an unknown sender goes live, and no
    // feed is sent. Ending a stream skips it even with a stop_gen. In the case with a why, the
    // control byte \x01 is dropped from the text and the quotes are escaped again; without a why,
    // each action has its own fixed error.
    const Case cases[] = {
        {"plain go", true, "{\"confirm\":\"go-live\"}", sending(), ok, 200, "{\"ok\":1}", go_plain},
        {"trailing space", true, "{\"confirm\":\"go-live \"}", sending(), ok, 400, "{\"error\":\"confirm again\"}", ""},
        {"end with go word", false, "{\"confirm\":\"go-live\"}", sending(), ok, 400, "{\"error\":\"confirm again\"}",
         ""},
        {"intent matches", true, intent(3, run, 2), sending(), ok, 200, "{\"ok\":1}", go_feed},
        {"spawn 0 matches any", true, intent(3, run, 0), sending(), ok, 200, "{\"ok\":1}", go_feed},
        {"no spawn matches any", true, intent(3, run, -1), sending(), ok, 200, "{\"ok\":1}", go_feed},
        {"a Stop came after", true, intent(2, run, 2), sending(), ok, 409, canceled, ""},
        {"no tray run", true, intent(3, "", 2), sending(), ok, 409, canceled, ""},
        {"another tray run", true, intent(3, "ffffffffffffffff", 2), sending(), ok, 409, canceled, ""},
        {"another spawn", true, intent(3, run, 1), sending(), ok, 409, canceled, ""},
        {"negative gen", true, intent(-1, run, 2), sending(), ok, 409, canceled, ""},
        {"unknown sender", true, intent(3, run, 2), unknown, ok, 409,
         "{\"code\":\"sender_unknown\",\"error\":\"Quorvane can't tell whether your sending is still on. Nothing "
         "went live.\"}",
         ""},
        {"unknown sender, no intent", true, "{\"confirm\":\"go-live\"}", unknown, ok, 200, "{\"ok\":1}", go_plain},
        {"restarted after the Stop", true, intent(3, run, 0), restarted, ok, 200, "{\"ok\":1}", go_feed},
        {"started before the Stop", true, intent(3, run, 2), before_stop, ok, 409, not_sending, ""},
        {"no sender", true, intent(3, run, 2), gone, ok, 409, not_sending, ""},
        {"feed id with a dash", true, intent(3, run, 2), dashed, ok, 200, "{\"ok\":1}", go_plain},
        {"end never checks", false, "{\"confirm\":\"end-stream\",\"stop_gen\":0}", unknown, ok, 200, "{\"ok\":1}",
         end},
        {"unreachable", true, "{\"confirm\":\"go-live\"}", sending(), "", 502,
         "{\"error\":\"Can't reach your streaming PC. Is Quorvane Receiver open there?\"}", go_plain},
        {"refused with why", true, "{\"confirm\":\"go-live\"}", sending(),
         "{\"t\":\"req.refused\",\"why\":\"no \\\"feed\\\"\x01\"}", 409, "{\"error\":\"no \\\"feed\\\"\"}", go_plain},
        {"refused, go", true, "{\"confirm\":\"go-live\"}", sending(), "{\"t\":\"req.refused\"}", 409,
         "{\"error\":\"OBS didn't go live\"}", go_plain},
        {"refused, end", false, "{\"confirm\":\"end-stream\"}", sending(), "{\"t\":\"nope\"}", 409,
         "{\"error\":\"OBS didn't stop\"}", end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty unless the second callback runs, which is how the table proves that a
        // refused request never left.
        std::string sent;
        int status = 0;
        const std::string reply = qvremote::golive_api(
            c.go, c.body, status, [&] { return c.state; },
            [&](const std::string& request, std::string& answer, std::string& error) {
                // Recorded before the answer is looked at, so the unreachable case still expects
                // the request it tried to send.
                sent = request;
                if (c.answer.empty()) {
                    // Comes back word for word as the error of the 502 reply.
                    error = "Can't reach your streaming PC. Is Quorvane Receiver open there?";
                    return false;
                }
                answer = c.answer;
                return true;
            });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(sent, c.sent);
    }
}

}  // namespace
}  // namespace qvtest

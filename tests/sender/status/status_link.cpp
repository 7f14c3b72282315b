// The status loop against the Streaming-PC stand-in in this process, on an
// injected clock: period, publishing, sync requests, link loss and upgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>

#include "common/time.h"
#include "link/policy.h"
#include "sender/status/status_file.h"
#include "sender/status/status_link.h"
#include "sender/status/status_texts.h"
#include "tests/link/support/link_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsend;

// Pairs a peer in this process with the sender state and clock that a StatusLink is driven by. A
// test sets the answer, moves now by hand and calls pass(), then checks what the peer recorded and
// what landed in st. The links are declared after the World in each test, which matters because
// the callbacks from deps() keep a pointer to it.
struct World {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    SenderState st;
    // Injected time in seconds. It stands still until a test changes it, so the due times in the
    // tests are exact sums from 100.0.
    double now = 100.0;
    // Guards answer and got, which both the peer's handlers and the test body use. The other
    // members are not covered by it.
    std::mutex mu;
    std::string answer = "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"name\":\"Studio\"}";
    std::vector<std::string> got;
    std::vector<std::string> lines;
    std::string test_request;

    World() {
        // The request is recorded before the answer is handed back, so once pass() has read its
        // answer, received() and last() already include that request.
        peer.set_handler("status", [this](const std::string& req) -> std::optional<std::string> {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(req);
            return answer;
        });
        // Acks go into the same list as status messages. After a pass that answers a sync request,
        // last() is therefore the ack and received() has grown by two.
        peer.set_handler("card.sync.ack", [this](const std::string& req) -> std::optional<std::string> {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(req);
            return std::string("{\"t\":\"ok\"}");
        });
        env.serve(peer);
    }
    StatusLinkDeps deps() {
        StatusLinkDeps d;
        d.now = [this] { return now; };
        // Sleeping does nothing, so a pass costs no waiting here and the clock does not move
        // behind the test's back.
        d.sleep_ms = [](int) {};
        // A fixed wall clock, separate from now. The expiry test sets a pairing to exactly this
        // second.
        d.unix_s = [] { return std::int64_t{1800000000}; };
        d.read_test_request = [this] { return test_request; };
        d.anticheat_running = [] { return false; };
        d.anticheat_probe = [] { return 0; };
        d.line = [this](const std::string& l) { lines.push_back(l); };
        return d;
    }
    void set_answer(const std::string& a) {
        std::lock_guard<std::mutex> lock(mu);
        answer = a;
    }
    std::size_t received() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
    // Returns a copy made under the lock, or an empty string when nothing has arrived yet.
    std::string last() {
        std::lock_guard<std::mutex> lock(mu);
        return got.empty() ? std::string() : got.back();
    }
};

TEST(StatusLink, ReportsOnItsPeriodAndPublishes) {
    World w;
    StatusLinkConfig cfg;
    cfg.srt_ms = 180;
    cfg.inst = "abcdef12";
    StatusLink link(w.env.pairing, w.st, cfg, w.deps());
    // The first pass sends at once, without waiting out a period.
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.received(), 1u);
    EXPECT_EQ(w.last(), "{\"t\":\"status\",\"apps\":\"\",\"brb_v\":1,\"srt_ms\":180,\"selfstim\":0,\"ko\":0,"
                        "\"sinst\":\"abcdef12\"}");
    {
        std::lock_guard<std::mutex> lock(w.st.status_mu);
        EXPECT_EQ(w.st.rx_name, "Studio");
        EXPECT_EQ(w.st.rx.ctl_link, 4);
        // The reply is stamped with the injected clock, which is why an exact comparison of
        // doubles works.
        EXPECT_EQ(w.st.rx.last_reply_time, 100.0);
    }
    update_status_texts(w.st, 101.0);
    {
        std::lock_guard<std::mutex> lock(w.st.status_mu);
        EXPECT_EQ(w.st.line2, "Not live");
    }
    // The last message went out at 100.0, so 1.9 s have passed. The pass still returns true:
    // having nothing to send is not an end of the loop.
    w.now = 101.9;
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.received(), 1u);  // not due before 2 s
    w.now = 102.0;
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.received(), 2u);

    // A cue while not live opens the 0.5 s window (with cue tags on).
    StatusLinkConfig tags = cfg;
    tags.cue_tag = true;
    // A second link on the same state keeps its own schedule. It sends on its first pass at 102
    // although the first link has just sent at that time.
    StatusLink cue_link(w.env.pairing, w.st, tags, w.deps());
    w.set_answer("{\"t\":\"status\",\"live\":\"no\",\"cue\":7}");
    ASSERT_TRUE(cue_link.pass());  // sent at 102, next due at 104
    EXPECT_EQ(w.st.cue.load(), 7u);
    w.now = 104.0;
    ASSERT_TRUE(cue_link.pass());  // inside the window: the next one 0.5 s later
    // Taken as a baseline because two links have been sending to the same peer. What counts is the
    // one message added by the next pass.
    const std::size_t before = w.received();
    // Half a second after the send at 104. On the normal 2 s period the next message would wait
    // until 106, so a message now shows that the short period is in force.
    w.now = 104.5;
    ASSERT_TRUE(cue_link.pass());
    EXPECT_EQ(w.received(), before + 1);
}

TEST(StatusLink, AnnouncesANewTestRequestForTenSeconds) {
    World w;
    w.test_request = "13400000000000\n";  // already there at start: never announced
    // The request text is set before the first pass, which takes it as the starting value. A later
    // change of the text is what counts as a new request.
    StatusLink link(w.env.pairing, w.st, {}, w.deps());
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.last().find("want_test"), std::string::npos);
    w.test_request = "13400000000123\n";
    w.set_answer("{\"t\":\"status\",\"test_why\":\"tone on the music track\"}");
    w.now += 2;
    ASSERT_TRUE(link.pass());
    // The file text ends in a newline, but the message carries the bare number. This is at 102,
    // which starts the ten seconds.
    EXPECT_NE(w.last().find(",\"want_test\":13400000000123"), std::string::npos) << w.last();
    {
        std::lock_guard<std::mutex> lock(w.st.status_mu);
        EXPECT_EQ(w.st.rx.test_why, "tone on the music track");
        // The reason is stored with the id of the request being announced, so a reader can tell
        // which test it belongs to.
        EXPECT_EQ(w.st.rx.test_why_id, 13400000000123);
    }
    // Now 110, eight seconds after the announcement began, so the member is still sent.
    w.now += 8;
    ASSERT_TRUE(link.pass());
    EXPECT_NE(w.last().find("want_test"), std::string::npos);
    // Now 112, exactly ten seconds after the start. The end is exclusive: the member is already
    // gone at this point.
    w.now += 2;
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.last().find("want_test"), std::string::npos);
}

TEST(StatusLink, CardSyncRequestsAreAnsweredOnce) {
    World w;
    StatusLinkConfig cfg;
    cfg.card = true;
    StatusLink link(w.env.pairing, w.st, cfg, w.deps());
    w.set_answer("{\"t\":\"status\",\"card_sync\":{\"id\":31}}");
    // One pass does the whole exchange: it sends the status, reads the request in the answer,
    // stores the id and sends the ack.
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.last(), "{\"t\":\"card.sync.ack\",\"id\":31,\"ok\":1}");
    EXPECT_EQ(w.st.card_sync_id.load(), 31);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0], "card sync: asked by the streaming PC (id 31): starting\n");
    // The answer is left unchanged, so the next pass sees id 31 again. The count must grow by one
    // and not two, because a repeated id gets no second ack.
    const std::size_t n = w.received();
    w.now += 2;
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.received(), n + 1);  // the status message only
    // A self request in card mode is refused.
    w.set_answer("{\"t\":\"status\",\"card_sync\":{\"id\":32,\"self\":1}}");
    w.now += 2;
    ASSERT_TRUE(link.pass());
    // The refusal goes back as ok 0 with a code, so the Streaming PC gets an answer for id 32 as
    // well.
    EXPECT_EQ(w.last(), "{\"t\":\"card.sync.ack\",\"id\":32,\"ok\":0,\"code\":\"cardmode\"}");
    // The stop for the running one.
    w.set_answer("{\"t\":\"status\",\"card_sync\":{\"id\":31,\"stop\":1}}");
    w.now += 2;
    ASSERT_TRUE(link.pass());
    EXPECT_TRUE(w.st.sync_stop.load());
    EXPECT_EQ(w.st.card_sync_id.load(), 0);
    EXPECT_EQ(w.lines.back(), "card sync: the streaming PC said stop (id 31)\n");
}

TEST(StatusLink, LinkLossResetsAndReconnects) {
    World w;
    StatusLink link(w.env.pairing, w.st, {}, w.deps());
    // Gives both values something other than their reset state, so that the checks after the loss
    // prove a change.
    w.set_answer("{\"t\":\"status\",\"card_audio\":1,\"audio_cap\":3}");
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(w.st.audio_cap.load(), 3);
    w.peer.stop();
    w.now += 2;
    // Losing the peer is no reason to end, so pass() still returns true. False is what the pairing
    // test expects for an expired or unpaired pairing.
    ASSERT_TRUE(link.pass());  // the send or the answer fails
    // These are the same values status_link_reset leaves behind: -2 for audio_cap and -1 for
    // card_audio, both distinct from a real 0.
    EXPECT_EQ(w.st.audio_cap.load(), -2);
    EXPECT_EQ(w.st.card_audio.load(), -1);
    {
        std::lock_guard<std::mutex> lock(w.st.status_mu);
        EXPECT_EQ(w.st.rx.ctl_link, 0);
    }
    qvpeer::Peer back;
    back.set_handler("status", [](const std::string&) -> std::optional<std::string> {
        return std::string("{\"t\":\"status\",\"audio_cap\":4}");
    });
    w.env.serve(back);
    // Built after serve(), so that it is given the pairing as the environment holds it for the new
    // peer.
    StatusLink again(w.env.pairing, w.st, {}, w.deps());
    ASSERT_TRUE(again.pass());
    EXPECT_EQ(w.st.audio_cap.load(), 4);
}

TEST(StatusLink, EndsForAnExpiredOrUnpairedPairing) {
    World w;
    // A copy, so the changed expiry does not reach the environment's pairing, from which the
    // second case starts.
    qvlink::Pairing p = w.env.pairing;
    // Equal to unix_s, not past it: a pairing counts as expired from its expiry second on.
    p.expiry = 1800000000;  // the injected clock has reached it
    StatusLink expired(p, w.st, {}, w.deps());
    EXPECT_FALSE(expired.pass());
    qvlink::Pairing q = w.env.pairing;
    q.paired = false;
    StatusLink unpaired(q, w.st, {}, w.deps());
    EXPECT_FALSE(unpaired.pass());
    // Both links must stop before sending anything, so the peer has seen no message at all.
    EXPECT_EQ(w.received(), 0u);
}

TEST(StatusLink, UpgradeOfferMarksThePairing) {
    World w;
    w.env.set_link_v4(1u);
    qvpeer::LinkKnobs v3;
    // The sender has the newer link enabled while the peer does not offer it, so the session comes
    // up on the older one. That is the situation in which v4c is exchanged.
    v3.offer_v4 = false;
    w.peer.set_knobs(v3);
    StatusLink link(w.env.pairing, w.st, {}, w.deps());
    // The answer says that the peer can do the newer link too. Together with the sender's own v4c
    // this contradicts the older link just negotiated.
    w.set_answer("{\"t\":\"status\",\"v4c\":1}");
    ASSERT_TRUE(link.pass());
    EXPECT_NE(w.last().find(",\"v4c\":1}"), std::string::npos) << w.last();
    // The marker is looked up by the pairing's kid, so it belongs to the pairing and not to this
    // StatusLink object.
    EXPECT_EQ(qvlink::read_v4_marker(w.env.pairing.kid), 1);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0],
              "link: the link offer was changed on the network (both PCs do the newer link); closed, this pairing now "
              "needs the newer link\n");
    std::lock_guard<std::mutex> lock(w.st.status_mu);
    // A code of its own, different from the 0 of an ordinary loss and the 4 of a working link.
    EXPECT_EQ(w.st.rx.ctl_link, -5);
}

}  // namespace

namespace {

// Telemetry: the block rides on sealed messages while an epoch is on, a
// sample is saved at most once a minute, a crash older than a delete is
// withheld, and a link loss ends the epoch.
TEST(StatusLink, TelemetryBlock) {
    World w;
    // Captured by reference in tick_ms, so raising it between passes is seen by the link.
    std::uint64_t tick = 1000;
    std::vector<std::string> saved;
    std::vector<bool> consent;
    auto deps = w.deps();
    deps.tick_ms = [&] { return tick; };
    deps.unix_ms = [] { return std::int64_t{1700000000000}; };
    deps.sent_save = [&](const std::string& m, std::int64_t) { saved.push_back(m); };
    deps.consent_apply = [&](bool on, std::int64_t) { consent.push_back(on); };
    deps.deleted_mark = [] { return std::int64_t{1600000000000}; };
    StatusLinkConfig cfg;
    // The crash time counts 100 ns steps from 1601, as a Windows FILETIME does, while deleted_mark
    // is in Unix milliseconds. Multiplying 1500000000000 ms by 10000 and adding the 1601 to 1970
    // offset gives 131444736000000000, which lies before the delete at 1600000000000 ms.
    cfg.previous_crash = 116444736000000000ULL + 1500000000000ULL * 10000;  // before the delete
    qvsend::StatusLink link(w.env.pairing, w.st, cfg, deps);
    w.set_answer("{\"t\":\"status\",\"telemetry_epoch\":9}");
    ASSERT_TRUE(link.pass());
    // A message is built before its answer is read, so the epoch from this answer can appear in
    // the next message at the earliest.
    EXPECT_EQ(w.last().find("telemetry_epoch"), std::string::npos);  // no epoch known yet
    w.now += 2;
    ASSERT_TRUE(link.pass());
    // No round trip yet: the epoch changed with the last answer.
    EXPECT_NE(w.last().find(",\"telemetry_epoch\":9,\"capture_card\":0}"), std::string::npos) << w.last();
    EXPECT_EQ(w.last().find("sender_crash"), std::string::npos);
    ASSERT_EQ(saved.size(), 1u);
    // What is saved is the bare fragment with its leading comma, the same text that was put into
    // the message.
    EXPECT_EQ(saved[0], ",\"telemetry_epoch\":9,\"capture_card\":0");
    w.now += 2;
    tick += 1000;
    ASSERT_TRUE(link.pass());
    // The value of the round trip is left open; the member's presence after capture_card is what
    // is checked.
    EXPECT_NE(w.last().find(",\"capture_card\":0,\"rtt_cs\":"), std::string::npos) << w.last();
    EXPECT_EQ(saved.size(), 1u);  // not again within the minute
    // Consent is applied once for each of the three answers, even though the epoch stays 9.
    EXPECT_EQ(consent, (std::vector<bool>{true, true, true}));

    w.peer.stop();
    w.now += 2;
    ASSERT_TRUE(link.pass());
    // An epoch of 0 means none. Without this a reconnect would send telemetry before the peer had
    // named its epoch again.
    EXPECT_EQ(w.st.telemetry_epoch.load(), 0);
}

// The main loop's encode statistics ride with the telemetry members only
// while they belong to the current epoch and are younger than 4 s less the
// period; a value of -1 is left out.
TEST(StatusLink, TelemetryCarriesCurrentEncodeStatistics) {
    World w;
    StatusLink link(w.env.pairing, w.st, StatusLinkConfig{}, w.deps());
    w.set_answer("{\"t\":\"status\",\"telemetry_epoch\":9}");
    // Learns epoch 9 first, since without an epoch no telemetry members are sent and each case
    // would look alike.
    ASSERT_TRUE(link.pass());
    struct Case {
        const char* name;
        std::int64_t epoch;
        double age;
        std::int64_t late_bp;
        const char* members;   // "" when none are sent
    };
    // The age limit is 4 s less the 2 s period, so 2 s, and it is exclusive: 1.9 is sent and 2.0
    // is not. The fourth case is fresh enough but belongs to epoch 8.
    const Case cases[] = {
        {"current", 9, 1.0, 15, ",\"encode_cs\":420,\"late_bp\":15"},
        {"no share yet", 9, 1.9, -1, ",\"encode_cs\":420"},
        {"too old for the 2 s period", 9, 2.0, 15, ""},
        {"an earlier epoch", 8, 0.5, 15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the next message due. It has to come before encode_time is set, so that the age is
        // measured from the time of the pass.
        w.now += 2;
        {
            std::lock_guard<std::mutex> lock(w.st.status_mu);
            w.st.encode_epoch = c.epoch;
            w.st.encode_time = w.now - c.age;
            w.st.encode_cs = 420;
            w.st.late_bp = c.late_bp;
        }
        ASSERT_TRUE(link.pass());
        const std::string m = w.last();
        // The telemetry block itself must be there in every case; stale statistics drop out of it
        // without taking the epoch along.
        ASSERT_NE(m.find(",\"telemetry_epoch\":9,"), std::string::npos) << m;
        if (*c.members)
            EXPECT_NE(m.find(c.members), std::string::npos) << m;
        else
            EXPECT_EQ(m.find("encode_cs"), std::string::npos) << m;
        // late_bp needs both: statistics that are current and a share that is not negative. The
        // second case has the first but not the second.
        EXPECT_EQ(m.find("late_bp") != std::string::npos, *c.members && c.late_bp >= 0) << m;
    }
}

}  // namespace

namespace {

// The loop and the status file together: the file's lines follow what the
// stand-in answers, and go unreachable when it stops answering.
TEST(StatusLink, StatusFileFollowsTheAnswers) {
    World w;
    qvtest::TempDir dir("qv-status-link");
    {
        std::lock_guard<std::mutex> lock(w.st.status_mu);
        // Set before any text is made, because the expected lines are those of a PC that is
        // sending.
        w.st.sending = true;
    }
    StatusSources src = StatusSources::real("abcdef12");
    StatusFileWriter file(dir.path);
    // Runs the whole path for the present time: state to texts, texts to file, file back to a
    // string. The texts must be updated before the write, or the file would show the previous
    // state.
    auto line1 = [&] {
        update_status_texts(w.st, w.now);
        file.write(w.st, 0, w.now, src);
        const std::string text = qvtest::get(file.path());
        auto value = [&](const std::string& key) {
            // The 4 covers the two quotes around the key, the colon and the opening quote of the
            // value. The key must be present with a string value, which is read up to the next
            // quote.
            const std::size_t a = text.find("\"" + key + "\":\"") + key.size() + 4;
            return text.substr(a, text.find('"', a) - a);
        };
        return value("line1") + " | " + value("state2");
    };
    // No answer has come yet, so the name is unknown and the text falls back to \"Streaming PC\".
    EXPECT_EQ(line1(), "THIS PC \u2192 Sending privately, Streaming PC isn't getting it yet | unreachable");
    StatusLink link(w.env.pairing, w.st, {}, w.deps());
    w.set_answer("{\"t\":\"status\",\"feed\":\"inactive\",\"live\":\"no\",\"name\":\"Studio\"}");
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(line1(), "THIS PC \u2192 Another Gaming PC is active on Studio (switch in its panel) | notlive");
    // This answer has no name. The line still says Studio, since a missing name leaves the earlier
    // one in place.
    w.set_answer("{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"yes\",\"live_s\":5}");
    w.now += 2;
    ASSERT_TRUE(link.pass());
    EXPECT_EQ(line1(), "THIS PC \u2192 Private feed to Studio | live");
    // The stand-in goes silent: six seconds later the answers are stale.
    w.peer.stop();
    w.now += 2;
    // This pass at 104 finds the link lost, but the texts go by the age of the last answer, which
    // came at 102.
    ASSERT_TRUE(link.pass());
    // Now 107.9, so the answer is 5.9 s old and still counts. The next step makes it 6.1 s and the
    // line changes.
    w.now += 3.9;
    EXPECT_EQ(line1(), "THIS PC \u2192 Private feed to Studio | live");
    w.now += 0.2;
    EXPECT_EQ(line1(), "THIS PC \u2192 Sending privately, Studio isn't getting it yet | unreachable");
}

// After a drop during an epoch, the first answer of the same epoch makes the
// next message carry "link_drop":1, once.
TEST(StatusLink, LinkDropReportedOnceAfterReconnect) {
    World w;
    auto deps = w.deps();
    deps.tick_ms = [] { return std::uint64_t{0}; };
    StatusLink link(w.env.pairing, w.st, {}, deps);
    w.set_answer("{\"t\":\"status\",\"telemetry_epoch\":9}");
    ASSERT_TRUE(link.pass());
    // Read before the stop, because the replacement peer has to listen on the same port: the link
    // keeps the pairing it was built with.
    const int port = w.peer.port();
    w.peer.stop();
    w.now += 2;
    ASSERT_TRUE(link.pass());  // lost
    qvpeer::Peer back;
    // Records into the World's list under its lock, so that last() works for the replacement peer
    // too.
    back.set_handler("status", [&w](const std::string& req) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(w.mu);
        w.got.push_back(req);
        return std::string("{\"t\":\"status\",\"telemetry_epoch\":9}");
    });
    // The peer is started directly and not through env.serve(), so it has to be given the
    // pairing's secret here.
    back.add_pairing(w.env.secret.data());
    if (!back.start("127.0.0.1", static_cast<std::uint16_t>(port))) GTEST_SKIP() << "the port was taken meanwhile";
    std::vector<std::string> sent;
    // The same StatusLink is used throughout, since it is the one that must remember the drop.
    // Pass 0 reconnects and learns the epoch, pass 1 reports the drop, pass 2 shows that the
    // report is not repeated.
    for (int i = 0; i < 3; ++i) {
        w.now += 2;
        ASSERT_TRUE(link.pass());
        sent.push_back(w.last());
    }
    EXPECT_EQ(sent[0].find("link_drop"), std::string::npos) << sent[0];  // no epoch known after the loss
    EXPECT_NE(sent[1].find(",\"link_drop\":1"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2].find("link_drop"), std::string::npos) << sent[2];
}

}  // namespace

namespace {

// On its own thread: it reports until the stop flag, and a stop leaves the
// shared values as they were (no link-loss reset).
TEST(StatusLink, ThreadRunsUntilStopped) {
    World w;
    w.set_answer("{\"t\":\"status\",\"audio_cap\":5}");
    auto deps = w.deps();
    // The link now runs on another thread, so it needs a clock that advances by itself; w.now
    // would stand still and is not guarded by a lock.
    deps.now = [] { return qv::now_seconds(); };
    deps.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    std::thread t = start_status_link(w.env.pairing, w.st, {}, deps);
    // Polls for at most about 2 s (200 times 10 ms), so a link that does not send fails the test
    // and does not hang it.
    for (int i = 0; i < 200 && w.received() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An ASSERT here would leave the test with the thread still joinable, and destroying a
    // joinable std::thread ends the program.
    EXPECT_GE(w.received(), 1u);
    // The peer records the request before the link has read the answer, so a second wait is needed
    // until the value is published.
    for (int i = 0; i < 200 && w.st.audio_cap.load() != 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must come before the join, which would otherwise wait for a loop that has no reason to end.
    w.st.stop = true;
    t.join();
    EXPECT_EQ(w.st.audio_cap.load(), 5);
}

}  // namespace

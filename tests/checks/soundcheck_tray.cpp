/*
 * Drives a Tray through soundcheck_api with a fake snapshot, clock, player and capture callback,
 * so no real sound is needed. A begin request starts a clip, the callback marks it ready on
 * another thread, and the tests poll until that shows up in the page's JSON. The tray, the
 * callback and the tests share the clip, which the callback touches only under the tray's mutex.
 * Time moves only when a test adds to the clock, so the deadline checks are exact.
 */
#include "checks/soundcheck_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace qvsoundplay;

// Page ids are exactly 32 lowercase hex digits. Two different ones let a test play both the owner
// and an outsider.
const std::string page_a = "0123456789abcdef0123456789abcdef";
const std::string page_b = "fedcba9876543210fedcba9876543210";

// Builds the accepted form with no spaces. RequestErrors shows that even one space after the colon
// is refused.
std::string body(const std::string& page) { return "{\"page\":\"" + page + "\"}"; }

// Accepts each play call and reports playing in every state query, so a test never depends on an
// audio device.
struct NullPlayer : Player {
    bool play(std::shared_ptr<const Clip>, std::int64_t) override { return true; }
    void set_deadline(std::int64_t) override {}
    int state() override { return player_playing; }
    void stop() override {}
};

// A snapshot that begin accepts. BeginNeedsSending spoils one field of it at a time.
SoundcheckSnapshot sending() {
    SoundcheckSnapshot s;
    s.stop_count = 1;
    s.stop_gen = 1;
    s.kid = "00112233aabbccdd";
    s.valid = true;
    return s;
}

class SoundcheckTrayTest : public ::testing::Test {
protected:
    // Atomic because the tray reads the clock from its own threads while a test moves it. It is
    // declared before the tray, as are the snapshot and player, so all three outlive the tray that
    // uses them.
    std::atomic<std::int64_t> now{1000};
    SoundcheckSnapshot snap = sending();
    NullPlayer player;
    // The capture side makes the clip ready at once and holds its lease until
    // the clip is no longer current.
    Tray tray{{[this] { return snap; }, [this] { return now.load(); },
               [](Tray& t, std::uint64_t token, const std::string&, const std::string&) {
                   std::unique_lock<std::mutex> lock(t.mu);
                   // The clip may have been closed or replaced before this thread got the lock.
                   // The token check keeps an old capture from marking a newer clip ready.
                   if (t.token != token || t.clip.phase != ClipPhase::capturing) return;
                   t.clip.capture_lease = {1, 2, 1};
                   t.clip.parts = clip_parts;
                   // Deadline minus hold gives a time on the fake clock: a deadline of 3500 with a
                   // hold of 2500 gives 1000.
                   t.clip.ready(2, {1, 2, 1}, t.clip.page_deadline - page_hold_ms, t.clip.page_deadline - page_hold_ms,
                                t.facts);
                   t.cv.notify_all();
                   // Waiting releases the mutex, so requests can go on. The condition is checked
                   // again after each wakeup, so a stray one doesn't end the lease early.
                   t.cv.wait(lock, [&] {
                       return t.stopping || t.token != token ||
                              (t.clip.phase != ClipPhase::ready && t.clip.phase != ClipPhase::playing);
                   });
               },
               {}, {}, {}},
              &player};

    std::string api(std::string_view method, std::string_view op, std::string_view b, int& status) {
        return soundcheck_api(tray, method, op, b, status, [this] { return snap; });
    }
    // Readiness comes from another thread, so this polls in real time, up to 500 times 10 ms. On a
    // timeout it returns the last reply, so the caller must still check the text.
    std::string wait_state(const std::string& page, std::string_view want) {
        std::string got;
        for (int i = 0; i < 500; ++i) {
            got = tray.soundcheck_json(page);
            if (got.find(want) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    }
};

TEST_F(SoundcheckTrayTest, RequestErrors) {
    struct Case {
        std::string method, op, body;
        int status;
        const char* reply;
    };
    // The bad ids have 31 digits, 33 digits, capitals, or a space in place of a digit. The row
    // with 31 digits and a trailing space is as long as a good body, so a length check alone would
    // let it through.
    const Case cases[] = {
        {"GET", "status", body(page_a), 405, "{\"code\":\"method\"}"},
        {"POST", "status", body(page_a.substr(1)), 400, "{\"code\":\"bad_field\"}"},
        {"POST", "status", body(page_a + "0"), 400, "{\"code\":\"bad_field\"}"},
        {"POST", "status", body("0123456789ABCDEF0123456789abcdef"), 400, "{\"code\":\"bad_field\"}"},
        {"POST", "status", body("0123456789abcdef 123456789abcdef"), 400, "{\"code\":\"bad_field\"}"},
        {"POST", "status", body("0123456789abcdef0123456789abcde") + " ", 400, "{\"code\":\"bad_field\"}"},
        {"POST", "status", "{\"page\": \"" + page_a + "\"}", 400, "{\"code\":\"bad_field\"}"},
        {"POST", "nope", body(page_a), 404, "{\"code\":\"bad_field\"}"},
        {"POST", "close", body(page_a), 200, "{\"ok\":true}"},
        {"POST", "status", body(page_b), 200, "{\"state\":\"empty\"}"},
    };
    // The rows share one tray and run in order, so page_a is already closed when page_b asks for
    // its status.
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_EQ(api(c.method, c.op, c.body, status), c.reply) << c.method << " " << c.op << " " << c.body;
        EXPECT_EQ(status, c.status) << c.body;
    }
}

TEST_F(SoundcheckTrayTest, BeginNeedsSending) {
    int status = 0;
    snap.idle = true;
    EXPECT_EQ(api("POST", "begin", body(page_a), status), "{\"state\":\"empty\"}");
    EXPECT_EQ(status, 409);
    // Starts again from a good snapshot, so the next refusal can come only from the one field
    // changed after it.
    snap = sending();
    snap.sender_gone = true;
    EXPECT_EQ(api("POST", "begin", body(page_a), status), "{\"state\":\"empty\"}");
    EXPECT_EQ(status, 409);
    snap = sending();
    snap.kid.clear();
    api("POST", "begin", body(page_a), status);
    EXPECT_EQ(status, 409);
}

// While page_a holds the clip, page_b gets busy for status, begin and play alike. The owner is
// refused play too, as long as its own status says play is false.
TEST_F(SoundcheckTrayTest, OnePageOwnsTheClip) {
    int status = 0;
    api("POST", "begin", body(page_a), status);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(wait_state(page_a, "ready"), "{\"state\":\"ready\",\"track\":2,\"play\":false,\"stop\":true,\"play_failed\":false}");
    EXPECT_EQ(api("POST", "status", body(page_b), status), "{\"state\":\"busy\"}");
    EXPECT_EQ(api("POST", "begin", body(page_b), status), "{\"state\":\"busy\"}");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(api("POST", "play", body(page_b), status), "{\"state\":\"busy\"}");
    EXPECT_EQ(status, 409);
    // Not stopped yet: no play.
    api("POST", "play", body(page_a), status);
    EXPECT_EQ(status, 409);
}

TEST_F(SoundcheckTrayTest, ClosedPagesStayRefused) {
    int status = 0;
    api("POST", "close", body(page_a), status);
    api("POST", "begin", body(page_a), status);
    EXPECT_EQ(status, 409);
    // One millisecond before the closed time runs out, the page must still be refused.
    now += closed_page_ms - 1;
    api("POST", "begin", body(page_a), status);
    EXPECT_EQ(status, 409);
    // 32 later closes push the first one out.
    for (int i = 0; i < 32; ++i) {
        char id[33];
        // Pads to 32 hex digits, so i = 0 gives 31 zeros and a 1. The 33rd byte holds the
        // terminator.
        std::snprintf(id, sizeof id, "%032x", i + 1);
        tray.close_page(id);
    }
    api("POST", "begin", body(page_a), status);
    // The clock hasn't moved since the last refusal, so only the number of later closes can
    // explain this success.
    EXPECT_EQ(status, 200);
}

TEST_F(SoundcheckTrayTest, PageThatStopsAskingEndsTheClip) {
    int status = 0;
    api("POST", "begin", body(page_a), status);
    ASSERT_NE(wait_state(page_a, "ready").find("ready"), std::string::npos);
    now += page_hold_ms;  // no status for 2500 ms
    // Polls as page_b so that the owner stays silent. The outsider then sees empty, while the
    // owner is told that its clip ended.
    EXPECT_NE(wait_state(page_b, "empty").find("empty"), std::string::npos);
    EXPECT_NE(tray.soundcheck_json(page_a).find("\"state\":\"ended\""), std::string::npos);
}

TEST_F(SoundcheckTrayTest, ShutdownWithoutAClipReturnsAtOnce) {
    int status = 0;
    api("POST", "begin", body(page_a), status);
    ASSERT_NE(wait_state(page_a, "ready").find("ready"), std::string::npos);
    api("POST", "close", body(page_a), status);  // both workers now wait with no clip
    tray.shutdown();
    // A repeated shutdown must return as well. A hang here is the failure, so there is nothing to
    // compare.
    tray.shutdown();
    // Uses page_b because page_a was closed and would be refused anyway.
    api("POST", "begin", body(page_b), status);
    EXPECT_EQ(status, 409);
}

TEST_F(SoundcheckTrayTest, CancelEndsAnActiveClip) {
    int status = 0;
    api("POST", "begin", body(page_a), status);
    ASSERT_NE(wait_state(page_a, "ready").find("ready"), std::string::npos);
    tray.cancel();
    EXPECT_NE(tray.soundcheck_json(page_a).find("\"state\":\"ended\""), std::string::npos);
    // A new clip may start over the ended one.
    api("POST", "begin", body(page_a), status);
    // Cancel, unlike close, doesn't put the page on the refused list, so the same id can begin
    // again.
    EXPECT_EQ(status, 200);
}

}  // namespace

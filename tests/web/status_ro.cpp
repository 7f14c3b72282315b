// The read-only status: its exact text, the age rule and the word tables.
#include <gtest/gtest.h>

#include "web/status_ro.h"
#include "web/ui_api.h"

namespace {

// Mode 2 reads as "window" in the JSON, and track roles 0 and 2 read as "game" and "mic". Only the
// state and the capture time vary, so a case differs from another in nothing but what the age rule
// looks at.
qvweb::StatusRoRead window_capture(int state, std::uint64_t taken) {
    qvweb::StatusRoRead s;
    s.state = state;
    s.capture_mode = 2;
    s.tracks = {{0, 0, 48000, 2}, {1, 2, 48000, 1}};
    s.taken_ms = taken;
    return s;
}

TEST(StatusRo, ExampleByteForByte) {
    // The state goes in directly, without status_ro_state, so the capture time of 1000 plays no
    // part here. The whole text is compared, which also fixes key order and the absence of spaces.
    EXPECT_EQ(qvweb::status_ro_json(3, window_capture(3, 1000)),
              "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"sending\":\"sending\","
              "\"capture_mode\":\"window\",\"audio_manifest\":[{\"track_index\":0,\"role\":\"game\","
              "\"sample_rate\":48000,\"channels\":2},{\"track_index\":1,\"role\":\"mic\",\"sample_rate\":48000,"
              "\"channels\":1}]}");
}

TEST(StatusRo, AgeStatesAndWords) {
    // An unknown state also hides the capture mode and the tracks, although the snapshot in each
    // case below carries both.
    const std::string unknown =
        "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"sending\":\"unknown\","
        "\"capture_mode\":\"unknown\",\"audio_manifest\":[]}";
    struct Case {
        int state;
        std::uint64_t taken, now;
        std::string sending;
        bool shows_capture;
    };
    // The age limit is inclusive: 12000 - 10000 = 2000 ms still counts, 2001 does not. A capture
    // time of 0 is unknown even at an age of 1000, and so is one later than now (10000 against
    // 9000), where an unsigned subtraction would wrap. State 7 has no word. Idle and connecting
    // keep their word but do not show the window mode.
    const Case cases[] = {
        {3, 10000, 12000, "sending", true},   {3, 10000, 12001, "unknown", false},
        {3, 0, 1000, "unknown", false},       {1, 10000, 10000, "idle", false},
        {2, 10000, 10500, "connecting", false}, {3, 10000, 9000, "unknown", false},
        {7, 10000, 10000, "unknown", false},
    };
    for (const Case& c : cases) {
        const qvweb::StatusRoRead snap = window_capture(c.state, c.taken);
        const int state = qvweb::status_ro_state(snap, c.now);
        const std::string text = qvweb::status_ro_json(state, snap);
        EXPECT_NE(text.find("\"sending\":\"" + c.sending + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find("\"window\"") != std::string::npos, c.shows_capture) << text;
        if (c.sending == "unknown") {
            EXPECT_EQ(text, unknown);
        }
    }
    qvweb::StatusRoRead all;
    all.capture_mode = 5;
    // Ten tracks cycle through roles 0 to 5, so the first eight already hold each role, and
    // indexes 8 and 9 must be cut off.
    for (int r = 0; r < 10; ++r) all.tracks.push_back({r, r % 6, 44100, 2});
    const std::string text = qvweb::status_ro_json(3, all);
    EXPECT_NE(text.find("\"capture_mode\":\"synthetic\""), std::string::npos);
    EXPECT_NE(text.find("\"role\":\"alerts\""), std::string::npos);
    EXPECT_EQ(text.find("\"track_index\":8"), std::string::npos);  // at most 8 tracks
}

TEST(StatusRo, RouteUsesTheSnapshotSlotAndClock) {
    qvweb::ApiSlots& s = qvweb::api_slots();
    // The slots are shared by the whole process, so they are emptied before and after. The clock
    // lambda below refers to a local variable and must not stay installed once the test returns.
    s = qvweb::ApiSlots();
    s.status_ro = [] { return window_capture(3, 5000); };
    std::uint64_t now = 7000;
    s.now_ms = [&now] { return now; };
    std::int32_t status = 200;
    EXPECT_NE(qvweb::ui_api("GET", "/api/status-ro", "", status).find("\"sending\":\"sending\""), std::string::npos);
    // The snapshot was taken at 5000: 7000 is exactly 2000 ms later and still sending, one more
    // millisecond makes it unknown.
    now = 7001;
    EXPECT_NE(qvweb::ui_api("GET", "/api/status-ro", "", status).find("\"sending\":\"unknown\""), std::string::npos);
    EXPECT_EQ(status, 200);
    s = qvweb::ApiSlots();
}

}  // namespace

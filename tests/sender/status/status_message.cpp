// The status message and the readers of the Streaming PC's answer.
#include <gtest/gtest.h>

#include <vector>

#include "sender/status/status_message.h"

namespace {

using namespace qvsend;

// Fixes the three kinds of result of json_small_int: the value from 0 to 1000000, -1 when the key
// is not found, and -2 when it is found but its value is unusable. Callers can thus tell a member
// that was not sent from a bad one.
TEST(StatusMessage, SmallIntTable) {
    struct Row {
        std::string text;
        std::int64_t want;
    };
    // The upper limit is inclusive: 1000000 passes and 1000001 gives -2. A minus is accepted for
    // -0 alone, and a number may end with the text, as in the row for 7. The key must directly
    // follow a brace or comma, so a space before it makes it count as absent.
    const std::vector<Row> rows = {
        {"{\"card_layout\":1}", 1},        {"{\"a\":2,\"card_layout\":0,\"b\":1}", 0},
        {"{\"card_layout\":1000000}", 1000000}, {"{\"card_layout\":1000001}", -2},
        {"{\"card_layout\":-1}", -2},      {"{\"card_layout\":-0}", 0},
        {"{\"card_layout\":1x}", -2},      {"{\"card_layout\":}", -2},
        {"{\"card_layout\":99999999999999999999}", -2}, {"{\"card_layout\":7", 7},
        {"{\"x\":\"\\\"card_layout\\\":1\"}", -1},  // not after '{' or ','
        {"{ \"card_layout\":1}", -1},      {"{}", -1},
    };
    for (const Row& r : rows) EXPECT_EQ(json_small_int(r.text, "card_layout"), r.want) << r.text;
}

// Covers a sync request from reading to reply. An id of 0 stands for no usable request, and both
// readers look inside the card_sync object, so members of the same name after its closing brace do
// not count.
TEST(StatusMessage, SyncRequests) {
    EXPECT_EQ(card_sync_request_id("{\"card_sync\":{\"id\":42,\"self\":1}}"), 42);
    EXPECT_TRUE(card_sync_is_self("{\"card_sync\":{\"id\":42,\"self\": 1}}"));
    // The whole number has to be 1; matching its first digit would take 12 for a self request.
    EXPECT_FALSE(card_sync_is_self("{\"card_sync\":{\"id\":42,\"self\":12}}"));
    EXPECT_FALSE(card_sync_is_self("{\"card_sync\":{\"id\":42},\"self\":1}"));  // outside the object
    EXPECT_EQ(card_sync_request_id("{\"card_sync\":{\"id\":-4}}"), 0);
    EXPECT_EQ(card_sync_request_id("{\"card_sync\":{\"x\":1},\"id\":5}"), 0);
    EXPECT_EQ(card_sync_request_id("{\"card_sync\":{\"id\":5"), 0);  // no closing brace

    struct Row {
        bool card, self, stim, refusal;
        int probe;
        bool busy;
        int code;
        std::string reason;
    };
    // Code 1 starts the sync, 2 refuses with a reason and 0 does nothing. Without card and self
    // the result is 0 whatever else is set. A self request in card mode is refused as cardmode;
    // outside it a probe of -1, a missing stim and a busy sender each give their own refusal. The
    // second row starts although busy is set, so busy does not hold back a card request.
    const std::vector<Row> rows = {
        {true, false, false, true, 0, false, 2, "anticheat"}, {true, false, false, false, 1, true, 1, ""},
        {true, true, true, false, 0, false, 2, "cardmode"},   {false, false, true, true, 1, true, 0, ""},
        {false, true, true, false, -1, false, 2, "anticheat"}, {false, true, false, false, 0, false, 2, "window"},
        {false, true, true, false, 0, true, 2, "busy"},        {false, true, true, false, 0, false, 1, ""},
    };
    for (const Row& r : rows) {
        const SyncDecision d = sync_request_decision(r.card, r.self, r.stim, r.refusal, r.probe, r.busy);
        EXPECT_EQ(d.code, r.code);
        EXPECT_EQ(d.reason, r.reason);
    }
    // Code 1 becomes ok 1 without a code member; code 2 becomes ok 0 with the reason as its code.
    EXPECT_EQ(card_sync_ack(7, {1, ""}), "{\"t\":\"card.sync.ack\",\"id\":7,\"ok\":1}");
    EXPECT_EQ(card_sync_ack(7, {2, "busy"}), "{\"t\":\"card.sync.ack\",\"id\":7,\"ok\":0,\"code\":\"busy\"}");
}

// Shows that the platform list is rebuilt and not passed through: each entry comes out with name,
// live and err in that order, and members that were missing become 0.
TEST(StatusMessage, Plats) {
    std::string eight = "{\"plats\":[";
    // Builds p0 to p7, with a comma before each entry but the first. Six are kept, so p6 and p7
    // are missing from the expected text.
    for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + "{\"name\":\"p" + std::to_string(i) + "\",\"live\":1}";
    eight += "]}";
    EXPECT_EQ(normalise_plats(eight),
              "[{\"name\":\"p0\",\"live\":1,\"err\":0},{\"name\":\"p1\",\"live\":1,\"err\":0},{\"name\":\"p2\",\"live\":1,"
              "\"err\":0},{\"name\":\"p3\",\"live\":1,\"err\":0},{\"name\":\"p4\",\"live\":1,\"err\":0},{\"name\":\"p5\","
              "\"live\":1,\"err\":0}]");
    // The entry without a name is dropped. In the other one live is 2, which is not 1 and so
    // becomes 0, and the quote in the name is escaped again on the way out.
    EXPECT_EQ(normalise_plats("{\"plats\":[{\"live\":1},{\"name\":\"Twi\\\"tch\",\"err\":1,\"live\":2}]}"),
              "[{\"name\":\"Twi\\\"tch\",\"live\":0,\"err\":1}]");
    EXPECT_EQ(normalise_plats("{\"x\":1}"), "[]");
    EXPECT_EQ(normalise_plats("{\"plats\":[]}"), "[]");
    // The accented letter takes two bytes in UTF-8, here bytes 48 and 49. It is dropped whole, so
    // the cut does not leave half a character at the end.
    const std::string long_name = "{\"plats\":[{\"name\":\"" + std::string(47, 'a') + "\u00e9\"}]}";
    EXPECT_EQ(normalise_plats(long_name), "[{\"name\":\"" + std::string(47, 'a') + "\",\"live\":0,\"err\":0}]");
}

// Checks the range-limited number reader and two users of it by example: the level fragment for
// the status file and the cue number.
TEST(StatusMessage, NumbersLevelsAndCue) {
    // true and false are read as 1 and 0, so a flag may arrive in either form. A quoted number,
    // nan and a value outside the given range yield nothing.
    EXPECT_EQ(json_number_member("{\"a\": true}", "a", 0, 1), 1.0);
    EXPECT_EQ(json_number_member("{\"a\":false}", "a", 0, 1), 0.0);
    EXPECT_FALSE(json_number_member("{\"a\":nan}", "a", -1e9, 1e9));
    EXPECT_FALSE(json_number_member("{\"a\":\"1\"}", "a", 0, 9));
    EXPECT_FALSE(json_number_member("{\"a\":21}", "a", 0, 20));
    EXPECT_FALSE(json_number_member("{}", std::string(41, 'a'), 0, 1));
    // game_db is renamed to rx_db and levels are written with one decimal, so -20.04 becomes
    // -20.0. low_disk is left out because 2 is not a flag value.
    EXPECT_EQ(rx_levels_fragment("{\"feed\":\"receiving\",\"game_db\":-20.04,\"rx_mic_db\":-30,\"sp_run\":1,\"low_disk\":2}"),
              ",\"rx_db\":-20.0,\"rx_mic_db\":-30.0,\"sp_run\":1");
    // While the feed is inactive its level is withheld, even though the number itself is valid.
    EXPECT_EQ(rx_levels_fragment("{\"feed\":\"inactive\",\"game_db\":-20}"), "");
    // The Streaming PC's check support, 0 (too old) included.
    EXPECT_EQ(rx_levels_fragment("{\"rx_checks\":0}"), ",\"rx_checks\":0");
    EXPECT_EQ(rx_levels_fragment("{\"rx_checks\":1}"), ",\"rx_checks\":1");
    EXPECT_EQ(rx_levels_fragment("{\"rx_checks\":-1}"), "");
    // The largest value that fits 32 unsigned bits is still a cue. Fractions and 0 are not, and 0
    // is also what st.cue holds when there is none.
    EXPECT_EQ(cue_number("{\"cue\":4294967295}"), 4294967295u);
    EXPECT_FALSE(cue_number("{\"cue\":1.5}"));
    EXPECT_FALSE(cue_number("{\"cue\":0}"));
}

// Pins the exact text, and with it the member order, for a plain sender and for one in card mode
// with nearly every optional member set.
TEST(StatusMessage, MessageShapes) {
    StatusMessageInput in;
    in.apps = "Chat|Mu\"sic";
    in.session_version = 4;
    in.srt_ms = 180;
    in.selfstim = true;
    in.inst = "abcdef12";
    EXPECT_EQ(build_status_message(in),
              "{\"t\":\"status\",\"apps\":\"Chat|Mu\\\"sic\",\"brb_v\":1,\"srt_ms\":180,\"selfstim\":1,\"ko\":0,"
              "\"sinst\":\"abcdef12\"}");
    // In card mode the message carries card, card_layout and cast, and the srt_ms and selfstim
    // members of the first message are gone.
    StatusMessageInput c;
    c.session_version = 3;
    c.card = true;
    c.cast_id = 1700000000000;
    c.exclusion_state = 2;
    c.cue_tag = true;
    c.stop_requested = true;
    // Fragments bring their own leading comma, as the telemetry block does, so they can be
    // appended as they are and an empty one adds nothing.
    c.stats_fragment = ",\"dc_play_min\":1";
    c.want_test = 13400000000000;
    TelemetryInput t;
    t.epoch = 77;
    t.card = true;
    t.rtt_cs = 150;
    t.link_drop = true;
    t.sender_crash = 133000000000000000ULL;
    t.encode_current = true;
    t.encode_cs = 420;
    // -1 means no share is known, so encode_cs appears in the expected text without a late_bp
    // after it.
    t.late_bp = -1;
    c.telemetry = telemetry_block(t);
    c.link_v4_enabled = true;
    EXPECT_EQ(build_status_message(c),
              "{\"t\":\"status\",\"apps\":\"\",\"brb_v\":1,\"card\":1,\"card_layout\":1,\"cast\":1700000000000,\"ko\":1,"
              "\"cue_tag\":1,\"sstop\":1,\"dc_play_min\":1,\"want_test\":13400000000000,\"telemetry_epoch\":77,"
              "\"capture_card\":1,\"rtt_cs\":150,\"link_drop\":1,\"sender_crash\":133000000000000000,\"encode_cs\":420,"
              "\"v4c\":1}");
    c.session_version = 2;  // unsealed: no Be-right-back version, telemetry or upgrade offer
    EXPECT_EQ(build_status_message(c).find("brb_v"), std::string::npos);
    EXPECT_EQ(build_status_message(c).find("telemetry"), std::string::npos);
    EXPECT_EQ(build_status_message(c).find("v4c"), std::string::npos);
    // A default input has no epoch, and without an epoch the block is empty.
    EXPECT_EQ(telemetry_block({}), "");
}

// Publishes several answers into one state, so each step also checks what the earlier ones left
// behind. Some values live under status_mu and others are atomics; each lock is confined to a
// block so that it is not held during the next publish_answer call.
TEST(StatusMessage, PublishAnswer) {
    SenderState st;
    // The two 50.0 values are times, against which the reply time and the window are checked. The
    // true after the -1 turns cue tags on, and the 9 is the test id that is stored with test_why.
    AnswerContext ctx{true, 50.0, 50.0, -1, true, 9};
    publish_answer(st,
                   "{\"feed\":\"receiving\",\"live\":\"no\",\"name\":\"Studio\",\"extras\":40,\"extras_live\":30,"
                   "\"audio_cap\":64,\"card_layout\":1,\"card_audio\":1,\"brb\":{\"on\": true, \"t\":\"x\"},"
                   "\"cue\":12,\"test_why\":\"tone\",\"fps\":59,\"plats\":[{\"name\":\"yt\"}]}",
                   ctx);
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx_name, "Studio");
        // Counts are limited to 16, so 40 and 30 both end up there. In the second answer -3 is
        // raised to 0.
        EXPECT_EQ(st.rx.extras, 16);
        EXPECT_EQ(st.rx.extras_live, 16);
        EXPECT_TRUE(st.rx.card_layout);
        // Stored without the spaces of the answer, so the same content gives the same text however
        // the peer lays it out.
        EXPECT_EQ(st.rx.brb, "{\"on\":true,\"t\":\"x\"}");
        // The cue arrived at 50.0 and opens a window of 3 s, hence 53.0.
        EXPECT_EQ(st.rx.fast_until, 53.0);
        EXPECT_EQ(st.rx.test_why, "tone");
        EXPECT_EQ(st.rx.test_why_id, 9);
        EXPECT_EQ(st.rx.fps, 59.0);
        EXPECT_EQ(st.rx.last_reply_time, 50.0);
        EXPECT_EQ(st.rx.plats, "[{\"name\":\"yt\",\"live\":0,\"err\":0}]");
    }
    // 64 is out of range and is stored as -1. That differs from the -2 that a link reset leaves.
    EXPECT_EQ(st.audio_cap.load(), -1);
    EXPECT_EQ(st.card_audio.load(), 1);
    EXPECT_EQ(st.cue.load(), 12u);

    // Not live without a cue keeps the window; live clears it. Inactive drops
    // the layout request; an empty name keeps the old one.
    publish_answer(st, "{\"feed\":\"inactive\",\"live\":\"no\",\"name\":\"\",\"audio_cap\":0,\"card_layout\":1,"
                       "\"extras_live\":-3}",
                   {false, 51.0, 51.0, -1, true, 0});
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx_name, "Studio");
        EXPECT_FALSE(st.rx.card_layout);
        EXPECT_EQ(st.rx.extras_live, 0);
        EXPECT_EQ(st.rx.fast_until, 53.0);
        // Unlike the name, brb is not kept: an answer without it clears it.
        EXPECT_EQ(st.rx.brb, "");
    }
    EXPECT_EQ(st.audio_cap.load(), 0);
    EXPECT_EQ(st.cue.load(), 12u);
    // live wins over the cue in the same answer: 5 is not stored, and the earlier cue 12 and its
    // window are cleared.
    publish_answer(st, "{\"live\":\"yes\",\"cue\":5}", {true, 52.0, 52.0, -1, true, 0});
    EXPECT_EQ(st.cue.load(), 0u);
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx.fast_until, 0.0);
    }
    // Without cue tags a cue is ignored.
    publish_answer(st, "{\"live\":\"no\",\"cue\":5}", {true, 53.0, 53.0, -1, false, 0});
    EXPECT_EQ(st.cue.load(), 0u);

    // Set to a nonzero value first, since the epoch would otherwise already be 0 and the reset
    // would prove nothing.
    st.telemetry_epoch = 5;
    status_link_reset(st);
    EXPECT_EQ(st.telemetry_epoch.load(), 0);
    EXPECT_EQ(st.card_audio.load(), -1);
    EXPECT_EQ(st.audio_cap.load(), -2);
}

// Texts from the peer must be valid UTF-8 before they reach the state. An overlong text is
// shortened at a character boundary, and bytes that form no character are replaced.
TEST(StatusMessage, PeerTextsAreWholeValidUtf8) {
    struct Row {
        const char* what;
        std::string value;
        std::string name, service;   // what is kept
    };
    const std::string a510(510, 'a');
    // In the first row 510 letters plus a two-byte character make 512 bytes. A cut at 511 would
    // split the character, so 510 remain. EF BF BD is U+FFFD, the replacement character. The
    // literals are split before \"cd\" because the hex escape would otherwise take in the c and d
    // as further digits.
    const std::vector<Row> rows = {
        {"a character across the 511-byte cut", a510 + "\u00e9", a510, a510},
        {"a stray byte", "ab\xff" "cd", "ab\xEF\xBF\xBD" "cd", "ab\xEF\xBF\xBD" "cd"},
        {"a cut-off sequence at the end", "ab\xE2\x86", "ab\xEF\xBF\xBD", "ab\xEF\xBF\xBD"},
    };
    for (const Row& r : rows) {
        // A fresh state for each row, so a text kept from the row before cannot pass for the
        // expected one.
        SenderState st;
        publish_answer(st, "{\"live\":\"maybe\",\"name\":\"" + r.value + "\",\"service\":\"" + r.value +
                               "\",\"live_why\":\"" + r.value + "\"}",
                       {false, 50.0, 50.0, -1, true, 0});
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx_name, r.name) << r.what;
        EXPECT_EQ(st.rx.service, r.service) << r.what;
        EXPECT_EQ(st.rx.live_why, r.service) << r.what;
    }
}

}  // namespace

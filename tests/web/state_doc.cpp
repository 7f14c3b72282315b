// The state document: member order, conditional members, the texts it
// computes itself, and that it is valid JSON whatever the blocks and the
// status file hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "web/lan_address.h"
#include "web/state_doc.h"

namespace {

using qvweb::StateSlots;
using qvweb::TrayControl;

// The order here is the contract: expect_order walks this list once from front to back, so a new
// member of the document must be added at its own place. Conditional members such as stop_durable
// are listed too, since a name that a document lacks is simply passed over.
const std::vector<std::string> all_members = {
    "cloud_link_available", "cloud_selected", "paired", "live_pc", "host", "link_net", "me", "running",
    "sender_alive", "sender_state", "stop_gen", "tray_run", "spawn_epoch", "spawn", "stop_acks", "resume_disarm",
    "resume_rearm", "stop_durable", "stop_gen_saved", "channels_ok", "cam_a", "cam_b", "camera_send",
    "legacy_window_tools", "mic_mix", "start_error", "sound_paused", "telemetry_notice", "stale", "monitors",
    "primary_monitor", "previous_crash", "autostart", "autostart_available", "sound", "inputs", "prefs",
    "sender_error", "update", "roles_missing", "exclude", "tone_a", "musiccheck", "streamtest", "card_a", "status"};

// Uses EXPECT_TRUE because a gtest ASSERT can only be used in a function that returns void. After
// a failure the value is still returned and the caller's checks go on.
qv::JsonValue parse(const std::string& doc) {
    qv::JsonValue v = qv::json_parse_or_null(doc);
    EXPECT_TRUE(v.is_object()) << doc;
    return v;
}

// The members present are in the document's fixed order.
// Block members other than the test's own may appear when allow_extra.
void expect_order(const qv::JsonValue& v, bool allow_extra = false) {
    // This index never moves back. With the keys host, paired the first stops it at 4; paired sits
    // at 2, so the search runs off the end and the check below fails.
    std::size_t at = 0;
    for (const std::string& key : v.keys) {
        // Without allow_extra an unknown name is not skipped here: it runs to the end of the list
        // and fails like a misplaced one.
        if (allow_extra && std::find(all_members.begin(), all_members.end(), key) == all_members.end()) continue;
        while (at < all_members.size() && all_members[at] != key) ++at;
        // Ends only this helper, not the test that called it.
        ASSERT_LT(at, all_members.size()) << "out of order or unknown: " << key;
    }
}

// The camera, tone and card slots return whole members, each with its leading comma, while
// roles_missing returns a bare value. The tray state is captured by value, so later changes to the
// caller's copy don't reach the document.
StateSlots full_slots(TrayControl t) {
    StateSlots s;
    s.tray_control = [t] { return t; };
    s.camera_members = [](const qvlink::Pairing&, bool) { return std::string(",\"cam_a\":1,\"cam_b\":\"x\""); };
    s.test_tone = [](const qvweb::StateContext&) { return std::string(",\"tone_a\":0"); };
    s.streamtest_card = [](const qvweb::StateContext&) { return std::string(",\"card_a\":{}"); };
    s.roles_missing = [](const qvweb::StateContext&) { return std::string("[\"mic\"]"); };
    s.tray_notice = [] { return std::string(); };
    return s;
}

// With no slot filled in, the document must still carry its fixed members with neutral values, and
// leave the conditional ones out altogether rather than set them to null.
TEST(StateDocument, EmptySlotsGiveTheValidEmptyDocument) {
    const std::string doc = qvweb::state_document(StateSlots());
    const qv::JsonValue v = parse(doc);
    expect_order(v);
    EXPECT_EQ(v.get("paired").text, "0");
    EXPECT_EQ(v.get("live_pc").str(), "");
    EXPECT_EQ(v.get("link_net").str(), "");
    EXPECT_EQ(v.get("sender_state").str(), "gone");
    EXPECT_TRUE(v.get("status").is_null());
    EXPECT_EQ(v.get("stale").text, "1");
    EXPECT_EQ(v.get("running").text, "0");
    // This member is a bare true or false, unlike running and stale, which are written as 0 and 1.
    EXPECT_EQ(v.get("previous_crash").text, "false");
    EXPECT_TRUE(v.get("previous_crash").is_literal());
    EXPECT_EQ(doc.find("\"stop_acks\":[]"), doc.find("\"stop_acks\""));
    for (const char* optional : {"resume_disarm", "resume_rearm", "stop_durable", "stop_gen_saved", "start_error",
                                 "sound_paused"})
        EXPECT_FALSE(v.has(optional)) << optional;
    // The status comes last, directly before the closing brace; the test with broken blocks relies
    // on this to compare its bytes.
    EXPECT_TRUE(doc.ends_with(",\"status\":null}"));
}

// Runs 3 liveness values against all 64 combinations of six flag bits, 192 documents in all. Bits
// 2, 4 and 8 each drive two inputs, so an expectation below may name a flag in place of the field
// it also sets.
TEST(StateDocument, GridOfTrayStates) {
    const std::string status = "{\"sending\":1,\"x\":\"y\",\"_lease\":12}";
    const struct {
        qv::Liveness liveness;
        const char* state;
    } states[] = {{qv::Liveness::alive, "alive"}, {qv::Liveness::unknown, "unknown"}, {qv::Liveness::gone, "gone"}};
    int cases = 0;
    for (const auto& [liveness, state] : states)
        for (int flags = 0; flags < 64; ++flags) {
            // For example, flags = 12 with a sender that is gone sets stop_pending,
            // exit_no_encoder and gen_failed and gives a notice. The document then has
            // stop_durable, stop_gen_saved, start_error and a sender_error, while status is null
            // and running is 0.
            TrayControl t;
            t.liveness = liveness;
            t.status_text = (flags & 1) ? std::optional<std::string>(status) : std::nullopt;
            t.status_fresh = flags & 2;
            t.stop_pending = flags & 4;
            t.gen_failed = flags & 8;
            t.resume_disarm_failed = flags & 16;
            t.resume_rearm_spawn = (flags & 32) ? 4 : 0;
            t.sound_paused = flags & 2;
            t.exit_no_encoder = flags & 4;
            StateSlots s = full_slots(t);
            s.tray_notice = [flags] { return (flags & 8) ? std::string("Could not\nstart \"x\"") : std::string(); };
            const std::string doc = qvweb::state_document(s);
            const qv::JsonValue v = parse(doc);
            expect_order(v);
            // Liveness plays no part: a fresh status text counts as running even when the sender
            // is gone. The missing roles are shown only while running.
            const bool running = (flags & 1) && (flags & 2);
            EXPECT_EQ(v.get("running").text, running ? "1" : "0");
            EXPECT_EQ(v.get("stale").text, running ? "0" : "1");
            EXPECT_EQ(v.get("roles_missing").dump(), running ? "[\"mic\"]" : "[]");
            // An old status text is still passed on; only stale tells the reader not to take it as
            // current.
            EXPECT_EQ(v.get("status").dump(), (flags & 1) ? status : "null");
            EXPECT_EQ(v.has("stop_durable"), t.stop_pending);
            // A failed generation alone adds nothing: it is reported only together with a pending
            // stop.
            EXPECT_EQ(v.has("stop_gen_saved"), t.stop_pending && t.gen_failed);
            EXPECT_EQ(v.has("resume_disarm"), t.resume_disarm_failed);
            EXPECT_EQ(v.has("resume_rearm"), t.resume_rearm_spawn != 0);
            EXPECT_EQ(v.has("sound_paused"), t.sound_paused);
            // The notice's line break is dropped, not turned into a space, while its quotes
            // survive by being escaped.
            EXPECT_EQ(v.get("start_error").str(), (flags & 8) ? "Could notstart \"x\"" : "");
            const bool gone = liveness == qv::Liveness::gone;
            // An unknown sender counts as alive here; only sender_state tells the two apart.
            EXPECT_EQ(v.get("sender_alive").text, gone ? "0" : "1");
            EXPECT_EQ(v.get("sender_state").str(), state);
            EXPECT_EQ(v.get("sender_error").str().empty(), !gone || !t.exit_no_encoder);
            ++cases;
        }
    EXPECT_EQ(cases, 192);
}

// All four exit reasons start out set, and each step clears the one just shown so that the next in
// rank appears: missing parts, encoder, window capture, lease.
TEST(StateDocument, SenderErrorPrecedence) {
    TrayControl t;
    t.exit_no_encoder = t.exit_missing_parts = t.exit_no_lease = t.exit_no_window_capture = true;
    EXPECT_EQ(qvweb::sender_error_text(t), "Missing video parts \xE2\x80\x94 reinstall Quorvane");
    t.exit_missing_parts = false;
    EXPECT_EQ(qvweb::sender_error_text(t),
              "This PC's graphics card can't encode video (NVIDIA or AMD needed). Update the graphics driver; on a "
              "laptop, plug in and use the fast graphics");
    t.exit_no_encoder = false;
    EXPECT_EQ(qvweb::sender_error_text(t), "Quorvane needs Windows 10 version 1903 or newer");
    t.exit_no_window_capture = false;
    EXPECT_EQ(qvweb::sender_error_text(t),
              "Quorvane could not start sending: another Quorvane Sender is still running, or its lock file in your "
              "Quorvane folder can't be opened. Restart this PC if it stays.");
    // The lease reason is still set, yet no text is given: an exit reason counts only once the
    // sender is known to be gone.
    t.liveness = qv::Liveness::unknown;
    EXPECT_EQ(qvweb::sender_error_text(t), "");
}

TEST(StateDocument, StopAcksSkipPendingOldestFirst) {
    TrayControl t;
    // The fields are op, gen, target and state. State 1 is written as done and 2 as sup; p2 has
    // state 0, still pending, and is left out.
    t.stop_acks = {{"p1", 3, 2, 1}, {"p2", 4, 2, 0}, {"p3", 5, 3, 2}};
    StateSlots s;
    s.tray_control = [t] { return t; };
    const qv::JsonValue v = parse(qvweb::state_document(s));
    EXPECT_EQ(v.get("stop_acks").dump(),
              "[{\"op\":\"p1\",\"gen\":3,\"target\":2,\"state\":\"done\"},"
              "{\"op\":\"p3\",\"gen\":5,\"target\":3,\"state\":\"sup\"}]");
}

TEST(StateDocument, PairingAndLinkNet) {
    struct Case {
        std::string host;
        bool paired;
        std::string net;
    };
    const Case cases[] = {
        {"192.168.1.20", true, "lan"},   {"172.16.0.9", true, "lan"},    {"010.0.0.1", true, "lan"},
        {"100.100.5.6", true, "tailscale"}, {"100.128.0.1", true, ""},  {"8.8.8.8", true, ""},
        {"192.168.1.20x", true, ""},     {"1.2.3.4.5", true, ""},        {"livepc", true, ""},
        {"1.2.3.256", true, ""},         {"1.2.3.0001", true, ""},       {"192.168.1.20", false, ""},
    };
    for (const Case& c : cases) {
        qvlink::Pairing p;
        p.host = c.host;
        p.paired = c.paired;
        EXPECT_EQ(qvweb::link_net(p, false), c.net) << c.host;
    }
    qvlink::Pairing p;
    // The cloud flag decides before the pairing is looked at: this one has been left at its
    // defaults.
    EXPECT_EQ(qvweb::link_net(p, true), "cloud");

    struct Lan {
        std::string host;
        std::int64_t expiry;
        bool yes;
    };
    for (const Lan& c : {Lan{"10.1.2.3", 0, true}, Lan{"172.31.0.1", 0, true}, Lan{"172.32.0.1", 0, false},
                         Lan{"10.1.2.3", 99, false}, Lan{"livepc", 0, false}}) {
        qvlink::Pairing q;
        q.host = c.host;
        q.paired = true;
        q.expiry = c.expiry;
        EXPECT_EQ(qvweb::is_private_lan_pairing(q), c.yes) << c.host;
    }

    StateSlots s;
    s.current_pairing = [](qvlink::Pairing& out, bool& cloud) {
        out.paired = true;
        out.name = "Live\tPC";
        out.label = "192.168.1.20";
        out.host = "192.168.1.20";
        out.secret.fill(7);
        cloud = false;
        return true;
    };
    const qv::JsonValue v = parse(qvweb::state_document(s));
    EXPECT_EQ(v.get("paired").text, "1");
    // The tab in the name is dropped, like the line break in a tray notice.
    EXPECT_EQ(v.get("live_pc").str(), "LivePC");
    EXPECT_EQ(v.get("host").str(), "192.168.1.20");
    EXPECT_EQ(v.get("link_net").str(), "lan");
}

// Blocks and status texts that are broken in every way the producers could
// break them: cut, malformed, wrong kind, huge, with control bytes.
// Blocks that read the same poll after poll, then change: each document
// takes what its blocks hold now, and a fragment seen before still loses a
// member name that an earlier block took.
TEST(StateDocument, RepeatedBlocksThenChangedOnesOnOneThread) {
    std::string camera = ",\"cam_a\":1", tone = ",\"cam_a\":2,\"tone_a\":0", mic = "{\"on\":0}";
    // The slots set below capture the strings by reference, so assigning to camera or mic changes
    // the next document without new slots.
    StateSlots s = full_slots(TrayControl());
    s.camera_members = [&](const qvlink::Pairing&, bool) { return camera; };
    s.test_tone = [&](const qvweb::StateContext&) { return tone; };
    s.mic_mix = [&] { return mic; };
    for (int round = 0; round < 2; ++round) {
        const qv::JsonValue v = parse(qvweb::state_document(s));
        // The camera's fragment is taken before the tone's, so it owns cam_a. The tone's fragment
        // repeats that name and is lost whole, its valid tone_a included.
        EXPECT_EQ(v.get("cam_a").text, "1") << round;
        EXPECT_FALSE(v.has("tone_a")) << "a repeated name drops the whole fragment, round " << round;
        EXPECT_EQ(v.get("mic_mix").dump(), "{\"on\":0}");
    }
    camera = ",\"cam_b\":3";
    mic = "{\"on\":0";  // broken now
    const qv::JsonValue v = parse(qvweb::state_document(s));
    EXPECT_EQ(v.get("cam_a").text, "2") << "the tone's own, free again";
    EXPECT_EQ(v.get("cam_b").text, "3");
    EXPECT_EQ(v.get("tone_a").text, "0");
    EXPECT_EQ(v.get("mic_mix").dump(), "{}");
    // A broken text must leave no trace: once the block is valid again, its value is back.
    mic = "{\"on\":1}";
    EXPECT_EQ(parse(qvweb::state_document(s)).get("mic_mix").dump(), "{\"on\":1}");
}

// The blocks that read the preferences get the document's one copy, taken
// with the other tray members, instead of taking the tray's lock again.
TEST(StateDocument, BlocksGetTheDocumentsPreferencesCopy) {
    TrayControl t;
    t.prefs = std::string("the copy");
    StateSlots s = full_slots(t);
    s.exclude = [](const qvweb::StateContext& c) {
        // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
        // copy shows up as seen 0.
        const auto* copy = c.prefs ? std::any_cast<std::string>(c.prefs) : nullptr;
        return std::string(copy && *copy == "the copy" ? "{\"seen\":1}" : "{\"seen\":0}");
    };
    EXPECT_EQ(parse(qvweb::state_document(s)).get("exclude").dump(), "{\"seen\":1}");
}

TEST(StateDocument, AlwaysValidJsonWhateverTheBlocksHold) {
    // The text with a NUL inside is built with its length, 9, because a plain literal would end at
    // the NUL and leave just the valid object.
    std::vector<std::string> texts = {
        "",  "{", "}", "{\"a\":", "null", "[]", "{}", "\"text\"", "1", "{\"a\":1}", "[1,2", ",\"x\":1",
        ",\"x\":", ",", "\"x\":1", "{\"a\":\"\x01\"}", std::string("{\"a\":1}\0x", 9), "{\"a\":1}}",
        ",\"x\":1}", ",\"x\":1,\"y\":[", "{\"sending\":1,", std::string(200000, '['),
        "{\"big\":\"" + std::string(300000, 'x') + "\"}", "\xff\xfe", "true", "{\"a\":tru}",
    };
    std::mt19937 rng(1234);
    const std::string good = "{\"sending\":1,\"capture\":{\"mode\":\"window\"},\"list\":[1,2,3],\"_lease\":99}";
    // The remainder is below the full length, so at least the closing brace is cut off and no
    // sample is the whole object.
    for (int i = 0; i < 40; ++i) texts.push_back(good.substr(0, rng() % good.size()));

    for (const std::string& text : texts) {
        StateSlots s;
        TrayControl t;
        // One text goes into all these slots at once, so a fragment such as ,"x":1 also meets its
        // own repeats from other blocks.
        t.status_text = text;
        t.status_fresh = true;
        t.inputs_json = text;
        t.prefs_json = text;
        t.tray_run = text;
        t.stop_acks = {{text, 1, 1, 1}};
        s.tray_control = [t] { return t; };
        auto same = [text] { return text; };
        auto same_ctx = [text](const qvweb::StateContext&) { return text; };
        s.camera_members = [text](const qvlink::Pairing&, bool) { return text; };
        s.mic_mix = same;
        s.tray_notice = same;
        s.update_status = same;
        s.roles_missing = same_ctx;
        s.exclude = same_ctx;
        s.test_tone = same_ctx;
        s.musiccheck = same;
        s.streamtest = same;
        s.streamtest_card = same_ctx;
        s.send_sound = [text] { return qvweb::SendSound{true, text}; };
        const std::string doc = qvweb::state_document(s);
        const qv::JsonValue v = qv::json_parse_or_null(doc);
        ASSERT_TRUE(v.is_object()) << "status text: " << text.substr(0, 80);
        // Extras are allowed because a well-formed fragment may bring in its own member, such as
        // x.
        expect_order(v, true);
        // A status that is one object passes byte for byte; anything else is null.
        const bool object = qv::json_parse_object(text, 1 << 20).is_object();
        if (object) {
            EXPECT_TRUE(doc.ends_with(",\"status\":" + text + "}"));
        } else {
            EXPECT_TRUE(v.get("status").is_null()) << text.substr(0, 80);
        }
    }

    // A block that throws gives its empty value too.
    StateSlots s;
    // The return type must be spelled out: a lambda that only throws would be deduced as void and
    // would not fit the slot.
    s.mic_mix = []() -> std::string { throw std::runtime_error("x"); };
    s.tray_control = []() -> TrayControl { throw std::runtime_error("tray gone"); };
    testing::internal::CaptureStderr();
    const qv::JsonValue v = parse(qvweb::state_document(s));
    // Fetching the text also ends the capture, so stderr works normally again afterwards.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("state document: tray gone\n"), std::string::npos);
    EXPECT_EQ(v.get("mic_mix").dump(), "{}");
}

}  // namespace

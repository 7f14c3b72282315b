// The usage-data routes: the home-network rule, the Streaming PC's answers
// turned into replies, the local delete beside the remote one, the notice
// and the preview.
#include <gtest/gtest.h>

#include "common/json/json_quote.h"
#include "diag/telemetry.h"
#include "diag/telemetry_routes.h"
#include "link/crypto.h"
#include "link/pair_file.h"
#include "peer/telemetry_responder.h"
#include "platform/system/clock.h"
#include "tests/link/support/link_env.h"
#include "tests/link/support/net_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;
namespace fs = std::filesystem;

// The expected refusal for two different paths: the route's own check of the pairing, and a
// Streaming PC that answers with why lan_only. Both must give this text byte for byte.
constexpr const char* lan_only =
    "{\"kind\":\"lan_only\",\"error\":\"This works only on your home network. You are linked to a cloud PC or over "
    "a VPN link. Connect on your home network to see or delete your ID.\"}";
// Has the shape the id route passes on, 32 lower-case hex digits. It must also equal the ID of a
// default-constructed TelemetryResponder, because the tests over PeerWorld expect it from there.
const std::string the_id = "0123456789abcdef0123456789abcdef";

// Usage files as the sender leaves them.
void seed_usage_files(const fs::path& folder) {
    // A second in the past, so the seeded files are older than whatever the route under test does
    // next.
    const std::int64_t then = qvplat::unix_time_ms() - 1000;
    // A failed ASSERT returns from this helper, not from the test that called it; the macro also
    // needs the helper to return void.
    ASSERT_TRUE(telemetry_sent_save(folder, telemetry_sent_record(",\"telemetry_epoch\":4", then), then));
    ASSERT_TRUE(telemetry_consent_mark(folder, 1, then));
}
// True needs both files; one missing is enough for false.
bool usage_files_there(const fs::path& folder) {
    return fs::exists(folder / "telemetry-sent.json") && fs::exists(folder / "telemetry-consent-since");
}

// Routes with a scripted Streaming PC: `answer` is its reply ("" = the request failed with `error`).
struct Scripted {
    // The routes are handed no folder, yet they work on env.files.data(), so this must stay alive
    // while they run.
    qvtest::LinkEnv env;
    bool cloud = false;
    bool paired = true;
    std::string host = "192.168.77.2";
    std::string answer;
    std::string error = "Can't reach your streaming PC.";
    // Counts requests, so a test can tell a refusal made on this PC from one that came back as an
    // answer.
    int asked = 0;
    bool setup_done = false;

    // The lambdas capture this, so the hooks must not outlive the Scripted. They read its fields
    // at call time, which lets a test change cloud, host or answer between calls. The same
    // telemetry_hooks_or_real, given an empty TelemetryHooks, supplies the real request in the
    // PeerWorld tests.
    TelemetryHooks hooks() {
        TelemetryHooks h;
        h.current_pairing = [this](bool& c) {
            // The cloud flag leaves through the reference, apart from the returned pairing, so a
            // paired PC with a home address can still be a cloud link.
            c = cloud;
            qvlink::Pairing p;
            p.paired = paired;
            p.host = host;
            return p;
        };
        h.setup_done = [this] { return setup_done; };
        // The request builder is ignored: these rows test how answers are turned into replies,
        // while OnlySealingLinksAreAsked tests the builders.
        h.ask = [this](std::string_view, std::string& reply, std::string& err, const qvlink::RequestBuilder&) {
            ++asked;
            if (answer.empty()) {
                err = error;
                return false;
            }
            reply = answer;
            return true;
        };
        return telemetry_hooks_or_real(h);
    }
};

TEST(TelemetryRoutes, IdAnswers) {
    struct Row {
        const char* name;
        std::string answer;
        std::string reply;
    };
    // An ID that is missing or malformed is no error: ok stays 1 and the id becomes empty. One
    // digit short (substr(1) leaves 31 of 32) or upper-case letters are enough for that. An answer
    // whose type is not telemetry.id counts as no answer, even though its "of" field names the
    // request.
    const Row rows[] = {
        {"id", "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":\"" + the_id + "\"}", "{\"ok\":1,\"id\":\"" + the_id + "\"}"},
        {"none yet", "{\"t\":\"telemetry.id\",\"ok\":1}", "{\"ok\":1,\"id\":\"\"}"},
        {"upper case", "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":\"0123456789ABCDEF0123456789abcdef\"}",
         "{\"ok\":1,\"id\":\"\"}"},
        {"31 digits", "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":\"" + the_id.substr(1) + "\"}", "{\"ok\":1,\"id\":\"\"}"},
        {"lan only there", "{\"t\":\"telemetry.id\",\"ok\":0,\"why\":\"lan_only\"}", lan_only},
        {"inactive", "{\"t\":\"telemetry.id\",\"ok\":0,\"why\":\"inactive\"}",
         "{\"kind\":\"inactive\",\"error\":\"Your streaming PC answers only the gaming PC that is active there. "
         "Switch to this PC on your streaming PC, then try again.\"}"},
        {"other why", "{\"t\":\"telemetry.id\",\"ok\":0,\"why\":\"disk\"}",
         "{\"error\":\"Your streaming PC could not read its installation ID. Try again, or look under Details on "
         "your streaming PC.\"}"},
        {"other type", "{\"t\":\"ack\",\"of\":\"telemetry.id\"}",
         "{\"error\":\"Your streaming PC didn't answer. Update Quorvane on your streaming PC, then try again.\"}"},
        {"failed", "", "{\"error\":\"Can't reach your streaming PC.\"}"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Scripted s;
        s.answer = r.answer;
        int status = 0;
        EXPECT_EQ(telemetry_id_api(status, s.hooks()), r.reply);
        // The status follows from the reply: any body that starts with ok 1 goes with 200,
        // including one with an empty id, and each error body goes with 409.
        EXPECT_EQ(status, r.reply.starts_with("{\"ok\":1") ? 200 : 409);
    }
}

// The local delete goes ahead even if the Streaming PC fails, refuses or answers nonsense; "live"
// then tells how the remote side went: 1 deleted, -3 its ID file was kept, -2 refused, -1 no
// usable answer. The exception is lan_only, which turns the whole request into a 409 and leaves
// the local files alone.
TEST(TelemetryRoutes, DeleteAnswers) {
    struct Row {
        const char* name;
        std::string answer;
        int status;
        std::string reply;
        bool local_deleted;
    };
    // Left open on purpose: each row adds its own fields and the closing brace.
    const std::string forgot = "{\"t\":\"telemetry.forgot\",";
    // old_id is passed on for ok 1 and for why "storage". The "refused" row carries one too, but
    // its reply must come out with an empty old_id.
    const Row rows[] = {
        {"gone there", forgot + "\"ok\":1,\"old_id\":\"" + the_id + "\"}", 200,
         "{\"ok\":1,\"play_left\":0,\"live\":1,\"old_id\":\"" + the_id + "\"}", true},
        {"id file kept", forgot + "\"ok\":0,\"why\":\"storage\",\"old_id\":\"" + the_id + "\"}", 200,
         "{\"ok\":1,\"play_left\":0,\"live\":-3,\"old_id\":\"" + the_id + "\"}", true},
        {"refused", forgot + "\"ok\":0,\"why\":\"inactive\",\"old_id\":\"" + the_id + "\"}", 200,
         "{\"ok\":1,\"play_left\":0,\"live\":-2,\"old_id\":\"\"}", true},
        {"other type", "{\"t\":\"telemetry.id\",\"ok\":1}", 200, "{\"ok\":1,\"play_left\":0,\"live\":-1,\"old_id\":\"\"}",
         true},
        {"failed", "", 200, "{\"ok\":1,\"play_left\":0,\"live\":-1,\"old_id\":\"\"}", true},
        {"lan only there", forgot + "\"ok\":0,\"why\":\"lan_only\"}", 409, lan_only, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Scripted s;
        s.answer = r.answer;
        // Seeded before the call, so that missing files afterwards prove a delete and not files
        // that were never there.
        seed_usage_files(s.env.files.data());
        int status = 0;
        EXPECT_EQ(telemetry_delete_api(status, s.hooks()), r.reply);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(usage_files_there(s.env.files.data()), !r.local_deleted);
    }
}

// The steps share one Scripted and one data folder, so their order matters. The files seeded once
// must survive the refusals and the unreadable pairing, are removed by the never-paired delete,
// and the folder itself is destroyed last.
TEST(TelemetryRoutes, PairingStatesDecideWhetherToAsk) {
    Scripted s;
    // An answer that would succeed, so a request sent by mistake would show in the reply as well
    // as in the count.
    s.answer = "{\"t\":\"telemetry.forgot\",\"ok\":1,\"old_id\":\"" + the_id + "\"}";
    const fs::path data = s.env.files.data();
    seed_usage_files(data);
    int status = 0;
    // A cloud link, or a pairing that is not on the home network: nothing asked, nothing deleted.
    for (const auto& [cloud, host] : {std::pair{true, "192.168.77.2"}, std::pair{false, "100.64.77.2"}}) {
        // Each round breaks one condition: the first has a home address but the cloud flag, the
        // second no cloud flag but a host from the shared 100.64 range, which is not a private
        // home range.
        s.cloud = cloud;
        s.host = host;
        EXPECT_EQ(telemetry_id_api(status, s.hooks()), lan_only) << host;
        EXPECT_EQ(status, 409);
        EXPECT_EQ(telemetry_delete_api(status, s.hooks()), lan_only) << host;
        EXPECT_EQ(status, 409);
    }
    EXPECT_EQ(s.asked, 0);
    EXPECT_TRUE(usage_files_there(data));
    // A refused delete must leave no side file behind either.
    EXPECT_FALSE(fs::exists(data / "telemetry-sent.deleted"));

    // Not paired, and the pairing file there but unreadable.
    s.cloud = false;
    s.paired = false;
    // With paired false, the file on disk decides: present but unreadable gives
    // pairing_unreadable, absent means never paired. The hook's pairing alone cannot tell the two
    // apart.
    qvtest::put(qvlink::pair_file_path(), "garbage");
    EXPECT_EQ(telemetry_id_api(status, s.hooks()),
              "{\"kind\":\"pairing_unreadable\",\"error\":\"Quorvane could not read this PC's link to your streaming "
              "PC. Link your PCs again, then try again.\"}");
    EXPECT_EQ(telemetry_delete_api(status, s.hooks()),
              "{\"kind\":\"pairing_unreadable\",\"error\":\"Quorvane could not read this PC's link to your streaming "
              "PC, so nothing was deleted. Link your PCs again, then try again.\"}");
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(usage_files_there(data));

    // Never paired: the id needs a pairing; the delete is local only.
    fs::remove(qvlink::pair_file_path());
    EXPECT_EQ(telemetry_id_api(status, s.hooks()),
              "{\"error\":\"Link your PCs first. The installation ID is on your streaming PC.\"}");
    // live 0 says that no Streaming PC was involved, unlike -1, where one was asked and gave
    // nothing usable.
    EXPECT_EQ(telemetry_delete_api(status, s.hooks()), "{\"ok\":1,\"play_left\":0,\"live\":0,\"old_id\":\"\"}");
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(usage_files_there(data));
    EXPECT_EQ(s.asked, 0);

    // A data folder that cannot be used.
    fs::remove_all(data);
    // The path now exists but is a plain file, so it cannot serve as a folder. play_left becomes
    // -1, and live stays 0 because there is still no pairing.
    qvtest::put(data, "a file where the folder should be");
    EXPECT_EQ(telemetry_delete_api(status, s.hooks()),
              "{\"ok\":0,\"error\":\"This PC's Quorvane folder could not be used, so nothing was deleted here. Try "
              "again.\",\"play_left\":-1,\"live\":0,\"old_id\":\"\"}");
}

TEST(TelemetryRoutes, SettingsNoticeAndPreview) {
    Scripted s;
    int status = 0;
    s.answer = "{\"t\":\"telemetry.settings\",\"ok\":1}";
    EXPECT_EQ(telemetry_settings_api(status, s.hooks()), "{\"ok\":1}");
    s.answer = "{\"t\":\"telemetry.settings\",\"ok\":0}";
    EXPECT_EQ(telemetry_settings_api(status, s.hooks()),
              "{\"error\":\"On your streaming PC, open Quorvane and look under Details.\"}");
    EXPECT_EQ(status, 409);
    s.answer = "";
    // The error holds a newline between "Line" and "one". Control characters are dropped, not
    // escaped, so the reply reads "Lineone".
    s.error = "Line\none";
    EXPECT_EQ(telemetry_settings_api(status, s.hooks()), "{\"error\":\"Lineone\"}");

    // The notice shows once: the second call already answers 0. With the marker file removed,
    // setup_done is what must give 0, and that path must not write the marker.
    EXPECT_EQ(telemetry_notice_api(status, s.hooks()), "{\"show\":1}");
    EXPECT_EQ(telemetry_notice_api(status, s.hooks()), "{\"show\":0}");
    fs::remove(s.env.files.data() / "telemetry-play-notice");
    s.setup_done = true;
    EXPECT_EQ(telemetry_notice_api(status, s.hooks()), "{\"show\":0}");
    EXPECT_FALSE(fs::exists(s.env.files.data() / "telemetry-play-notice"));

    // Has to run before seeding: with no usage files, consent_seen is 0 and last is null. The
    // preview takes no hooks, as it reports what is on this PC.
    EXPECT_EQ(telemetry_preview_api(status),
              "{\"ok\":1,\"consent_seen\":0,\"dir_ok\":1,\"last\":null,\"last_text\":\"\"}");
    seed_usage_files(s.env.files.data());
    std::string record;
    ASSERT_TRUE(telemetry_sent_load(s.env.files.data(), record));
    // The record appears twice, as raw JSON in last and as an escaped string in last_text. It is
    // loaded back first because it depends on the time of seeding.
    EXPECT_EQ(telemetry_preview_api(status), "{\"ok\":1,\"consent_seen\":1,\"dir_ok\":1,\"last\":" + record +
                                                 ",\"last_text\":\"" + qv::json_escape_drop_ctl(record) + "\"}");
}

// The real request over a saved pairing to the in-process Streaming PC stand-in.
struct PeerWorld {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::TelemetryResponder tel;
    PeerWorld(const std::string& addr, qvpeer::LinkKnobs knobs = {}) : peer(std::move(knobs)) {
        // Installed before the peer is served, so the first connection already finds the telemetry
        // answers.
        tel.install(peer);
        env.serve(peer, addr);
        std::string record = qvlink::pair_record_text("S", "STUDIO", env.pairing.host, env.pairing.control_port, 9010,
                                                      env.secret.data());
        // EXPECT and not ASSERT, because ASSERT's return statement does not compile in a
        // constructor.
        EXPECT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
        // The record text contains the pairing secret, so it is cleared as soon as it is on disk.
        qvlink::wipe(record.data(), record.size());
    }
};

TEST(TelemetryRoutes, HomeNetworkStreamingPc) {
    QV_NEED_NETNS();
    PeerWorld w(qvtest::lan_addr);
    const TelemetryHooks hooks = telemetry_hooks_or_real({});
    int status = 0;
    EXPECT_EQ(telemetry_settings_api(status, hooks), "{\"ok\":1}");
    EXPECT_EQ(w.tel.settings_opened(), 1);
    EXPECT_EQ(telemetry_id_api(status, hooks), "{\"ok\":1,\"id\":\"" + the_id + "\"}");
    seed_usage_files(w.env.files.data());
    EXPECT_EQ(telemetry_delete_api(status, hooks), "{\"ok\":1,\"play_left\":0,\"live\":1,\"old_id\":\"" + the_id + "\"}");
    EXPECT_EQ(w.tel.id(), "");
    EXPECT_FALSE(usage_files_there(w.env.files.data()));
}

TEST(TelemetryRoutes, NotHomeNetworkNeverConnects) {
    QV_NEED_NETNS();
    PeerWorld w(qvtest::remote_addr);
    const TelemetryHooks hooks = telemetry_hooks_or_real({});
    seed_usage_files(w.env.files.data());
    int status = 0;
    EXPECT_EQ(telemetry_id_api(status, hooks), lan_only);
    EXPECT_EQ(telemetry_delete_api(status, hooks), lan_only);
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(w.peer.records().empty());
    EXPECT_TRUE(usage_files_there(w.env.files.data()));
}

// A version-2 session does not seal its requests a second time: the builders
// refuse it (on the home network the link never falls back to version 2).
// Version 3 seals, and is answered.
TEST(TelemetryRoutes, OnlySealingLinksAreAsked) {
    qvlink::Sess v2;
    // An empty string is how a builder refuses.
    EXPECT_EQ(telemetry_id_request(v2), "");
    EXPECT_EQ(telemetry_forget_request(v2), "");
    QV_NEED_NETNS();
    qvpeer::LinkKnobs v3;
    // Without version 4 on offer the link settles on 3, which the record below confirms.
    v3.offer_v4 = false;
    PeerWorld w(qvtest::lan_addr, v3);
    int status = 0;
    EXPECT_EQ(telemetry_id_api(status, telemetry_hooks_or_real({})), "{\"ok\":1,\"id\":\"" + the_id + "\"}");
    // Waits for the connection to finish, so that its record is complete before at(0) reads it.
    ASSERT_TRUE(w.peer.wait_finished(1, 10000));
    EXPECT_EQ(w.peer.records().at(0).version, 3);
}

// The stand-in's side: the epoch rides on status answers only while sharing
// is on, and the ID goes only to the home network.
TEST(TelemetryRoutes, StandInAnswers) {
    // Epoch 0 means sharing is off, so with_epoch must return the status unchanged.
    qvpeer::TelemetryResponder tel(the_id, 0);
    EXPECT_EQ(tel.with_epoch("{\"t\":\"status\"}"), "{\"t\":\"status\"}");
    tel.set_epoch(5);
    EXPECT_EQ(tel.with_epoch("{\"t\":\"status\",\"feed\":\"idle\"}"),
              "{\"t\":\"status\",\"feed\":\"idle\",\"telemetry_epoch\":5}");
    // A status that already has an epoch keeps it: 2 stays, although the responder is at 5.
    EXPECT_EQ(tel.with_epoch("{\"t\":\"status\",\"telemetry_epoch\":2}"), "{\"t\":\"status\",\"telemetry_epoch\":2}");
    // The first octet goes in the top byte. The u suffix matters: 192 << 24 does not fit in a
    // signed 32-bit int.
    const std::uint32_t lan = (192u << 24) | (168u << 16) | (77u << 8) | 2u;
    const std::uint32_t vpn = (100u << 24) | (64u << 16) | (77u << 8) | 2u;
    EXPECT_EQ(tel.answer("{\"t\":\"telemetry.id\"}", vpn), "{\"t\":\"telemetry.id\",\"ok\":0,\"why\":\"lan_only\"}");
    EXPECT_EQ(tel.answer("{\"t\":\"telemetry.id\"}", lan), "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":\"" + the_id + "\"}");
    // nullopt, unlike an ok 0 answer, says that the request is not one of the telemetry family.
    EXPECT_EQ(tel.answer("{\"t\":\"other\"}", lan), std::nullopt);
}

}  // namespace

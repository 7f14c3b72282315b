// One-shot requests to the Streaming PC end to end: the real tray and
// quorvane-peer in the private test network.
#include <gtest/gtest.h>

#include "common/bytes/sha256.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/paired_tray.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

// Checks the settings at both ends: the tray's answer, then the line the peer logs. What goes out
// is rebuilt, not passed on as typed: "Plum" arrives as "plum", and headline, last in the request,
// comes right after preset.
TEST(RemoteOneShot, WaitingScreenSettingsAreAcknowledged) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    const qvtest::ApiAnswer a =
        w.api("POST", "/api/brbslate", "{\"preset\":\"Plum\",\"bg\":\"night\",\"showAfter\":5,\"headline\":\"Back soon\"}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":1,\"v\":3,\"pic\":\"\"}");
    ASSERT_TRUE(wait_for([&] { return contains(w.peer_text(), "brbslate-got "); }));
    EXPECT_TRUE(contains(w.peer_text(),
                         "brbslate-got {\"t\":\"brbslate.set\",\"preset\":\"plum\",\"headline\":\"Back soon\","
                         "\"bg\":\"night\",\"showAfter\":5}"));
}

TEST(RemoteOneShot, WaitingScreenNeedsASealedLink) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    // Version 2 is only ever spoken outside the home ranges.
    qvtest::PairedTray w("100.64.77.2", {"--offer", "v2"});
    ASSERT_TRUE(w.ready());
    const qvtest::ApiAnswer a = w.api("POST", "/api/brbslate", "{\"preset\":1}");
    // The refusal has to tell the user what to do, and the peer must show no trace of the request:
    // the settings aren't sent over the older link first and turned down afterwards.
    EXPECT_EQ(a.status, 409);
    EXPECT_TRUE(contains(a.body, "Update Quorvane on both PCs")) << a.body;
    EXPECT_FALSE(contains(w.peer_text(), "brbslate-got"));
}

TEST(RemoteOneShot, GoLiveAndEndStream) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2", {"--edit"});
    ASSERT_TRUE(w.ready());
    const qvtest::ApiAnswer live = w.api("POST", "/api/golive", "{\"confirm\":\"go-live\"}");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "{\"ok\":1}");
    // The state is read back through the tray after each step: live here, idle once the stream is
    // ended.
    EXPECT_EQ(w.call("GET", "/api/edit/index").get("state").str(), "live");
    // A Go Live whose intent names another tray run is dropped unsent.
    const qvtest::ApiAnswer stale = w.api(
        "POST", "/api/golive", "{\"confirm\":\"go-live\",\"stop_gen\":0,\"tray_run\":\"0000000000000000\"}");
    EXPECT_EQ(stale.status, 409);
    EXPECT_TRUE(contains(stale.body, "\"code\":\"canceled\"")) << stale.body;
    const qvtest::ApiAnswer end = w.api("POST", "/api/endlive", "{\"confirm\":\"end-stream\"}");
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(w.call("GET", "/api/edit/index").get("state").str(), "idle");
    // The stand-in's log line may come after its answer.
    EXPECT_TRUE(wait_for([&] { return contains(w.peer_text(), "\"t\":\"endlive\""); }));
    const std::string peer = w.peer_text();
    EXPECT_TRUE(contains(peer, "golive-got {\"t\":\"golive\",\"confirm\":\"go-live\"}"));
    EXPECT_TRUE(contains(peer, "golive-got {\"t\":\"endlive\",\"confirm\":\"end-stream\"}"));
    // Both message types are logged behind the same golive-got prefix, so two is one start and one
    // end. The stale request would make it three. Searching again from at + 1 steps past the match
    // just counted.
    std::size_t gets = 0;
    for (std::size_t at = peer.find("golive-got"); at != std::string::npos; at = peer.find("golive-got", at + 1)) ++gets;
    EXPECT_EQ(gets, 2u);
}

TEST(RemoteOneShot, GoLiveRefusedByTheStreamingPc) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2", {"--golive-refuse", "x"});
    ASSERT_TRUE(w.ready());
    // The refusal text given to the peer, x, has to come back unchanged as the tray's error, under
    // a 409.
    const qvtest::ApiAnswer a = w.api("POST", "/api/golive", "{\"confirm\":\"go-live\"}");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, "{\"error\":\"x\"}");
}

TEST(RemoteOneShot, DestinationsAreSealedTwiceAndReadBackWithoutKeys) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    const std::string key = "live_0123456789_secret";
    // The first entry has no enabled field and a capitalised platform, the second has no platform;
    // the expected form in full below shows what each becomes.
    const std::string body = "{\"list\":[{\"name\":\"Main\",\"platform\":\"Twitch\",\"server\":"
                             "\"rtmp://live.twitch.tv/app\",\"key\":\"" + key + "\"},{\"name\":\"Backup\",\"server\":"
                             "\"rtmp://b.example/live\",\"key\":\"k2\",\"enabled\":false}]}";
    // The save asks in a message box and the POST blocks this thread, so the answer has to be
    // queued beforehand.
    ASSERT_EQ(qvplat::sim::inbox_push("message-box", {{"answer", "yes"}}), qvplat::Err::ok);
    const qvtest::ApiAnswer saved = w.api("POST", "/api/dest", body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, "{\"ok\":1,\"count\":2,\"applied\":1,\"text\":\"Saved.\"}");
    // The list as the peer must receive it, byte for byte, since only its digest is compared:
    // Twitch turns to twitch, a missing platform becomes custom, a missing enabled becomes 1 and
    // false becomes 0. Field order counts too.
    const std::string full = "{\"list\":[{\"name\":\"Main\",\"platform\":\"twitch\",\"server\":"
                             "\"rtmp://live.twitch.tv/app\",\"key\":\"" + key + "\",\"enabled\":1},{\"name\":\"Backup\","
                             "\"platform\":\"custom\",\"server\":\"rtmp://b.example/live\",\"key\":\"k2\",\"enabled\":0}]}";
    ASSERT_TRUE(wait_for([&] { return contains(w.peer_text(), "dest-set "); }));
    EXPECT_TRUE(contains(w.peer_text(), "dest-set " + qv::sha256_hex(full) + " count 2")) << w.peer_text();
    // The blank lines around Main mean it stands alone in its paragraph, without Backup, which is
    // switched off. If several matching boxes were journaled, the last would decide.
    bool asked = false;
    for (const auto& e : qvplat::sim::journal_read())
        if (e.value("kind", "") == "message_box" && e.value("caption", "") == "Quorvane: Link Stream")
            asked = contains(e.value("text", ""), "\n\nMain\n\n") && contains(e.value("text", ""), "Streaming PC: STUDIO-PC");
    EXPECT_TRUE(asked);

    const qvtest::ApiAnswer read = w.api("GET", "/api/dest");
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(contains(read.body, "\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\","
                                    "\"has_key\":1")) << read.body;
    // The read shows has_key in place of the key. The key itself must not turn up in the texts
    // gathered so far, the peer's included, which has a digest and a count instead.
    EXPECT_FALSE(contains(w.bodies(), key));
    EXPECT_FALSE(contains(w.tray_text(), key));
    EXPECT_FALSE(contains(w.peer_text(), key));

    // No in the dialog: nothing is sent.
    ASSERT_EQ(qvplat::sim::inbox_push("message-box", {{"answer", "no"}}), qvplat::Err::ok);
    const qvtest::ApiAnswer refused = w.api("POST", "/api/dest", "{\"list\":[]}");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"Not saved\"}");
    // The accepted save accounts for the one dest-set line; a refused list that still went out
    // would make it two.
    std::size_t sets = 0;
    const std::string peer = w.peer_text();
    for (std::size_t at = peer.find("dest-set "); at != std::string::npos; at = peer.find("dest-set ", at + 1)) ++sets;
    EXPECT_EQ(sets, 1u);
}

}  // namespace

// Remote scene editing end to end: the real tray (with the fake sender) and
// quorvane-peer with its scene model, in the private test network. The page's
// routes drive the stand-in's scene over one sealed link.
#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "common/json/json.h"
#include "tests/e2e/support/paired_tray.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

// True when some "key" member anywhere in text holds 32 hex digits.
bool clear_key_in(const std::string& text) {
    const std::string marker = "\"key\":\"";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        if (qv::is_hex_of_len(std::string_view(text).substr(at + marker.size(), 32), 32)) return true;
    return false;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A tray paired with a quorvane-peer that serves the edit link on addr.
class EditWorld : public qvtest::PairedTray {
public:
    explicit EditWorld(const std::string& addr, std::vector<std::string> peer_args = {})
        : PairedTray(addr, with_edit(std::move(peer_args))) {}

private:
    static std::vector<std::string> with_edit(std::vector<std::string> args) {
        args.insert(args.begin(), "--edit");
        return args;
    }
};

// Opens a layout session on the Program scene: sid, the scene's uuid and revision.
struct Layout {
    std::string sid, scene, rev;
};
Layout open_layout(EditWorld& w) {
    Layout l;
    const qv::JsonValue index = w.call("GET", "/api/edit/index");
    l.scene = index.get("program_scene").str();
    const qv::JsonValue opened = w.call("POST", "/api/edit/open", "{}");
    EXPECT_EQ(opened.get("t").str(), "edit.open");
    EXPECT_FALSE(opened.has("key"));
    l.sid = opened.get("sid").str();
    const qv::JsonValue scene = w.call("POST", "/api/edit/scene", "{\"sid\":\"" + l.sid + "\",\"scene\":\"" + l.scene + "\"}");
    EXPECT_EQ(scene.get("t").str(), "edit.scene");
    l.rev = scene.get("rev").str();
    return l;
}

std::string move_body(const Layout& l, const std::string& rev, int x) {
    return "{\"sid\":\"" + l.sid + "\",\"base_rev\":\"" + rev + "\",\"op\":{\"type\":\"item.transform\",\"scene\":\"" +
           l.scene + "\",\"item\":2,\"pos\":{\"x\":" + std::to_string(x) + ",\"y\":40}}}";
}

TEST(RemoteEdit, LayoutRoundTripOnTheHomeNetwork) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    EditWorld w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    const qv::JsonValue frame = w.call("GET", "/api/edit/frame");
    EXPECT_FALSE(frame.get("jpg").str().empty()) << w.bodies();

    const Layout l = open_layout(w);
    const qv::JsonValue moved = w.call("POST", "/api/edit/op", move_body(l, l.rev, 300));
    ASSERT_EQ(moved.get("t").str(), "edit.applied") << w.bodies();
    const std::string rev2 = moved.get("rev").str();
    EXPECT_NE(rev2, l.rev);
    const qv::JsonValue scene = w.call("POST", "/api/edit/scene", "{\"sid\":\"" + l.sid + "\",\"scene\":\"" + l.scene + "\"}");
    EXPECT_EQ(scene.get("items").items.at(1).get("pos").get("x").text, "300");

    const qv::JsonValue undone = w.call("POST", "/api/edit/undo", "{\"sid\":\"" + l.sid + "\",\"base_rev\":\"" + rev2 + "\"}");
    EXPECT_EQ(undone.get("t").str(), "edit.applied");
    EXPECT_EQ(undone.get("can_undo").text, "false");
    EXPECT_EQ(w.call("POST", "/api/edit/close", "{\"sid\":\"" + l.sid + "\",\"how\":\"keep\"}").get("t").str(),
              "edit.closed");
    // The session is gone on both sides.
    EXPECT_EQ(w.call("POST", "/api/edit/scene", "{\"sid\":\"" + l.sid + "\",\"scene\":\"" + l.scene + "\"}")
                  .get("code").str(),
              "session");

    ASSERT_TRUE(wait_for([&] { return contains(w.peer_text(), "edit.close"); }));
    const std::string peer = w.peer_text();
    EXPECT_TRUE(contains(peer, "\"t\":\"edit.op\",\"v\":1,\"sid\":\"" + l.sid + "\",\"key\":\"[key]\",\"seq\":1,"))
        << peer;
    EXPECT_TRUE(contains(peer, "\"t\":\"edit.undo\",\"v\":1,\"sid\":\"" + l.sid + "\",\"key\":\"[key]\",\"seq\":2,"))
        << peer;
    // The key travelled only inside frames.
    EXPECT_FALSE(clear_key_in(peer));
    EXPECT_FALSE(clear_key_in(w.tray_text()));
    EXPECT_FALSE(clear_key_in(w.bodies()));
    EXPECT_TRUE(contains(w.tray_text(), "edit session opened"));
    EXPECT_TRUE(contains(w.tray_text(), "edit session closed"));
}

TEST(RemoteEdit, SoftTimeoutIsResentWithTheSameSeqFirst) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    EditWorld w("192.168.77.2", {"--edit-knob", "soft-timeout:edit.op"});
    ASSERT_TRUE(w.ready());
    const Layout l = open_layout(w);
    EXPECT_EQ(w.call("POST", "/api/edit/op", move_body(l, l.rev, 10)).get("code").str(), "timeout");
    // The next op sends the first one again (applied now), then its own.
    const qv::JsonValue next = w.call("POST", "/api/edit/op", move_body(l, l.rev, 20));
    EXPECT_EQ(next.get("code").str(), "stale") << w.bodies();
    ASSERT_TRUE(wait_for([&] { return count(w.peer_text(), "\"t\":\"edit.op\"") == 3; }));
    const std::string peer = w.peer_text();
    const std::size_t a = peer.find("\"seq\":1,");
    const std::size_t b = peer.find("\"seq\":1,", a + 1);
    const std::size_t c = peer.find("\"seq\":2,");
    ASSERT_NE(b, std::string::npos) << peer;
    ASSERT_NE(c, std::string::npos) << peer;
    EXPECT_LT(b, c);
    EXPECT_TRUE(contains(w.tray_text(), "edit unsure change answered on retry"));
}

TEST(RemoteEdit, SilentPeerIsATimeoutAndTheSeqIsSettledOnReattach) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    EditWorld w("192.168.77.2", {"--edit-knob", "silent:edit.op"});
    ASSERT_TRUE(w.ready());
    const Layout l = open_layout(w);
    // No answer within the reply time: the link is dropped.
    EXPECT_EQ(w.call("POST", "/api/edit/op", move_body(l, l.rev, 10)).get("code").str(), "timeout");
    // The lines are read from the processes' output as it arrives.
    EXPECT_TRUE(wait_for([&] { return contains(w.tray_text(), "edit link dropped"); })) << w.tray_text();
    // The next op reopens and re-attaches, and is refused without being sent.
    EXPECT_EQ(w.call("POST", "/api/edit/op", move_body(l, l.rev, 20)).get("code").str(), "timeout");
    EXPECT_TRUE(wait_for([&] { return contains(w.peer_text(), "\"t\":\"edit.attach\""); })) << w.peer_text();
    EXPECT_TRUE(wait_for([&] { return contains(w.tray_text(), "edit unsure change settled: not applied"); }))
        << w.tray_text();
    // The Streaming PC never took seq 1, so the next change carries it.
    EXPECT_EQ(w.call("POST", "/api/edit/op", move_body(l, l.rev, 30)).get("t").str(), "edit.applied") << w.bodies();
    EXPECT_TRUE(wait_for([&] { return count(w.peer_text(), "\"seq\":1,") >= 2; })) << w.peer_text();
    EXPECT_EQ(count(w.peer_text(), "\"seq\":1,"), 2) << w.peer_text();
}

TEST(RemoteEdit, PicturesOnlyOnTheHomeNetwork) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    EditWorld w("100.64.77.2");
    ASSERT_TRUE(w.ready());
    const qv::JsonValue frame = w.call("GET", "/api/edit/frame");
    EXPECT_EQ(frame.get("why").str(), "remote") << w.bodies();
    EXPECT_FALSE(frame.has("jpg"));
}

TEST(RemoteEdit, VersionThreeStreamingPcIsAnOldLink) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    EditWorld w("192.168.77.2", {"--offer", "v3"});
    ASSERT_TRUE(w.ready());
    EXPECT_EQ(w.call("GET", "/api/edit/index").get("code").str(), "old_link");
    EXPECT_TRUE(contains(w.tray_text(), "edit link not opened code=old_link"));
    EXPECT_FALSE(contains(w.peer_text(), "edit-got"));
}

}  // namespace

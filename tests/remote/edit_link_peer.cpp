// The edit link over real control-link sessions with the in-process
// Streaming-PC stand-in, and the edit session against its scene model.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/json/json.h"
#include "peer/edit_responder.h"
#include "peer/peer.h"
#include "remote/edit_link.h"
#include "remote/edit_play.h"
#include "tests/link/support/link_env.h"

namespace qvtest {
namespace {

qvedplay::QvLink link_to(LinkEnv& env) {
    return qvedplay::QvLink([&env] { return env.pairing; });
}

TEST(EditLink, OpenFailures) {
    {
        qvedplay::QvLink link;
        std::string why;
        EXPECT_FALSE(link.open(why));
        EXPECT_EQ(why, "not_paired");
        EXPECT_FALSE(link.is_open());
    }
    {
        // A version-3 Streaming PC: the handshake works, the link is refused.
        LinkEnv env;
        qvpeer::LinkKnobs k;
        k.offer_v4 = false;
        qvpeer::Peer peer(k);
        env.serve(peer);
        qvedplay::QvLink link = link_to(env);
        std::string why;
        EXPECT_FALSE(link.open(why));
        EXPECT_EQ(why, "old_link");
        EXPECT_FALSE(link.is_open());
        ASSERT_TRUE(peer.wait_finished(1, 10000));
        EXPECT_EQ(peer.records().at(0).version, 3);
    }
    {
        // Nobody listens on the port any more.
        LinkEnv env;
        std::uint16_t port = 0;
        {
            qvpeer::Peer gone;
            env.serve(gone);
            port = gone.port();
        }
        env.target("127.0.0.1", port);
        qvedplay::QvLink link = link_to(env);
        std::string why;
        EXPECT_FALSE(link.open(why));
        EXPECT_EQ(why, "unreachable");
    }
}

TEST(EditLink, RoundTripAndAForgedFrame) {
    LinkEnv env;
    qvpeer::LinkKnobs k;
    k.corrupt_reply_at = 2;
    qvpeer::Peer peer(k);
    env.serve(peer);
    qvedplay::QvLink link = link_to(env);
    std::string why, reply;
    ASSERT_TRUE(link.open(why));
    ASSERT_TRUE(link.send("{\"t\":\"edit.index\",\"v\":1}"));
    ASSERT_TRUE(link.recv(reply, 5000));
    EXPECT_EQ(reply, "{\"t\":\"ack\",\"of\":\"edit.index\"}");
    // The second answer has one bit flipped.
    ASSERT_TRUE(link.send("{\"t\":\"edit.items\",\"v\":1}"));
    EXPECT_FALSE(link.recv(reply, 5000));
    link.close();
    EXPECT_FALSE(link.is_open());
    EXPECT_FALSE(link.send("{\"t\":\"edit.index\",\"v\":1}"));
}

// A Play on a real link to the stand-in's scene model.
struct PeerPlay {
    LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::EditResponder editor;
    qvedplay::QvLink link{[this] { return env.pairing; }};
    qvedplay::Play play{&link};
    std::vector<std::string> log;
    std::vector<std::string> peer_log;

    PeerPlay() {
        play.log = [this](const std::string& l) { log.push_back(l); };
        editor.set_log([this](const std::string& l) { peer_log.push_back(l); });
        peer.set_prefix_handler("edit.", [this](const std::string& r, const qvpeer::RequestContext& c) {
            return editor.answer(r, c.peer_addr);
        });
        env.serve(peer);
    }
    qv::JsonValue api(const std::string& method, const std::string& path, const std::string& body = "") {
        std::string reply;
        int status = 200;
        play.api(reply, method, path, body, status);
        EXPECT_EQ(status, 200) << path << " " << reply;
        return qv::json_parse_or_null(reply);
    }
};

TEST(EditLink, LayoutSessionAgainstTheSceneModel) {
    PeerPlay p;
    const qv::JsonValue index = p.api("GET", "/api/edit/index");
    ASSERT_EQ(index.get("t").str(), "edit.index");
    const std::string program = index.get("program_scene").str();

    const qv::JsonValue opened = p.api("POST", "/api/edit/open", "{}");
    ASSERT_EQ(opened.get("t").str(), "edit.open");
    EXPECT_FALSE(opened.has("key"));
    const std::string sid = opened.get("sid").str();
    const std::string s = "\"sid\":\"" + sid + "\"";

    const qv::JsonValue scene = p.api("POST", "/api/edit/scene", "{" + s + ",\"scene\":\"" + program + "\"}");
    ASSERT_EQ(scene.get("t").str(), "edit.scene");
    const std::string rev = scene.get("rev").str();

    const std::string op = "{\"type\":\"item.transform\",\"scene\":\"" + program + "\",\"item\":2,\"pos\":{\"x\":100,\"y\":50}}";
    const qv::JsonValue applied = p.api("POST", "/api/edit/op", "{" + s + ",\"base_rev\":\"" + rev + "\",\"op\":" + op + "}");
    ASSERT_EQ(applied.get("t").str(), "edit.applied");
    const std::string rev2 = applied.get("rev").str();
    EXPECT_NE(rev2, rev);
    EXPECT_EQ(p.editor.model().scene(program)->items.at(1).x, 100);

    // An op on the old revision is stale; the undo on the new one goes back.
    EXPECT_EQ(p.api("POST", "/api/edit/op", "{" + s + ",\"base_rev\":\"" + rev + "\",\"op\":" + op + "}")
                  .get("code").str(),
              "stale");
    EXPECT_EQ(p.api("POST", "/api/edit/undo", "{" + s + ",\"base_rev\":\"" + rev2 + "\"}").get("t").str(),
              "edit.applied");
    EXPECT_EQ(p.editor.model().scene(program)->items.at(1).x, 1440);

    EXPECT_EQ(p.api("POST", "/api/edit/close", "{" + s + "}").get("t").str(), "edit.closed");
    EXPECT_TRUE(p.play.sid.empty());
    EXPECT_TRUE(p.editor.model().sid.empty());
    // One connection carried everything; the log never shows the key.
    EXPECT_EQ(p.peer.connections(), 1u);
    for (const std::string& l : p.peer_log) {
        const std::size_t at = l.find("\"key\":\"");
        if (at != std::string::npos) {
            EXPECT_EQ(l.substr(at + 7, 6), "[key]\"");
        }
    }
}

TEST(EditLink, KnobsOfTheStandIn) {
    PeerPlay p;
    const std::string sid = p.api("POST", "/api/edit/open", "{}").get("sid").str();
    const std::string s = "\"sid\":\"" + sid + "\"";
    const std::string program = p.editor.model().program;
    const std::string rev = p.editor.model().rev();
    const std::string vis = "{\"type\":\"item.visible\",\"scene\":\"" + program + "\",\"item\":3,\"on\":false}";

    // A soft time-out: the same seq is sent first by the next op.
    p.editor.arm("soft-timeout", "edit.op");
    EXPECT_EQ(p.api("POST", "/api/edit/op", "{" + s + ",\"base_rev\":\"" + rev + "\",\"op\":" + vis + "}")
                  .get("code").str(),
              "timeout");
    const qv::JsonValue after =
        p.api("POST", "/api/edit/op", "{" + s + ",\"base_rev\":\"" + rev + "\",\"op\":" + vis + "}");
    // The resend applied the change; the new op then met the new revision.
    EXPECT_EQ(after.get("code").str(), "stale");
    EXPECT_EQ(p.play.last_seq, 2);
    EXPECT_EQ(p.editor.model().last_seq, 2);

    // A reply echoing the key is held back; a foreign reply drops the link.
    p.editor.arm("echo-key", "edit.scene");
    EXPECT_EQ(p.api("POST", "/api/edit/scene", "{" + s + ",\"scene\":\"" + program + "\"}").get("code").str(),
              "timeout");
    p.editor.arm("foreign", "edit.index");
    EXPECT_EQ(p.api("GET", "/api/edit/index").get("code").str(), "timeout");
    EXPECT_FALSE(p.play.link_open);
    // The next request reopens and re-attaches.
    EXPECT_EQ(p.api("GET", "/api/edit/items").get("t").str(), "edit.items");
    EXPECT_EQ(p.peer.connections(), 2u);
    EXPECT_NE(std::find(p.log.begin(), p.log.end(), "edit attach ok"), p.log.end());
}

}  // namespace
}  // namespace qvtest

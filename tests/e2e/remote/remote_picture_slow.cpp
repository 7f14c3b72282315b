// The waiting-screen picture end to end: picked in the simulated dialog,
// prepared and cached by the real tray, sent to quorvane-peer and checked
// there byte for byte, confirmed by the waiting-screen settings, cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/files/file_read.h"
#include "common/bytes/sha256.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/paired_tray.h"
#include "tests/picture/support/png_file.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;
namespace fs = std::filesystem;
namespace sim = qvplat::sim;

// A PNG with transparent parts beside the data folder, for the dialog to answer with.
std::string write_fixture(const fs::path& dir, int w, int h) {
    const fs::path p = dir / "pictures" / "Waiting room.png";
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is handed to the dialog.
    std::ofstream(p, std::ios::binary) << qvtest::png_rgba(w, h, qvtest::thirds_rgba(w, h));
    return p.string();
}

// Counts over the whole journal, so callers compare totals: a count still at 1 after a second pick
// means that no new dialog came up. Each entry adds 0 or 1, and one lacking either key reads as
// empty and adds 0.
int dialogs_shown() {
    int n = 0;
    for (const auto& e : sim::journal_read())
        n += e.value("kind", "") == "file_dialog" && e.value("event", "") == "shown";
    return n;
}

// Follows one picture through pick, send, settings and clear. The hash from the pick ties the
// stages together: the cache file, the send answer, the peer's log and the settings answer must
// agree with it.
TEST(RemotePicture, PickedPictureReachesTheStreamingPcByteForByte) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    const std::string png = write_fixture(w.data().parent_path().parent_path(), 300, 200);

    // A pick waits on the dialog; meanwhile a second action is refused at once
    // and the status read still answers.
    auto pick = std::async(std::launch::async, [&] { return w.api("POST", "/api/brbpic/pick", "{}"); });
    // No dialog answer is queued yet, so the pick stays open. Waiting for the dialog makes sure
    // the pick is under way before the send below, which might otherwise get in first and not be
    // refused as busy.
    ASSERT_TRUE(wait_for([] { return dialogs_shown() == 1; }));
    const qvtest::ApiAnswer busy = w.api("POST", "/api/brbpic/send", "{}");
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"busy\"}");
    EXPECT_EQ(w.call("GET", "/api/brbpic/status").get("have").dump(), "false");
    ASSERT_EQ(sim::inbox_push("file-dialog", {{"path", png}}), qvplat::Err::ok);
    const qvtest::ApiAnswer picked = pick.get();
    ASSERT_EQ(picked.status, 200);
    const qv::JsonValue p = qv::json_parse_or_null(picked.body);
    EXPECT_EQ(p.get("ok").dump(), "true") << picked.body;
    EXPECT_EQ(p.get("name").str(), "Waiting room.png");
    EXPECT_EQ(p.get("w").dump(), "300");
    EXPECT_EQ(p.get("h").dump(), "200");
    // Nothing has been sent yet, so rx is empty; after the send it holds the hash.
    EXPECT_EQ(p.get("rx").str(), "");
    EXPECT_TRUE(p.get("thumb").str().starts_with("data:image/jpeg;base64,/9j/")) << picked.body;
    const std::string hash = p.get("hash").str();
    std::string jpeg;
    // The hash and size describe the prepared JPEG in the cache, not the PNG that was picked. The
    // read is capped at 1536000 bytes.
    ASSERT_TRUE(qv::read_file_max(w.data() / "brb-picture-cache.jpg", 1536000, jpeg));
    EXPECT_EQ(qv::sha256_hex(jpeg), hash);
    EXPECT_EQ(p.get("bytes").dump(), std::to_string(jpeg.size()));

    const qvtest::ApiAnswer sent = w.api("POST", "/api/brbpic/send", "{}");
    EXPECT_EQ(sent.body, "{\"ok\":true,\"hash\":\"" + hash + "\"}");
    ASSERT_TRUE(wait_for([&] { return contains(w.peer_text(), "brbpic-held "); }));
    EXPECT_TRUE(contains(w.peer_text(), "brbpic-held " + hash + " bytes " + std::to_string(jpeg.size())))
        << w.peer_text();
    EXPECT_EQ(w.call("GET", "/api/brbpic/status").get("rx").str(), hash);

    const qvtest::ApiAnswer saved =
        w.api("POST", "/api/brbslate", "{\"preset\":\"classic\",\"bg\":\"picture\",\"fit\":\"fill\",\"showAfter\":0}");
    // With the picture background the acknowledgement carries the sent picture's hash; after the
    // clear, with bg set to preset, pic is empty again.
    EXPECT_EQ(saved.body, "{\"ok\":1,\"v\":3,\"pic\":\"" + hash + "\"}");

    const qvtest::ApiAnswer cleared = w.api("POST", "/api/brbpic/clear", "{}");
    EXPECT_EQ(cleared.body, "{\"ok\":true}");
    EXPECT_TRUE(wait_for([&] { return contains(w.peer_text(), "brbpic-cleared"); }));
    for (const char* f : {"brb-picture-cache.jpg", "brb-picture-thumb.jpg", "brb-picture-meta.json"})
        EXPECT_FALSE(fs::exists(w.data() / f)) << f;
    EXPECT_EQ(w.call("GET", "/api/brbpic/thumb").get("thumb").str(), "");
    EXPECT_EQ(w.api("POST", "/api/brbslate", "{\"preset\":0,\"bg\":\"preset\"}").body, "{\"ok\":1,\"v\":3,\"pic\":\"\"}");
}

// One tray goes through both parts, so the dialog count from the cancelled pick is the baseline
// for the guarded one: it has to stay at 1.
TEST(RemotePicture, CancelledDialogAndAntiCheatGuard) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    ASSERT_EQ(sim::inbox_push("file-dialog", {{"cancel", true}}), qvplat::Err::ok);
    EXPECT_EQ(w.api("POST", "/api/brbpic/pick", "{}").body, "{\"ok\":false,\"error\":\"cancelled\"}");
    EXPECT_EQ(dialogs_shown(), 1);
    // With an anti-cheat service running no dialog comes up at all.
    ASSERT_EQ(sim::set_service("EasyAntiCheat", sim::ServiceState::running), qvplat::Err::ok);
    EXPECT_EQ(w.api("POST", "/api/brbpic/pick", "{}").body, "{\"ok\":false,\"error\":\"game\"}");
    EXPECT_EQ(dialogs_shown(), 1);
    // Neither the cancelled nor the guarded pick left a picture, so there is nothing to send.
    EXPECT_EQ(w.api("POST", "/api/brbpic/send", "{}").body, "{\"ok\":false,\"error\":\"none\"}");
    // A known action with the wrong method gives 405, the bare prefix with no action 404.
    const qvtest::ApiAnswer wrong = w.api("GET", "/api/brbpic/pick");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "{\"ok\":false,\"error\":\"method\"}");
    EXPECT_EQ(w.api("POST", "/api/brbpic/status", "{}").status, 405);
    EXPECT_EQ(w.api("POST", "/api/brbpic/", "{}").status, 404);
}

// What the link version and the Streaming PC's own checks make of a send.
TEST(RemotePicture, SendByLinkVersionAndRefusals) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    struct Case {
        const char* what;
        const char* addr;
        std::vector<std::string> peer_args;
        std::string reply;  // "" = ok with the hash
    };
    // Only the first row succeeds. The 100-byte limit is below the size of the prepared 64 by 48
    // picture, the peer's own reason inactive comes back as the general rejected, and a hash that
    // differs just in letter case isn't accepted as confirmation.
    const std::vector<Case> cases = {
        {"version 3 only", "192.168.77.2", {"--offer", "v3"}, ""},
        {"version 2", "100.64.77.2", {"--offer", "v2"}, "{\"ok\":false,\"error\":\"not-v3\"}"},
        {"too big there", "192.168.77.2", {"--brbpic-max", "100"}, "{\"ok\":false,\"error\":\"still-big\"}"},
        {"refused there", "192.168.77.2", {"--brbpic-refuse", "inactive"}, "{\"ok\":false,\"error\":\"rejected\"}"},
        {"upper-case hash", "192.168.77.2", {"--brbpic-upper"}, "{\"ok\":false,\"error\":\"link\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::PairedTray w(c.addr, c.peer_args);
        ASSERT_TRUE(w.ready());
        const std::string png = write_fixture(w.data().parent_path().parent_path(), 64, 48);
        ASSERT_EQ(sim::inbox_push("file-dialog", {{"path", png}}), qvplat::Err::ok);
        const std::string hash = w.call("POST", "/api/brbpic/pick", "{}").get("hash").str();
        // A SHA-256 in hex is 64 digits; anything else means the pick failed, and the send results
        // would say nothing.
        ASSERT_EQ(hash.size(), 64u);
        const qvtest::ApiAnswer sent = w.api("POST", "/api/brbpic/send", "{}");
        EXPECT_EQ(sent.status, 200);
        // A refused send still answers 200, with the failure in the body, and must leave rx empty
        // so that the status doesn't claim a picture the peer never took.
        EXPECT_EQ(sent.body, c.reply.empty() ? "{\"ok\":true,\"hash\":\"" + hash + "\"}" : c.reply);
        EXPECT_EQ(w.call("GET", "/api/brbpic/status").get("rx").str(), c.reply.empty() ? hash : "");
    }
}

}  // namespace

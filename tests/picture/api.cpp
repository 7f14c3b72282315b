// The picture routes in-process: methods, paths and the body limit, the
// pick through the simulated file-open dialog with its refusals (nothing is
// cached after any of them), the anti-cheat guard, and one action at a time.
#include <gtest/gtest.h>

#include <future>

#include "common/json/json.h"
#include "remote/picture/picture_api.h"
#include "tests/capture/support/libjpeg.h"
#include "tests/picture/support/picture_world.h"
#include "tests/picture/support/png_file.h"

namespace {

using qvtest::PictureWorld;
namespace sim = qvplat::sim;

// The status starts at 0, so a route that forgets to set it fails the comparison with any real
// HTTP status.
struct Answer {
    int status = 0;
    std::string body;
};

Answer call(const std::string& method, const std::string& op, const std::string& body = "") {
    Answer a;
    a.body = qvremote::brbpic_api(method, "/api/brbpic/" + op, body, a.status);
    return a;
}

// The exact reply for a refusal. The picture actions send it with status 200, so a test has to
// compare the body to tell a refusal from a success.
std::string word(const char* w) { return std::string("{\"ok\":false,\"error\":\"") + w + "\"}"; }

// The answer must be queued before the call, because pick does not return until the dialog has
// been answered.
Answer pick_answering(const sim::Json& answer) {
    EXPECT_EQ(sim::inbox_push("file-dialog", answer), qvplat::Err::ok);
    return call("POST", "pick", "{}");
}

TEST(PictureApi, MethodsPathsAndBodyLimit) {
    PictureWorld world;
    struct Case {
        const char* method;
        std::string op;
        std::string body;
        int status;
        std::string reply;
    };
    // A known route with the wrong method gives 405, an unknown name 404. The limit is 1024 bytes:
    // exactly 1024 pass and 1025 do not. It is checked before the name, so "nothing" with 1025
    // bytes gives 413 and not 404. Sending without a picture is no HTTP error but a 200 with
    // "none".
    for (const Case& c : std::vector<Case>{
             {"GET", "pick", "", 405, word("method")},
             {"POST", "status", "", 405, word("method")},
             {"POST", "thumb", "", 405, word("method")},
             {"GET", "send", "", 405, word("method")},
             {"POST", "", "", 404, word("unknown")},
             {"GET", "other", "", 404, word("unknown")},
             {"GET", "status", std::string(2000, 'q'), 413, word("too-big")},
             {"POST", "nothing", std::string(1025, ' '), 413, word("too-big")},
             {"GET", "status", std::string(1024, 'q'),
              200, "{\"ok\":true,\"have\":false,\"name\":\"\",\"w\":0,\"h\":0,\"bytes\":0,\"hash\":\"\",\"rx\":\"\"}"},
             {"GET", "thumb", "", 200, "{\"ok\":true,\"thumb\":\"\"}"},
             {"POST", "send", "{}", 200, word("none")},
         }) {
        const Answer a = call(c.method, c.op, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.op;
        EXPECT_EQ(a.body, c.reply) << c.method << " " << c.op;
    }
}

TEST(PictureApi, PickedPictureIsDescribedAndCached) {
    PictureWorld world;
    const std::string png = world.file("Sunset \"evening\".png", qvtest::png_rgba(30, 20, qvtest::thirds_rgba(30, 20)));
    const Answer a = pick_answering({{"path", png}});
    EXPECT_EQ(a.status, 200);
    const qv::JsonValue v = qv::json_parse_or_null(a.body);
    // Quotes in the file name become underscores; the cache's record does not accept a name with a
    // quote in it.
    EXPECT_EQ(v.get("name").str(), "Sunset _evening_.png") << a.body;
    EXPECT_EQ(v.get("w").dump(), "30");
    // The JPEG, its thumbnail and the record.
    EXPECT_EQ(world.cache_files(), 3);
    const Answer status = call("GET", "status");
    // The expected status is cut out of the pick's own reply, from "name" up to the thumbnail, so
    // both routes must describe the picture with the same members in the same order.
    EXPECT_EQ(status.body, "{\"ok\":true,\"have\":true," + a.body.substr(a.body.find("\"name\""), a.body.find(",\"thumb\"") - a.body.find("\"name\"")) + "}");
    EXPECT_EQ(call("GET", "thumb").body, "{\"ok\":true,\"thumb\":\"" + v.get("thumb").str() + "\"}");
    // The owner window and the dialog as a person would have seen them.
    bool owner = false, dialog = false;
    // Each matching entry overwrites its flag, so with several windows or dialogs in the journal
    // the last one decides.
    for (const auto& e : sim::journal_read()) {
        if (e.value("kind", "") == "window" && e.value("class", "") == "Static" && e.value("width", -1) == 0)
            owner = e["styles"] == sim::Json({"popup", "tool_window", "topmost"});
        if (e.value("kind", "") == "file_dialog" && e.value("event", "") == "shown")
            dialog = e.value("title", "") == "Choose a waiting screen picture" &&
                     e["types"][0]["spec"] == "*.png;*.jpg;*.jpeg" && e.value("type_index", 0) == 1;
    }
    EXPECT_TRUE(owner);
    EXPECT_TRUE(dialog);
}

TEST(PictureApi, RefusedPicturesLeaveNothingCached) {
    PictureWorld world;
    const std::string good = qvtest::png_rgba(16, 16, qvtest::thirds_rgba(16, 16));
    // 60000 by 60000 is 3.6 thousand million pixels, more than a signed 32-bit number holds. The
    // refusal must name the pixel count, not a decoding error.
    const std::string bomb = qvtest::png_claiming(60000, 60000);
    std::vector<std::uint8_t> grey(32 * 32 * 3);
    // The product wraps at 256 (index 52 gives 260, stored as 4), which makes a varied pattern
    // instead of a flat area.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 5);
    const std::vector<std::uint8_t> jpeg = qvtest::libjpeg_encode(grey.data(), 32, 32, 90);
    std::string bad_marker(jpeg.begin(), jpeg.end());
    // Overwriting two bytes keeps the file's length and its ending intact, so this case tests
    // damage in the middle, unlike the truncated PNG.
    bad_marker[bad_marker.size() - 40] = '\xFF';
    bad_marker[bad_marker.size() - 39] = '\x02';  // a marker inside the picture data
    struct Case {
        const char* what;
        sim::Json answer;
        std::string reply;
    };
    // The cases share one world, so a file left behind by one refusal would also show up in the
    // checks of the next ones. The text file is named .png to show that the content decides, not
    // the extension.
    for (const Case& c : std::vector<Case>{
             {"cancelled", {{"cancel", true}}, word("cancelled")},
             {"dialog failed", {{"fail", true}}, word("decode")},
             {"truncated png", {{"path", world.file("cut.png", good.substr(0, good.size() - 30))}}, word("decode")},
             {"bomb dimensions", {{"path", world.file("bomb.png", bomb)}}, word("too-many-pixels")},
             {"jpeg with a bad marker", {{"path", world.file("bad.jpg", bad_marker)}}, word("decode")},
             {"text file", {{"path", world.file("notes.png", "just some words here")}}, word("not-image")},
         }) {
        EXPECT_EQ(pick_answering(c.answer).body, c.reply) << c.what;
        EXPECT_EQ(world.cache_files(), 0) << c.what;
    }
    // One dialog for each case: the cancelled and the failed one count as shown too.
    EXPECT_EQ(PictureWorld::dialogs_shown(), 6);
}

TEST(PictureApi, AntiCheatServiceMeansNoDialog) {
    PictureWorld world;
    ASSERT_EQ(sim::set_service("vgc", sim::ServiceState::running), qvplat::Err::ok);
    EXPECT_EQ(call("POST", "pick", "{}").body, word("game"));
    ASSERT_EQ(sim::set_service_manager_available(false), qvplat::Err::ok);
    // The service is set to stopped so that the unreachable service manager is the only reason
    // left for the second refusal.
    ASSERT_EQ(sim::set_service("vgc", sim::ServiceState::stopped), qvplat::Err::ok);
    EXPECT_EQ(call("POST", "pick", "{}").body, word("game")) << "services that cannot be checked count as a game";
    EXPECT_EQ(PictureWorld::dialogs_shown(), 0);
}

TEST(PictureApi, OneActionAtATime) {
    PictureWorld world;
    // No answer is queued yet, so this pick stays in its dialog on the other thread. The loop
    // below waits until the dialog is shown; without it, the other actions could run before the
    // pick has begun.
    auto pick = std::async(std::launch::async, [] { return call("POST", "pick", "{}"); });
    while (PictureWorld::dialogs_shown() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Send also reports busy here, though there is no picture to send: the running action is
    // checked first.
    for (const char* op : {"send", "clear", "pick"}) {
        const Answer a = call("POST", op, "{}");
        EXPECT_EQ(a.status, 200) << op;
        EXPECT_EQ(a.body, word("busy")) << op;
    }
    // Reading the status is not an action and works while the dialog is open.
    EXPECT_EQ(call("GET", "status").status, 200);
    const std::string png = world.file("p.png", qvtest::png_rgba(8, 8, qvtest::thirds_rgba(8, 8)));
    // This answer releases the waiting pick. Its width of 8 shows that the refused calls did not
    // disturb it, and get() waits for it to finish, so the clear that follows no longer meets a
    // running action.
    ASSERT_EQ(sim::inbox_push("file-dialog", {{"path", png}}), qvplat::Err::ok);
    EXPECT_EQ(qv::json_parse_or_null(pick.get().body).get("w").dump(), "8");
    // Unpaired: the clear removes the local picture without asking anyone.
    EXPECT_EQ(call("POST", "clear", "{}").body, "{\"ok\":true}");
    EXPECT_EQ(world.cache_files(), 0);
}

}  // namespace

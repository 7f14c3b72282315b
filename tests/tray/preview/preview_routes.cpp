// The preview routes, the camera grants and the camera session, on a host
// whose child cannot start (the routes read what a test puts in its state)
// and a tick the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tray/preview/camera_session.h"
#include "tray/preview/preview_host.h"
#include "tray/preview/preview_routes.h"
#include "web/api_slots.h"
#include "web/ui_api.h"

namespace {

using qvpvhost::PreviewHost;
using qvpvhost::PreviewParams;
using qvweb::ApiReply;

// Device ids are accepted as 64 lower-case characters. Tests below make bad ones by cutting off a
// character or by using capitals.
const std::string kCam(64, 'c');
const std::string kMic(64, 'd');
const std::vector<qvcap::DisplayOutput> kOneScreen = {{1, 1920, 1080, 1}};

// Calls the route functions directly, without a web server. A request still records what is wanted
// and its deadline in the shared state, while pictures, statuses and levels are there only when a
// test has put them in.
class PreviewRoutes : public ::testing::Test {
protected:
    PreviewRoutes() {
        qvpvhost::PreviewHostHooks h;
        h.program = [] { return std::vector<std::string>{"/nonexistent/quorvane"}; };
        h.tick = [this] { return tick.load(); };
        h.sender_running = [this] { return sending.load(); };
        h.anticheat = [this](bool) { return anticheat.load(); };
        host = std::make_unique<PreviewHost>(std::move(h));
    }

    ApiReply sources(const std::string& query, const qvpvhost::PreviewPrefs& prefs = {}) {
        return qvpvhost::preview_sources_api(*host, query, prefs, kOneScreen);
    }
    ApiReply frame(const std::string& name) { return qvpvhost::preview_frame_api(*host, "/api/preview/" + name); }
    // The last argument replaces the random source, so a test knows the token it will be given. A
    // source that yields nothing stands for a failed one.
    ApiReply grant(const std::string& camera, std::string token = "0123456789abcdef0123456789abcdef") {
        return qvpvhost::camera_preview_grant_api(*host, "{\"camera\":\"" + camera + "\"}", [token] { return token; });
    }
    PreviewParams wanted() {
        auto lk = host->lock();
        return host->shared().wanted;
    }
    // An empty argument leaves the stored value alone, so a test that needs a clean slot must
    // erase it first.
    void put(int slot, const std::string& status, const std::string& picture = "") {
        auto lk = host->lock();
        if (!status.empty()) host->shared().statuses[slot] = status;
        if (!picture.empty()) host->shared().frames[slot] = picture;
    }

    std::atomic<std::uint64_t> tick{500000};
    std::atomic<bool> sending{false};
    std::atomic<int> anticheat{0};
    // Declared after the atomics and so destroyed before them, because the host's hooks read them.
    std::unique_ptr<PreviewHost> host;
};

TEST_F(PreviewRoutes, SourcesListsTheScreensAndTheChosenDevices) {
    ApiReply r = sources("");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"screens\":[{\"id\":\"s1\",\"n\":1,\"label\":\"Screen 1 (main)\",\"main\":1,\"w\":1920,\"h\":1080}],"
              "\"camera\":null,\"mic\":null,\"paused\":\"\"}");
    EXPECT_FALSE(wanted().wants());
    // Names are made fit for JSON: quotes are escaped, while control characters such as 0x01 and
    // the line break are dropped, which turns the second name into DeskMic.
    r = qvpvhost::preview_sources_api(*host, "", {kCam, kMic, "Cam \"HD\"\x01", "Desk\nMic"},
                                      {{1, 2560, 1440, 0}, {2, 1920, 1080, 1}});
    EXPECT_EQ(r.body,
              "{\"screens\":[{\"id\":\"s1\",\"n\":1,\"label\":\"Screen 1\",\"main\":0,\"w\":2560,\"h\":1440},"
              "{\"id\":\"s2\",\"n\":2,\"label\":\"Screen 2 (main)\",\"main\":1,\"w\":1920,\"h\":1080}],"
              "\"camera\":{\"id\":\"cam\",\"name\":\"Cam \\\"HD\\\"\"},\"mic\":{\"id\":\"mic\",\"name\":\"DeskMic\"},"
              "\"paused\":\"\"}");
}

TEST_F(PreviewRoutes, SourcesWidthsAndWhatIsAskedFor) {
    // A width is held between 160 and 320, so 999 gives 320 and 50 gives 160. Text that is no
    // number gives 160, but a missing or empty value gives 320. The row with 250 must stay last,
    // because the end of the test expects that width.
    const std::pair<const char*, int> widths[] = {
        {"&w=999", 320}, {"&w=50", 160}, {"&w=abc", 160}, {"&w=", 320}, {"", 320}, {"&w=250", 250}};
    for (const auto& [w, expect] : widths) {
        EXPECT_EQ(sources(std::string("screens=1&mic=") + kMic + w).status, 200) << w;
        const PreviewParams p = wanted();
        EXPECT_EQ(p.width, expect) << w;
        EXPECT_TRUE(p.screens_on);
        EXPECT_EQ(p.screen_count, 1);
        EXPECT_EQ(p.mic_id, kMic);
    }
    // A bad id changes nothing; asking for nothing neither.
    const std::uint64_t deadline = [&] {
        auto lk = host->lock();
        return host->shared().deadline;
    }();
    // Moves the clock so that a renewed deadline would differ from the one just read.
    tick += 500;
    // The id is one character short. The request is refused as a whole, so its valid screens=1
    // does not count either.
    EXPECT_EQ(sources("screens=1&cam=" + kCam.substr(1)).body, "{\"error\":\"device\"}");
    EXPECT_EQ(sources("mic=" + std::string(64, 'D')).status, 400);
    EXPECT_EQ(sources("screens=0").status, 200);
    auto lk = host->lock();
    EXPECT_EQ(host->shared().deadline, deadline);
    EXPECT_EQ(host->shared().wanted.width, 250);
}

TEST_F(PreviewRoutes, PausedAnswers) {
    // While paused, the source list still answers 200 and names the reason, so a page can show it.
    // Pictures, levels and grants answer 409 instead.
    sending = true;
    const ApiReply s = sources("screens=1");
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.body.find(",\"paused\":\"sending\"}"), std::string::npos);
    const std::string live = "{\"error\":\"Preview paused while live\",\"paused\":\"sending\"}";
    for (const ApiReply& r : {frame("s1.jpg"), qvpvhost::preview_levels_api(*host), grant(kCam)}) {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, live);
    }
    sending = false;
    // An answer other than 0 pauses the preview, so -1 has the same effect as 1.
    anticheat = -1;
    const ApiReply r = frame("s1.jpg");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"Paused while a game with anti-cheat is running\",\"paused\":\"anticheat\"}");
    anticheat = 0;
    EXPECT_TRUE(host->hold_for_start());
    EXPECT_EQ(frame("s1.jpg").body, live);
    host->release_hold();
}

TEST_F(PreviewRoutes, TileNames) {
    // Names are matched exactly: s0, s9 and s12 are no tiles, and neither a capital S nor another
    // file ending is accepted. A valid name with nothing started gives 404 as well, so the body is
    // what tells the two cases apart.
    for (const char* name : {"s9.jpg", "s0.jpg", "s1.png", ".jpg", "stop", "s12.jpg", "cam.jpeg", "S1.jpg"}) {
        const ApiReply r = frame(name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, "{\"error\":\"path\"}") << name;
    }
    for (const char* name : {"s1.jpg", "cam.jpg"}) {
        const ApiReply r = frame(name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, "{\"error\":\"Not started: ask /api/sources first\"}") << name;
    }
}

TEST_F(PreviewRoutes, TileAnswersFollowTheSlotStatus) {
    sources("screens=1");
    // The letter p ends the hex escape before it. A letter from a to f in that place would be read
    // as part of the escape and change the bytes.
    const std::string jpeg = "\xFF\xD8picture\xFF\xD9";
    struct Case {
        const char* status;
        bool picture;
        int code;
        std::string body;
    };
    const std::string cant = "{\"error\":\"Can't show this screen right now\",\"state\":\"";
    // The status decides whether a stored picture may be shown. A busy screen or a format problem
    // keeps the last picture on show, but a protected screen or a missing camera hides it and
    // answers 503. No status, or one that the route does not know, gives an empty 204.
    const Case cases[] = {
        {"", false, 204, ""},
        {"ok", true, 200, jpeg},
        {"screen_protected", true, 503, cant + "screen_protected\"}"},
        {"screen_busy", true, 200, jpeg},
        {"screen_busy", false, 503, cant + "screen_busy\"}"},
        {"screen_missing", false, 503, cant + "screen_missing\"}"},
        {"screen_format", true, 200, jpeg},
        {"camera_busy", false, 503, "{\"error\":\"Camera busy (used by another app)\",\"state\":\"camera_busy\"}"},
        {"camera_none", true, 503, "{\"error\":\"That camera isn't connected\",\"state\":\"camera_none\"}"},
        {"camera_not_yet", false, 204, ""},
    };
    for (const auto& c : cases) {
        {
            // The inner block lets go of the lock before put takes it again.
            auto lk = host->lock();
            host->shared().statuses.erase(2);
            host->shared().frames.erase(2);
        }
        put(2, c.status, c.picture ? jpeg : "");
        // Slot 2 is answered from its state alone, although the request above asked for a single
        // screen.
        const ApiReply r = frame("s2.jpg");
        EXPECT_EQ(r.status, c.code) << c.status;
        EXPECT_EQ(r.body, c.body) << c.status;
        EXPECT_EQ(r.content_type, c.code == 200 ? "image/jpeg" : "") << c.status;
    }
}

TEST_F(PreviewRoutes, Levels) {
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":null}");
    sources("mic=" + kMic);
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":{\"state\":\"starting\"}}");
    {
        auto lk = host->lock();
        // Shown with one decimal, so -6.04 comes out as -6.0.
        host->shared().mic_peak_db = -6.04f;
        host->shared().mic_clip = true;
        host->shared().mic_tick = tick.load();
    }
    // A level that is 1000 ticks old still counts. After 500 more it is too old, and the
    // microphone is reported as starting again.
    tick += 1000;
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":{\"peak_db\":-6.0,\"clip\":1,\"state\":\"ok\"}}");
    tick += 500;
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":{\"state\":\"starting\"}}");
    // Slot 10 belongs to the microphone. A failure status there takes the place of starting, so a
    // page does not wait for a level that will not come.
    put(10, "mic_fail");
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":{\"state\":\"fail\"}}");
    put(10, "mic_none");
    EXPECT_EQ(qvpvhost::preview_levels_api(*host).body, "{\"mic\":{\"state\":\"none\"}}");
}

TEST_F(PreviewRoutes, GrantsAndTheirCheck) {
    EXPECT_EQ(grant(std::string(64, 'C')).body, "{\"error\":\"device\"}");
    EXPECT_EQ(grant(kCam.substr(1)).status, 400);
    const std::string t1 = "0123456789abcdef0123456789abcdef";
    ApiReply r = grant(kCam, t1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"grant\":\"" + t1 + "\"}");

    // Unused for 11 s: refused.
    tick += 11000;
    r = sources("cam=" + kCam + "&grant=" + t1);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"code\":\"camera_grant\",\"error\":\"Press Show camera again.\"}");

    // First used after 5 s, then again a minute later.
    const std::string t2 = "fedcba9876543210fedcba9876543210";
    EXPECT_EQ(grant(kCam, t2).status, 200);
    // The time limit applies to the first use. Used after 5000 ticks, the grant is marked as in
    // use and still holds 60000 ticks later.
    tick += 5000;
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t2).status, 200);
    EXPECT_EQ(wanted().camera_id, kCam);
    tick += 60000;
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t2).status, 200);

    // A failed random source keeps the grant; a new one replaces it.
    EXPECT_EQ(grant(kCam, "").status, 500);
    EXPECT_EQ(grant(kCam, "").body, "{\"error\":\"Quorvane could not start the camera preview.\"}");
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t2).status, 200);
    // There is one grant at a time: the new token ends the old one, although that one was in use.
    EXPECT_EQ(grant(kCam, t1).status, 200);
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t2).status, 403);

    // The check by itself.
    qvpvhost::PreviewGrant g;
    g.token = "tok";
    g.camera_id = kCam;
    g.issued = 1000;
    // The tick is unsigned, so a plain 999 - 1000 would wrap to a huge number. An earlier tick has
    // to be a clear refusal.
    EXPECT_FALSE(qvpvhost::preview_grant_check(g, kCam, "tok", 999)) << "a tick before the issue";
    EXPECT_FALSE(qvpvhost::preview_grant_check(g, kMic, "tok", 1500));
    // A token that is only the beginning of the right one must not pass.
    EXPECT_FALSE(qvpvhost::preview_grant_check(g, kCam, "to", 1500));
    EXPECT_FALSE(g.in_use);
    // The age is 11000 - 1000 = 10000, which is still accepted. The refused checks before it must
    // have left in_use false.
    EXPECT_TRUE(qvpvhost::preview_grant_check(g, kCam, "tok", 11000));
    EXPECT_TRUE(g.in_use);
    qvpvhost::PreviewGrant empty;
    EXPECT_FALSE(qvpvhost::preview_grant_check(empty, "", "", 0));
}

TEST_F(PreviewRoutes, StoppingClearsTheGrantAndEnsureDropsAnUngrantedCamera) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(grant(kCam, t).status, 200);
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t).status, 200);
    // Stopping ends the grant even when the wanted sources are kept. The camera then needs a new
    // grant before a request may name it again.
    host->stop(false);
    EXPECT_EQ(wanted().camera_id, kCam) << "a stop without forget keeps what is wanted";
    EXPECT_EQ(sources("cam=" + kCam + "&grant=" + t).status, 403);
    host->stop(true);
    EXPECT_FALSE(wanted().wants());
    // Without a grant in use, ensure leaves the camera out.
    PreviewParams p;
    p.camera_id = kCam;
    p.mic_id = kMic;
    // Calls the host directly and so goes round the grant check in the route. The host has its own
    // rule: it drops the camera and keeps the microphone.
    host->ensure(p);
    EXPECT_EQ(wanted().camera_id, "");
    EXPECT_EQ(wanted().mic_id, kMic);
}

// Feeds messages straight into a state object, with no host or process. Type 1 carries a picture,
// 2 a microphone level and 3 a status text; the last argument is the tick to record.
TEST(PreviewApply, MessagesChangeTheSharedState) {
    qvpvhost::PreviewShared s;
    const auto msg = [](std::uint8_t type, std::uint8_t slot, std::string payload) {
        return qvcap::PreviewMessage{type, slot, std::move(payload)};
    };
    const auto level = [&](float db) {
        const auto p = qvcap::preview_level_payload(db, true);
        return msg(2, 10, std::string(p.begin(), p.end()));
    };
    const std::string jpeg = "\xFF\xD8..\xFF\xD9";
    PreviewHost::apply(s, msg(1, 2, jpeg), 10);
    EXPECT_EQ(s.frames[2], jpeg);
    EXPECT_EQ(s.statuses[2], "ok");
    // The end marker is missing, as in a picture that was cut short. The earlier complete picture
    // has to stay.
    PreviewHost::apply(s, msg(1, 2, "\xFF\xD8.."), 11);
    EXPECT_EQ(s.frames[2], jpeg) << "a picture that does not end in FF D9 is ignored";
    // This status also removes the stored picture, so the protected screen's last image is not
    // shown again. The next whole picture fills the slot.
    PreviewHost::apply(s, msg(3, 2, "screen_protected"), 12);
    EXPECT_EQ(s.frames.count(2), 0u);
    EXPECT_EQ(s.statuses[2], "screen_protected");
    PreviewHost::apply(s, msg(1, 2, jpeg), 13);
    EXPECT_EQ(s.frames.count(2), 1u);

    // Must run before the accepted levels, because it relies on mic_tick still being 0. The limits
    // are inclusive: -200 and 20 pass, while -200.5 and 25 do not.
    for (float bad : {std::nanf(""), 25.0f, -200.5f, std::numeric_limits<float>::infinity()}) {
        PreviewHost::apply(s, level(bad), 20);
        EXPECT_EQ(s.mic_tick, 0u) << bad;
    }
    for (float ok : {-200.0f, 20.0f, -6.0f}) {
        PreviewHost::apply(s, level(ok), 30);
        EXPECT_EQ(s.mic_peak_db, ok);
        EXPECT_TRUE(s.mic_clip);
        EXPECT_EQ(s.mic_tick, 30u);
    }
    EXPECT_EQ(s.statuses[10], "ok");
}

// Calling json does more than print: it compares the peer with that of the call before and raises
// the epoch when it has changed. The order of the calls is therefore part of the test.
TEST(CameraSession, EpochPeerAndMembers) {
    qvpvhost::CamSession cs;
    cs.start();
    EXPECT_EQ(cs.id().size(), 32u);
    qvlink::Pairing p;
    EXPECT_EQ(cs.json(p, false), ",\"cam_session\":\"" + cs.id() + "\",\"cam_epoch\":1,\"cam_peer\":\"\"");
    p.paired = true;
    p.kid = "0011223344556677";
    EXPECT_NE(cs.json(p, false).find("\"cam_epoch\":1,\"cam_peer\":\"0011223344556677\""), std::string::npos)
        << "the first peer seen does not raise the epoch";
    p.kid = "8899aabbccddeeff";
    EXPECT_NE(cs.json(p, false).find("\"cam_epoch\":2,\"cam_peer\":\"8899aabbccddeeff\""), std::string::npos);
    EXPECT_NE(cs.json(p, true).find("\"cam_epoch\":3,\"cam_peer\":\"\""), std::string::npos) << "a cloud link";
    // A key id with a dot in it is reported as no peer. The cloud link before it had no peer
    // either, so the epoch stays at 3.
    p.kid = "a.b";
    EXPECT_NE(cs.json(p, false).find("\"cam_epoch\":3,\"cam_peer\":\"\""), std::string::npos);
    // The epoch has 32 bits. After the largest value it goes on with 1 and skips 0.
    cs.set_epoch(0xFFFFFFFFu);
    cs.epoch_bump();
    EXPECT_EQ(cs.epoch(), 1u);
}

TEST(CameraSession, CameraOffRequest) {
    qvtest::TempDir dir("qv-camera-off");
    qvpvhost::CamSession cs;
    cs.start();
    // Without a request id no file is written and the result is false, yet the epoch still goes
    // from 1 to 2.
    EXPECT_FALSE(qvpvhost::camera_off_request(cs, "", dir.path));
    EXPECT_EQ(cs.epoch(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "camera-off-request.txt"));
    EXPECT_TRUE(qvpvhost::camera_off_request(cs, "4f2a9c", dir.path));
    EXPECT_EQ(cs.epoch(), 3u);
    // Opened as binary so that the line end is compared byte for byte.
    std::ifstream in(dir.path / "camera-off-request.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "4f2a9c\n");
}

TEST(PreviewRouteTable, StopIsPostOnlyAndAnswersOk) {
    qvweb::ApiSlots& slots = qvweb::api_slots();
    // The slots are shared by the whole program, so the old ones are put back at the end. One of
    // the new functions refers to the local counter and must not stay behind. Keep to EXPECT in
    // between, as a failed ASSERT would return before the restore.
    const qvweb::ApiSlots saved = slots;
    int stops = 0;
    slots.preview_stop = [&] { ++stops; };
    slots.preview_frame = [](const qvweb::ApiRequest& r) {
        return qvweb::ApiReply{200, "image/jpeg", "frame for " + r.path, ""};
    };
    // The stop path lies among the tile paths, but a GET must reach neither the stop function nor
    // the picture function; the count of 1 further down includes this call.
    qvweb::ApiRequest get{"GET", "/api/preview/stop", "", "", ""};
    ApiReply r = qvweb::ui_api(get);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"error\":\"method\"}");
    qvweb::ApiRequest post{"POST", "/api/preview/stop", "", "", "{}"};
    r = qvweb::ui_api(post);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":1}");
    EXPECT_EQ(stops, 1);
    qvweb::ApiRequest tile{"GET", "/api/preview/s1.jpg", "w=320", "", ""};
    r = qvweb::ui_api(tile);
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(r.body, "frame for /api/preview/s1.jpg");
    slots = saved;
}

}  // namespace

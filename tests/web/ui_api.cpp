// The route table through mock slots: order, method rules, unfilled slots,
// and the action log around Start and Stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/ui_api.h"

namespace {

using qvweb::ApiReply;
using qvweb::ApiRequest;
using qvweb::ApiSlots;

// Fills every route slot with a recorder that answers the slot's name, and
// puts the slots back to empty at the end.
class Routes : public ::testing::Test {
protected:
    // The slots are global, so the fixture starts from an empty table and no filler from another
    // test can answer. Filling nearly all of them lets a test see from the body which slot a path
    // reached.
    void SetUp() override {
        ApiSlots& s = qvweb::api_slots();
        s = ApiSlots();
        // The name is captured by value because the recorder is called long after rec has
        // returned. The answer's body is that name, and calls receives the name, method and path
        // as the slot saw them, which may differ from the path requested.
        auto rec = [this](std::string name) {
            return [this, name](const ApiRequest& r) {
                calls.push_back(name + " " + r.method + " " + r.path);
                return ApiReply{200, {}, name, {}};
            };
        };
// The macro uses its argument twice, as the member and, through #n, as the text it answers, so the
// two cannot drift apart.
#define SLOT(n) s.n = rec(#n)
        SLOT(sources); SLOT(soundcheck); SLOT(edit); SLOT(brbpic); SLOT(brbslate); SLOT(levels);
        SLOT(local_levels); SLOT(window); SLOT(window_here); SLOT(camera_preview); SLOT(preview_frame);
        SLOT(preview_remote); SLOT(dest_get); SLOT(dest_set); SLOT(golive); SLOT(endlive);
        SLOT(telemetry_notice); SLOT(telemetry_settings); SLOT(telemetry_preview); SLOT(telemetry_id);
        SLOT(telemetry_delete); SLOT(prefs); SLOT(musiccheck); SLOT(streamtest); SLOT(windows);
        SLOT(audio_endpoints); SLOT(personal_devices); SLOT(audioapps); SLOT(exclude_apps); SLOT(feedback_send);
        SLOT(diag_bundle); SLOT(diag); SLOT(support_logs); SLOT(autostart); SLOT(cloud_upload_result);
        SLOT(cloud_select); SLOT(pair); SLOT(personal_pick); SLOT(mic_mix); SLOT(camera_off); SLOT(start);
        SLOT(test_tone); SLOT(sync_fix); SLOT(fixaudio); SLOT(soundpick); SLOT(stop);
#undef SLOT
        // This slot and soundcheck_cancel take no request and return no reply, so the route has to
        // make up the answer itself: {"ok":1} for /api/preview/stop.
        s.preview_stop = [this] { calls.push_back("preview_stop"); };
        s.soundcheck_cancel = [this] { calls.push_back("soundcheck_cancel"); };
        // The updater decides for itself whether a path is its own. Returning false lets the table
        // go on, so it must not touch calls or out before the prefix test.
        s.updater = [this](const ApiRequest& r, ApiReply& out) {
            if (!r.path.starts_with("/api/update-")) return false;
            calls.push_back("updater " + r.path);
            out.body = "updater";
            return true;
        };
        // The line arrives as a view, so a string copy is stored rather than a view of text that
        // may be gone later.
        s.action_log = [this](std::string_view line) { log.emplace_back(line); };
        s.clear_tray_notice = [this] { ++notices_cleared; };
    }
    // The installed lambdas hold this, so they must be gone before the fixture is destroyed.
    void TearDown() override { qvweb::api_slots() = ApiSlots(); }

    // The argument becomes the query for GET and the body for any other method.
    static ApiReply call(const std::string& method, const std::string& path, const std::string& arg = {}) {
        ApiRequest r;
        r.method = method;
        r.path = path;
        (method == "GET" ? r.query : r.body) = arg;
        return qvweb::ui_api(r);
    }

    std::vector<std::string> calls;
    std::vector<std::string> log;
    int notices_cleared = 0;
};

TEST_F(Routes, OrderAndMethodRules) {
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    // An unmatched path depends on the method: GET gives 405 with this body, POST gives 404 with
    // the path one.
    const std::string method = "{\"error\":\"method\"}";
    const std::string path = "{\"error\":\"path\"}";
    // Several rows depend on the order of the table. /api/edit/soundcheck/play must reach
    // soundcheck although /api/edit/ paths go to edit, /api/diag/bundle/view must not end in diag,
    // and /api/preview/stop and the .jpg path must be told apart from plain /api/preview. A wrong
    // method is not uniform either: POST to /api/levels falls through to 404, while POST to
    // /api/status-ro and /api/telemetry/preview is refused with 405.
    const std::vector<Case> cases = {
        {"GET", "/api/nothing", 405, method},
        {"POST", "/api/nothing", 404, path},
        {"POST", "/api/status-ro", 405, method},
        {"POST", "/api/levels", 404, path},
        {"GET", "/api/levels", 200, "levels"},
        {"GET", "/api/preview/stop", 405, method},
        {"POST", "/api/preview/stop", 200, "{\"ok\":1}"},
        {"GET", "/api/preview/s1.jpg", 200, "preview_frame"},
        {"GET", "/api/preview", 200, "preview_remote"},
        {"GET", "/api/cloud/config", 404, "{\"error\":\"Cloud PCs are not part of this version.\"}"},
        {"GET", "/api/cloud/passes", 404, "{\"error\":\"Cloud PCs are not part of this version.\"}"},
        {"POST", "/api/cloud/config", 404, path},
        {"GET", "/api/autostart", 200, "autostart"},
        {"POST", "/api/autostart", 200, "autostart"},
        {"GET", "/api/mixer-choice", 405, method},
        {"POST", "/api/mixer-choice", 409, "{\"error\":\"This build doesn't use a mixer app for Desktop.\"}"},
        {"POST", "/api/edit/soundcheck/play", 200, "soundcheck"},
        {"GET", "/api/edit/scene", 200, "edit"},
        {"GET", "/api/pair", 405, method},
        {"POST", "/api/pair", 200, "pair"},
        {"GET", "/api/prefs", 200, "prefs"},
        {"POST", "/api/prefs", 200, "prefs"},
        {"GET", "/api/camera-preview", 405, method},
        {"POST", "/api/telemetry/preview", 405, method},
        {"GET", "/api/telemetry/delete", 405, method},
        {"GET", "/api/dest", 200, "dest_get"},
        {"POST", "/api/dest", 200, "dest_set"},
        {"POST", "/api/update-check", 200, "updater"},
        {"GET", "/api/diag/bundle/view", 200, "diag_bundle"},
        {"GET", "/api/diag", 200, "diag"},
        {"POST", "/api/diag", 404, path},
        {"GET", "/api/start", 405, method},
        {"POST", "/api/golive", 200, "golive"},
        {"GET", "/api/window/here", 200, "window_here"},
        {"POST", "/api/brbpic/x", 200, "brbpic"},
        {"GET", "/api/exclude-apps", 200, "exclude_apps"},
        {"POST", "/api/personal-pick", 200, "personal_pick"},
    };
    // The calls pile up in calls over the whole table, and the checks after the loop search that
    // record.
    for (const Case& c : cases) {
        const ApiReply r = call(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    // The soundcheck slot gets the path after its prefix, and Go Live ends
    // the sound check first.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "soundcheck POST play"), calls.end());
    const auto cancel = std::find(calls.begin(), calls.end(), "soundcheck_cancel");
    ASSERT_NE(cancel, calls.end());
    // The entry straight after the cancel must be golive, so a call slipped between the two would
    // fail the test.
    EXPECT_EQ(*(cancel + 1), "golive POST /api/golive");
}

TEST_F(Routes, StatusRoAndStateAnswerBeforeTheirFallThrough) {
    // SetUp leaves the status_ro slot empty, so this shows that the route answers 200 without it,
    // unlike the slots that give 501.
    const ApiReply ro = call("GET", "/api/status-ro");
    EXPECT_EQ(ro.status, 200);
    EXPECT_TRUE(ro.body.starts_with("{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\""));
    const ApiReply state = call("GET", "/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(state.body.starts_with("{\"cloud_link_available\":0,")) << state.body;
    // Only GET is answered for this path; POST runs on to the end of the table.
    EXPECT_EQ(call("POST", "/api/state").status, 404);
}

TEST_F(Routes, UnfilledSlotsAnswer501) {
    // This drops the recorders SetUp has just installed, the updater among them.
    qvweb::api_slots() = ApiSlots();
    // The paths cover slots of different kinds: ordinary ones, preview_stop with its own
    // signature, and the updater, whose absence gives 501 only for its own prefix.
    for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/pair"}, {"GET", "/api/prefs"}, {"POST", "/api/personal-pick"}, {"GET", "/api/autostart"},
             {"POST", "/api/preview/stop"}, {"POST", "/api/update-install"}, {"POST", "/api/golive"}}) {
        const ApiReply r = call(m, p);
        EXPECT_EQ(r.status, 501) << p;
        EXPECT_EQ(r.body, "{\"error\":\"Not in this build yet\"}") << p;
    }
    // Without an updater the other paths go on down the table.
    EXPECT_EQ(call("GET", "/api/nothing").status, 405);
}

TEST_F(Routes, ActionLogAroundStartAndStop) {
    ApiSlots& s = qvweb::api_slots();
    ApiReply start_reply{200, {}, "{\"ok\":1,\"spawn\":3}", {}};
    // The reply is captured by reference, so each case can change the answer without installing
    // the slot again.
    s.start = [&](const ApiRequest&) { return start_reply; };

    // watchdog and resume are arguments of ui_api, not part of the body, so a request body cannot
    // claim them.
    struct Case {
        std::string body;
        bool watchdog, resume;
        ApiReply reply;
        std::vector<std::string> lines;
    };
    // The origin is the watchdog or resume flag if set; otherwise a stop_gen in the body means the
    // app button, and none means the tray menu. For the target, card wins over display in the
    // second case, and a body with no key for it means window. A spawn of 0 or none at all reads
    // as already running. A refusal logs the status and the error text, so a reply without an
    // error leaves a trailing space.
    const std::vector<Case> cases = {
        {"{\"stop_gen\":4}", false, false, {200, {}, "{\"spawn\":3}", {}},
         {"start (app button) window: requested", "start (app button) window: ok (spawn 3)"}},
        {"{\"stop_gen\":4,\"card\":1,\"display\":1}", false, false, {200, {}, "{\"spawn\":0}", {}},
         {"start (app button) capture card: requested", "start (app button) capture card: ok (already running)"}},
        {"{\"whole\":1}", true, false, {200, {}, "{}", {}},
         {"start (watchdog restart) whole screen: requested", "start (watchdog restart) whole screen: ok (already running)"}},
        {"{\"display\":1}", false, true, {409, {}, "{\"error\":\"Busy\"}", {}},
         {"start (resume) screen: requested", "start (resume) screen: refused 409 Busy"}},
        {"{}", false, false, {409, {}, "{}", {}},
         {"start (tray menu or --start-sending) window: requested",
          "start (tray menu or --start-sending) window: refused 409 "}},
    };
    for (const Case& c : cases) {
        // The log is emptied per case, because the comparison covers the whole vector.
        log.clear();
        start_reply = c.reply;
        std::int32_t status = 200;
        const std::string body = qvweb::ui_api("POST", "/api/start", c.body, status, c.watchdog, c.resume, 7);
        EXPECT_EQ(status, c.reply.status);
        EXPECT_EQ(body, c.reply.body);
        EXPECT_EQ(log, c.lines) << c.body;
    }

    log.clear();
    s.stop = [](const ApiRequest&) { return ApiReply{200, {}, "{\"ok\":1,\"spawn\":5}", {}}; };
    std::int32_t status = 200;
    qvweb::ui_api("POST", "/api/stop", "", status);
    // Unlike a start, a stop logs no spawn number, even though this reply carries 5.
    EXPECT_EQ(log, (std::vector<std::string>{"stop: requested", "stop: ok"}));
    // Five starts and one stop make 6, so the two starts refused with 409 clear the notice as
    // well.
    EXPECT_EQ(notices_cleared, 6);

    // A route that throws passes the exception on and leaves the wrapper ready.
    s.stop = [](const ApiRequest&) -> ApiReply { throw std::runtime_error("x"); };
    // The exception must reach the caller unchanged. The stop that follows has to log its usual
    // two lines, which would fail if state from the aborted call were left behind.
    EXPECT_THROW(qvweb::ui_api("POST", "/api/stop", "", status), std::runtime_error);
    log.clear();
    s.stop = [](const ApiRequest&) { return ApiReply{200, {}, "{}", {}}; };
    qvweb::ui_api("POST", "/api/stop", "", status);
    EXPECT_EQ(log.size(), 2u);
}

TEST(Helpers, CommandTextLowerAndStopGen) {
    EXPECT_TRUE(qvweb::command_text_ok("Game Window - 1"));
    // Line breaks, double quotes and backslashes are each enough to refuse the text; spaces and
    // hyphens are fine.
    for (const char* bad : {"a\rb", "a\nb", "a\"b", "a\\b"}) EXPECT_FALSE(qvweb::command_text_ok(bad)) << bad;
    // The two bytes are a UTF-8 capital letter and must come back unchanged, since only A to Z are
    // lowered.
    EXPECT_EQ(qvweb::lower_ascii("LivePC-\xC3\x89"), "livepc-\xC3\x89");
    EXPECT_TRUE(qvweb::stop_gen_matches(0, 0));
    EXPECT_TRUE(qvweb::stop_gen_matches(5, 5));
    // Equal is not enough: a negative number never matches, so -1 cannot pass by being compared
    // with itself.
    EXPECT_FALSE(qvweb::stop_gen_matches(-1, -1));
    EXPECT_FALSE(qvweb::stop_gen_matches(4, 5));
}

}  // namespace

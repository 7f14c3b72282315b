// The Start and Stop handlers in-process, with no sender anywhere: the
// refusals before a spawn and whole reply strings of the Stop roads that need
// no sender. (Roads with a sender run end to end in tests/e2e/tray/.)
#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/process/own_exe.h"
#include "platform/sim/control.h"
#include "tests/tray/data_folder_fixture.h"
#include "tray/preview/preview_host.h"
#include "tray/supervise/sender_control.h"
#include "tray/supervise/start_stop.h"

namespace qv {
namespace {

struct StartStopTest : qvtest::DataFolderTest {
    qvplat::sim::TempMachine machine;  // this test's own kernel objects
    void SetUp() override {
        DataFolderTest::SetUp();
        SenderControl& c = sender_control();
        c.tray_run = "0123456789abcdef";
        c.ledger = SpawnLedger{};
        c.exit.clear();
    }
    static qvweb::ApiReply post(qvweb::ApiReply (*h)(const qvweb::ApiRequest&), const std::string& body,
                                const std::string& method = "POST") {
        qvweb::ApiRequest r;
        r.method = method;
        r.body = body;
        return h(r);
    }
};

TEST_F(StartStopTest, StartRefusalsBeforeTheSpawn) {
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"{\"card\":\"1\"}", 400, "{\"error\":\"Invalid capture mode\"}"},
        {"{\"card\":2}", 400, "{\"error\":\"Invalid capture mode\"}"},
        {"{\"card\":-1}", 400, "{\"error\":\"Invalid capture mode\"}"},
        {"[1]", 400, "{\"error\":\"Invalid capture mode\"}"},
        {"{\"card\":1,\"synthetic\":1}", 400, "{\"error\":\"Choose one capture mode\"}"},
        {"{\"card\":1,\"display\":1}", 400, "{\"error\":\"Choose one capture mode\"}"},
        {"{\"stop_gen\":3,\"tray_run\":\"0123456789abcdef\"}", 409,
         "{\"code\":\"canceled\",\"error\":\"Start canceled: you pressed Stop.\"}"},
        // The ffmpeg folder beside the test program is made unreadable below.
        {"{\"card\":1,\"display\":0}", 500, "{\"error\":\"Missing video parts \xE2\x80\x94 reinstall Quorvane\"}"},
    };
    const std::string lib = (qvplat::own_exe_path().parent_path() / "ffmpeg" / "libavutil.so.57").string();
    qvplat::fault::set("files.attributes.fail:" + lib);
    for (const Case& c : cases) {
        const qvweb::ApiReply r = post(start_sender, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    qvplat::fault::clear("files.attributes.fail:" + lib);
    EXPECT_TRUE(sender_control().exit.missing_parts.load());
    EXPECT_EQ(post(start_sender, "{}", "GET").status, 405);
    EXPECT_EQ(sender_control().ledger.spawn, 0u);
}

// A Start holds the previews; every way out gives them back, or they would
// stay paused until the tray restarts.
TEST_F(StartStopTest, EveryRefusalAfterThePreviewHoldReleasesIt) {
    const std::string lib = (qvplat::own_exe_path().parent_path() / "ffmpeg" / "libavutil.so.57").string();
    qvplat::fault::set("files.attributes.fail:" + lib);
    qvweb::ApiReply r = post(start_sender, "{\"display\":1}");
    qvplat::fault::clear("files.attributes.fail:" + lib);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(qvpvhost::preview_host().pause_reason(), "");
    r = post(start_sender, "{\"display\":1,\"hwnd\":\"12a\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"window\"}");
    EXPECT_EQ(qvpvhost::preview_host().pause_reason(), "");
}

// A Start forgets why the last sender ended: the flags the state shows
// (missing parts, no encoder, no lease, stopped before sending, no window
// capture) belong to that run, even when this Start's spawn then fails.
TEST_F(StartStopTest, AStartClearsTheLastRunsExitFlags) {
    ExitFlags& e = sender_control().exit;
    for (std::atomic<bool>* f : {&e.missing_parts, &e.no_encoder, &e.no_lease, &e.stop_before_send, &e.no_window_capture})
        f->store(true);
    qvplat::fault::set("process.spawn");
    const qvweb::ApiReply r = post(start_sender, "{\"display\":1,\"monitor\":9}");
    qvplat::fault::clear("process.spawn");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"Could not start the Sender\"}");
    EXPECT_FALSE(e.missing_parts || e.no_encoder || e.no_lease || e.stop_before_send || e.no_window_capture);
}

TEST_F(StartStopTest, RestartWithoutASpawnGenerationIsRefused) {
    qvweb::ApiRequest r;
    r.method = "POST";
    r.body = "{\"display\":1}";
    r.watchdog_restart = true;
    r.restart_spawn = 4;
    const qvweb::ApiReply reply = start_sender(r);
    EXPECT_EQ(reply.status, 409);
    // The spawn stop generation is none (-1), so the stop generation check refuses it first.
    EXPECT_EQ(reply.body, "{\"code\":\"stale\",\"error\":\"Sender restart canceled: sending was stopped\"}");
}

TEST_F(StartStopTest, StopRepliesWithoutASender) {
    // Another tray run's op.
    qvweb::ApiReply r = post(stop_sender, "{\"op\":\"a1\",\"tray_run\":\"ffffffffffffffff\"}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body,
              "{\"code\":\"stale_run\",\"error\":\"Quorvane restarted since you pressed Stop. Press Stop feed "
              "again.\",\"stop_gen\":0,\"tray_run\":\"0123456789abcdef\",\"target\":0,\"stop_op\":\"a1\"}");
    // Meant for another spawn.
    r = post(stop_sender, "{\"expect\":7}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":1,\"superseded\":1,\"stop_gen\":0,\"tray_run\":\"0123456789abcdef\",\"target\":7}");
    // Nothing runs: the wait road finds it gone at once; the Stop is made durable.
    r = post(stop_sender, "{\"op\":\"b2\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":1,\"stop_gen\":1,\"tray_run\":\"0123456789abcdef\",\"target\":0,\"stop_op\":\"b2\"}");
    EXPECT_TRUE(std::filesystem::exists(folder / "sender-stop-gen.txt"));
    r = post(stop_sender, "{\"op\":\"b2\"}");
    EXPECT_EQ(r.body, "{\"ok\":1,\"dup\":1,\"stop_gen\":1,\"tray_run\":\"0123456789abcdef\",\"target\":0,"
                      "\"stop_op\":\"b2\"}");
}

TEST_F(StartStopTest, StopEverythingWithNothingAnywhereIsProvenAtOnce) {
    const qvweb::ApiReply r = post(stop_sender, "{\"everything\":1}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":1,\"everything\":1,\"proven\":1,\"stop_gen\":1,\"tray_run\":\"0123456789abcdef\","
                      "\"target\":0}");
    EXPECT_FALSE(std::filesystem::exists(folder / "sender-stop-request.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "sender-stop-all.txt"));
}

}  // namespace
}  // namespace qv

/*
 * Drives the HTTP routes of the two checks and the file that keeps the Music check marks. Requests
 * are built by hand and passed to the route functions with a runner and callbacks, so a start is
 * only counted and no check begins. The last test follows the marks from file to number and back,
 * then through the process's own runner, which needs the data folder redirected first.
 */
#include "checks/check_runners.h"

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvchecks;

qvweb::ApiRequest post(const std::string& body) {
    qvweb::ApiRequest r;
    r.method = "POST";
    r.path = "/api/musiccheck";
    r.body = body;
    return r;
}

// A connect that refuses at once, so a runner built on these hooks reaches no other PC.
qvmcrun::Hooks idle_hooks() {
    qvmcrun::Hooks h;
    h.link.connect = [](std::string&) { return false; };
    return h;
}

TEST(CheckRoutes, MusicCheck) {
    std::atomic<bool> stop{false};
    // The 3 is the starting value of the marks and comes back in the first GET. stop is declared
    // before the runner, so it outlives the pointer the runner is given.
    qvmcrun::Runner runner(idle_hooks(), 3, &stop);
    std::vector<std::uint32_t> stored;
    int starts = 0;
    auto call = [&](const qvweb::ApiRequest& r) {
        // The route hands over marks already cut to six bits. The callback also sets them in the
        // runner, so the reply to a mark request shows the new value.
        return musiccheck_route(runner, r, [&](std::uint32_t v) {
            stored.push_back(v);
            runner.set_marks(v);
        }, [&] { ++starts; });
    };

    qvweb::ApiRequest get;
    get.method = "GET";
    qvweb::ApiReply a = call(get);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"state":"idle","step":0,"steps":4,"text":"","source":"","candidates":[],"lines":[],"rec_choices":[],"rec_clean":[],"marks":3})");

    a = call(post(R"({"do":"mark","clean":5})"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"marks\":5}"), std::string::npos);
    EXPECT_EQ(starts, 0);

    a = call(post(R"({"do":"start"})"));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stored, (std::vector<std::uint32_t>{5})) << "no clean member leaves the marks";

    // 70 is 64 + 6, and only the low six bits are kept, so 6 is stored.
    a = call(post(R"({"do":"start","clean":70})"));
    EXPECT_EQ(stored.back(), 6u);
    EXPECT_EQ(starts, 2);

    // An unknown or missing do is refused before anything is stored: the first body carries a
    // clean value, yet the stored count stays at 2.
    for (const char* body : {R"({"clean":1})", R"({"do":"pause"})", ""}) {
        a = call(post(body));
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.body, R"({"error":"Unknown Music check (Preview) request."})");
    }
    EXPECT_EQ(stored.size(), 2u);
    a = call(post(R"({"do":"cancel"})"));
    EXPECT_EQ(a.status, 200);
}

TEST(CheckRoutes, StreamTest) {
    qvstrun::Hooks h;
    qvstrun::Runner runner(h);
    int starts = 0;
    auto call = [&](const char* method, const std::string& body) {
        qvweb::ApiRequest r;
        r.method = method;
        r.body = body;
        return streamtest_route(runner, r, [&] { ++starts; });
    };
    qvweb::ApiReply a = call("GET", "");
    EXPECT_EQ(a.body, R"({"state":"idle","text":"","lines":[]})");
    a = call("POST", R"({"do":"pause"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"Unknown Stream Test request."})");
    a = call("POST", R"({"do":"cancel"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"state":"idle","text":"","lines":[]})");
    a = call("POST", R"({"do":"start"})");
    EXPECT_EQ(starts, 1);
    // A method other than POST just reads the state, so the empty body that would be refused in a
    // POST is fine here.
    a = call("PUT", "");
    EXPECT_EQ(a.status, 200);
}

// A missing file and one that holds no number both read as 0. Values are cut to six bits on
// reading too, so 70 becomes 6.
TEST(CheckRoutes, MarksFile) {
    qvtest::TempDir dir;
    const auto path = dir.path / "musiccheck-marks.txt";
    EXPECT_EQ(read_musiccheck_marks(path), 0u);
    qvtest::put(path, "70\n");
    EXPECT_EQ(read_musiccheck_marks(path), 6u);
    qvtest::put(path, "abc");
    EXPECT_EQ(read_musiccheck_marks(path), 0u);
    write_musiccheck_marks(path, 0x47 & 0x3F);
    EXPECT_EQ(qvtest::get(path), "7\n");
    // A write that fails keeps the file as it was and says so in the log.
    qvplat::fault::set("files.write.fail:*");
    testing::internal::CaptureStderr();
    write_musiccheck_marks(path, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    // Cleared before the checks, since the write through the runner further down has to succeed.
    qvplat::fault::clear_all();
    EXPECT_EQ(qvtest::get(path), "7\n");
    EXPECT_EQ(log, "musiccheck: could not write musiccheck-marks.txt; the marks hold until the tray ends\n");

    // Through the process's runner: the low six bits, in memory and in the file.
    qvtest::EnvGuard env;
    // Set before the first use of the path, so the marks land in the temporary folder and not in
    // the user's own data.
    env.set("LOCALAPPDATA", dir.path.string());
    EXPECT_EQ(musiccheck_marks_path(), dir.path / "Quorvane" / "musiccheck-marks.txt");
    // 0x47 is 71, and without its bit of 64 it is 7. The test does not create the subfolder
    // itself, so the write has to.
    musiccheck_set_clean(0x47);
    EXPECT_EQ(musiccheck_runner().marks(), 7u);
    EXPECT_EQ(qvtest::get(musiccheck_marks_path()), "7\n");
}

}  // namespace

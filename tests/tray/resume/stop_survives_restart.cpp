// A Stop holds across tray restarts: each step runs in a fresh process (so no
// process keeps what it saw before), over one data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "data_folder_fixture.h"
#include "platform/process/process.h"
#include "tests/support/pipe_text.h"
#include "tests/support/self.h"
#include "tray/resume/durable_stop.h"
#include "tray/resume/resume.h"
#include "tray/resume/resume_disk.h"
#include "tray/resume/stop_gen.h"

namespace {

// One step of a tray run, chosen by QV_TRAY_STEP; prints what it decided.
TEST(TrayRunChild, Step) {
    const char* step = std::getenv("QV_TRAY_STEP");
    if (!step) GTEST_SKIP() << "run by StopSurvivesRestart";
    const std::string s = step;
    qv::StopGen& gen = qv::stop_gen_store();
    if (s == "start") {  // a manual Start of a whole screen, armed for a resume
        const std::int64_t g = gen.for_start(gen.read(), true, gen.now_ms());
        ASSERT_GE(g, 0);
        ASSERT_TRUE(qv::arm_resume(false, true, g, 5000));
        std::printf("@@gen=%lld\n", static_cast<long long>(g));
    } else if (s == "stop") {
        const qv::StopOutcome out = qv::durable_stop(5000);
        ASSERT_TRUE(out.locked && out.gen_saved && out.display_disarmed);
    } else if (s == "login") {  // a tray started at login with --background
        ASSERT_TRUE(qv::settle_resume_files(200));
        const std::int64_t g = gen.read();
        std::printf("@@resume=%d body=%s\n", qv::ResumeDisk().should_resume(g) ? 1 : 0, qv::tray_start_body(true).c_str());
    } else if (s == "old-sender") {  // a Start decided before the Stop reaches its last check
        std::printf("@@for_start=%lld\n", static_cast<long long>(gen.for_start(std::atoll(std::getenv("QV_GEN")), false,
                                                                             gen.now_ms())));
    }
    std::fflush(stdout);
}

struct StopSurvivesRestart : qvtest::DataFolderTest {
    std::string run(const std::string& step, const std::string& gen = "0") {
        qvplat::SpawnOptions opts;
        opts.argv = {qvtest::self_exe(), "--gtest_filter=TrayRunChild.Step"};
        opts.env_changes["QV_TRAY_STEP"] = step;
        opts.env_changes["QV_GEN"] = gen;
        opts.out = qvplat::Stdio::pipe();
        qvplat::Spawned child;
        EXPECT_EQ(qvplat::spawn(opts, child), qvplat::Err::ok);
        const std::string out = qvtest::read_all(child.out);
        EXPECT_TRUE(child.process.wait(60000));
        EXPECT_EQ(child.process.exit_code(), 0u) << out;
        std::string lines;  // the step's own lines, without the test runner's
        for (std::size_t at = 0; (at = out.find("@@", at)) != std::string::npos;) {
            const std::size_t nl = out.find('\n', at);
            lines += out.substr(at + 2, nl - at - 1);
            at = nl == std::string::npos ? out.size() : nl;
        }
        return lines;
    }
};

TEST_F(StopSurvivesRestart, NothingResumesOrStartsAfterAStop) {
    if (std::getenv("QV_TRAY_STEP")) GTEST_SKIP();
    const std::string started = run("start");
    ASSERT_EQ(started.rfind("gen=", 0), 0u) << started;
    const std::string gen = started.substr(4, started.size() - 5);

    EXPECT_EQ(run("login"), "resume=1 body={\"display\":1,\"monitor\":0}\n");  // sending before the restart: resumes
    run("stop");
    EXPECT_EQ(run("login"), "resume=0 body={\"display\":1,\"monitor\":0}\n");
    EXPECT_EQ(run("old-sender", gen), "for_start=-1\n");
    EXPECT_EQ(run("login"), "resume=0 body={\"display\":1,\"monitor\":0}\n");  // and again after another restart
}

}  // namespace

// The update from the user's side: the tray checks the signed feed of the
// hosted stand-in, offers the newer version, downloads and verifies the
// signed installer, starts it and quits; the installer sees the tray go.
// Refused installs leave nothing run.
#include <gtest/gtest.h>

#include "common/bytes/sha256.h"
#include "platform/sim/control.h"
#include "tests/e2e/tray_support.h"
#include "tests/support/hosted_stub.h"
#include "tests/update/support/feeds.h"
#include "tests/update/support/installers.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;
using Json = qvplat::sim::Json;
namespace fs = std::filesystem;

// The whole journal is read afresh on each call, so a wait_for around it sees entries added since
// the last poll. An entry without a "kind" reads as an empty string and matches none of the kinds
// asked for here.
std::vector<Json> journal_of(const char* kind) {
    std::vector<Json> out;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == kind) out.push_back(j);
    return out;
}

// A test calls serve() first, because a check fetches whatever the stub has been scripted to give,
// and only then starts the tray and talks to its HTTP API. What the tray did is judged from three
// sides: the API's answers, the simulated machine's journal and the stub's request log.
class UpdateE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(stub_.port(), 0) << "the HTTPS stand-in did not start";
        // The machine description is written before any test starts the tray. It ties the update
        // host's name to the port the stub got for this run and names the stub's CA file.
        auto m = qvupdate_test::trusting_machine();
        m.https_ca_file = stub_.ca_file().string();
        m.https_hosts = {{"updates.quorvane.test", static_cast<std::uint32_t>(stub_.port())}};
        ASSERT_EQ(qvplat::sim::write_machine(w_.sim(), m), qvplat::Err::ok);
    }

    // Serves a feed announcing 1.2.0 and the installer signed with `options`;
    // the feed pins the file as served, so only the later checks can refuse it.
    void serve(const std::vector<std::string>& options) {
        const fs::path installer = dir_.path / "Quorvane-Setup.exe";
        ASSERT_TRUE(qvupdate_test::make_installer(installer, options));
        // Read back after make_installer is done, so hash and size cover whatever an option
        // changed. With "--tamper-after-sign" they match the tampered bytes.
        const std::string bytes = qvtest::get(installer);
        qvupdate_test::FeedSpec spec;
        spec.sha256 = qv::sha256_hex_own(bytes);
        spec.size = bytes.size();
        qvtest::put(dir_.path / "feed.json", qvupdate_test::feed_of(spec));
        stub_.script("{\"GET /quorvane/latest-zv-beta.json\": {\"body_file\": \"" + (dir_.path / "feed.json").string() +
                     "\"}, \"GET /quorvane/download/Quorvane-Setup.exe\": {\"body_file\": \"" + installer.string() +
                     "\"}}");
    }

    std::string update_state() { return w_.api("GET", "/api/update-state").body; }
    // Matches raw text, so it relies on the answer being JSON without spaces around the colon.
    bool state_is(const std::string& state) { return contains(update_state(), "\"state\":\"" + state + "\""); }

    // Start, check, and see the offer.
    void check_until_offered() {
        // Returns void because gtest's ASSERT macros need that; results are read through
        // update_state() afterwards.
        w_.start_tray({"--background"});
        ASSERT_TRUE(w_.wait_server()) << w_.output(0);
        EXPECT_TRUE(contains(update_state(), "\"latest_version\":null,\"state\":\"idle\""));
        // 202 only says the check was accepted. The result arrives later, hence the polling for
        // "available".
        const auto check = w_.api("POST", "/api/update-check", "{}");
        EXPECT_EQ(check.status, 202) << check.body;
        ASSERT_TRUE(wait_for([&] { return state_is("available"); }, 30000)) << update_state();
        EXPECT_TRUE(contains(update_state(), "\"latest_version\":\"1.2.0\"")) << update_state();
        EXPECT_TRUE(contains(w_.state(), "\"update\":{\"channel\":\"beta\"")) << "the state answer carries it";
    }

    // The order of these members matters: stub_ is built from dir_.path, so dir_ must come before
    // it. Destruction runs backwards, so the stub goes before its folder does.
    qvtest::TrayWorld w_;
    qvtest::TempDir dir_{"qv-update-e2e"};
    qvtest::HostedStub stub_{dir_.path};
};

TEST_F(UpdateE2e, CheckOfferInstallAndTheTrayMakesWay) {
    serve({});
    check_until_offered();
    // Taken while the tray still runs, to ask after its exit whether that process is gone.
    const int tray_pid = w_.tray(0).pid();
    const auto install = w_.api("POST", "/api/update-install", "{}");
    EXPECT_EQ(install.status, 202) << install.body;
    ASSERT_TRUE(wait_for([] { return !journal_of("installer").empty(); }, 30000)) << update_state();
    // Until the tray has gone, a further press only tells the status.
    const auto again = w_.api("POST", "/api/update-install", "{}");
    // Status 0 means no answer came: the tray may already have quit, and that is allowed. An
    // answer that does come must report the install under way.
    if (again.status != 0) {
        EXPECT_EQ(again.status, 202);
        EXPECT_TRUE(contains(again.body, "\"state\":\"installing\",\"reason\":\"restarting\"")) << again.body;
    }
    const Json e = journal_of("installer").at(0);
    const std::vector<std::string> argv = e["argv"];
    // The installer's path plus six switches.
    ASSERT_EQ(argv.size(), 7u);
    const fs::path installer = argv[0];
    // The download sits one level down, as update/<folder>/Quorvane-Setup.exe. The folder's name
    // is not fixed, so it is taken from argv[0] and reused for the log path and the working
    // directory.
    const fs::path folder = installer.parent_path();
    EXPECT_EQ(folder.parent_path(), w_.data() / "update");
    EXPECT_EQ(installer.filename(), "Quorvane-Setup.exe");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WAITAPP=60", "/RELAUNCH=1",
                                        "/LOG=" + (folder / "setup.log").string()}));
    EXPECT_EQ(e["cwd"], folder.string());
    EXPECT_EQ(e["stdio_null"], true);

    // The tray quits in order and the installer sees it go.
    ASSERT_TRUE(w_.tray(0).wait(30000)) << w_.output(0);
    EXPECT_EQ(w_.tray(0).exit_code(), 0u);
    EXPECT_FALSE(qvtest::TrayWorld::pid_alive(tray_pid));
    EXPECT_TRUE(fs::exists(w_.data() / "clean-exit-tray"));
    // "installer_done" is a separate, later entry than "installer", so it needs its own wait.
    ASSERT_TRUE(wait_for([] { return !journal_of("installer_done").empty(); }, 30000));
    EXPECT_EQ(journal_of("installer_done").at(0)["tray_gone"], true);
    // Exactly the feed and the installer were asked for.
    const std::string log = stub_.log();
    EXPECT_EQ(qvtest::count_lines(log), 3) << log;  // feed, feed again (the install's check), installer
}

TEST_F(UpdateE2e, TamperedInstallerIsRefusedAndNothingRuns) {
    serve({"--tamper-after-sign"});
    check_until_offered();
    const auto install = w_.api("POST", "/api/update-install", "{}");
    EXPECT_EQ(install.status, 202) << install.body;
    // Waits for the reason, not the state: the state was already "available" before the install
    // was pressed, so waiting for that could succeed before the refusal.
    ASSERT_TRUE(wait_for([&] { return contains(update_state(), "\"reason\":\"bad_package\""); }, 30000))
        << update_state();
    EXPECT_TRUE(contains(update_state(), "\"state\":\"available\"")) << update_state();
    EXPECT_TRUE(contains(update_state(), "\"message\":\"not validly signed (0x80096010)\"")) << update_state();
    // A refused download leaves no folder behind, and the tray stays up instead of making way.
    EXPECT_TRUE(qvtest::folder_names(w_.data() / "update").empty());
    EXPECT_TRUE(journal_of("installer").empty());
    EXPECT_TRUE(w_.tray(0).running());
}

TEST_F(UpdateE2e, RunningSenderDefersTheCheck) {
    serve({});
    w_.start_tray({"--background"});
    ASSERT_TRUE(w_.wait_server()) << w_.output(0);
    w_.start_fake(1, "e2e-update");
    ASSERT_TRUE(wait_for([&] { return w_.fake_alive(0); }));
    // The POST itself is repeated until the tray answers 409. The empty stub log below then covers
    // every attempt, not just the last one.
    ASSERT_TRUE(wait_for([&] {
        const auto r = w_.api("POST", "/api/update-check", "{}");
        return r.status == 409 && contains(r.body, "\"state\":\"deferred\",\"reason\":\"sending_or_capture\"");
    }));
    EXPECT_EQ(stub_.log(), "") << "nothing was fetched";
    EXPECT_TRUE(journal_of("installer").empty());
}

}  // namespace

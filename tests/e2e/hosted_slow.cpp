// The real tray against the hosted-service stand-in (verified TLS) and the
// Streaming-PC stand-in: feedback reaches the service only when the user
// sends it, usage data goes only over the link, and no secret of the
// uploads lands in a log.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/json/json.h"
#include "tests/link/support/net_env.h"
#include "diag/hosted/device_key.h"
#include "tests/e2e/support/paired_tray.h"
#include "tests/support/hosted_stub.h"

namespace {

namespace fs = std::filesystem;

// Every file under the folder, and the texts given, in one string.
std::string all_text(const fs::path& folder, const std::vector<std::string>& more) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out += qvtest::get(e.path()) + "\n";
    for (const auto& t : more) out += t + "\n";
    return out;
}

TEST(HostedE2E, FeedbackAndUsageDataFromTheTray) {
    QV_NEED_NETNS();
    qvtest::TempDir dir("qv-hosted-e2e");
    qvtest::HostedStub stub(dir.path);
    ASSERT_GT(stub.port(), 0);
    qvtest::PairedTray w(qvtest::lan_addr, {"--telemetry-epoch", "5"}, stub.machine());
    ASSERT_TRUE(w.ready()) << w.tray_text();

    // The one-time notice, then the usage data: all over the link.
    EXPECT_EQ(w.call("POST", "/api/telemetry/notice").dump(), "{\"show\":1}");
    EXPECT_EQ(w.call("POST", "/api/telemetry/notice").dump(), "{\"show\":0}");
    EXPECT_EQ(w.call("POST", "/api/telemetry/settings").dump(), "{\"ok\":1}");
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(w.call("GET", "/api/telemetry/id").dump(), "{\"ok\":1,\"id\":\"" + id + "\"}");
    EXPECT_EQ(w.call("GET", "/api/telemetry/preview").get("last").dump(), "null");
    EXPECT_EQ(w.call("POST", "/api/telemetry/delete").dump(),
              "{\"ok\":1,\"play_left\":0,\"live\":1,\"old_id\":\"" + id + "\"}");
    EXPECT_EQ(w.api("GET", "/api/telemetry/delete").status, 405);
    // The stand-in's log line may come after its answer.
    EXPECT_TRUE(qvtest::wait_for([&] { return qvtest::contains(w.peer_text(), "telemetry.forget"); }));
    const std::string peer = w.peer_text();
    for (const char* t : {"telemetry.settings", "telemetry.id", "telemetry.forget"})
        EXPECT_NE(peer.find(std::string("telemetry-got {\"t\":\"") + t + "\"}"), std::string::npos) << peer;
    EXPECT_EQ(stub.log(), "") << "usage data must never reach the hosted service";

    // Feedback: the words the user typed, decoded, over verified TLS.
    const auto sent = w.api("POST", "/api/feedback/send",
                            R"({"consent":true,"rating":"worked","text":"Two\nlines, caf\u00e9"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body, "{\"ok\":1,\"uploaded\":false}");
    const std::string log = stub.log();
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    const qv::JsonValue req = qv::json_parse(log.substr(0, log.find('\n')));
    EXPECT_EQ(req.get("method").str() + " " + req.get("path").str(), "POST /functions/v1/quorvane-beta/feedback");
    EXPECT_EQ(req.get("headers").get("User-Agent").str(), "QuorvaneReport/1.1.0");

    // The device key made for the PC id is in no log or other file in the clear.
    const std::string key = qvdiag::device_key();
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(all_text(w.data(), {w.tray_text(), peer}).find(key), std::string::npos);
}

TEST(HostedE2E, FeedbackWithTheReportAndItsRetry) {
    QV_NEED_NETNS();
    qvtest::TempDir dir("qv-hosted-e2e");
    qvtest::HostedStub stub(dir.path);
    ASSERT_GT(stub.port(), 0);
    qvtest::PairedTray w(qvtest::lan_addr, {}, stub.machine());
    ASSERT_TRUE(w.ready()) << w.tray_text();

    const qv::JsonValue prepared = w.call("POST", "/api/diag/bundle", "{}");
    const std::string id = prepared.get("id").str();
    ASSERT_FALSE(id.empty()) << prepared.dump();
    EXPECT_EQ(stub.log(), "");

    // The report goes up; the words fail at the service.
    stub.script(R"({"POST /functions/v1/quorvane-beta/feedback": {"status": 500}})");
    const std::string attach =
        R"({"consent":true,"rating":"broke","text":"it broke","attach":true,"contact":"me@example.test","id":")" + id +
        "\"";
    const auto first = w.api("POST", "/api/feedback/send", attach + "}");
    EXPECT_EQ(first.status, 502) << first.body;
    const std::string report = qv::json_parse_or_null(first.body).get("report").str();
    ASSERT_EQ(report.size(), 7u) << first.body;
    auto log = stub.requests();
    ASSERT_EQ(log.size(), 3u) << stub.log();
    EXPECT_EQ(log[0].get("path").str(), "/functions/v1/quorvane-beta/report");
    EXPECT_EQ(log[1].get("method").str(), "PUT");
    const std::string stored = qvtest::get(stub.store() / (report + ".zip"));
    EXPECT_TRUE(stored.starts_with("PK\x03\x04"));
    EXPECT_EQ(log[1].get("body_len").dump(), std::to_string(stored.size()));
    EXPECT_EQ(log[2].get("path").str(), "/functions/v1/quorvane-beta/feedback");

    // The retry names the report: only the words go.
    stub.script("{}");
    const auto again = w.api("POST", "/api/feedback/send", attach + R"(,"report":")" + report + "\"}");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, "{\"ok\":1,\"report\":\"" + report + "\",\"uploaded\":true}");
    log = stub.requests();
    ASSERT_EQ(log.size(), 4u) << stub.log();
    EXPECT_EQ(log[3].get("path").str(), "/functions/v1/quorvane-beta/feedback");

    // Neither the upload address's token nor the device key is written anywhere.
    const std::string token = log[1].get("query").str();
    ASSERT_TRUE(token.starts_with("token=")) << token;
    const std::string everything = all_text(w.data(), {w.tray_text(), w.peer_text()});
    EXPECT_EQ(everything.find(token.substr(6)), std::string::npos);
    EXPECT_EQ(everything.find("upload/sign"), std::string::npos);
    EXPECT_EQ(everything.find(qvdiag::device_key()), std::string::npos);
}

}  // namespace

// HTTPS calls against the hosted-service stand-in (a local TLS server with a
// certificate authority made for the test): the host map and roots of the
// simulated machine, verification, no redirects, streamed bodies, stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/https.h"
#include "platform/sim/control.h"
#include "tests/support/hosted_stub.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs a local TLS server and a simulated machine that maps the service names to it and trusts its
// authority. The members depend on their order: the server is built from the folder's path, and
// the machine, made last from the server's description, goes away first.
class Https : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a server.
        ASSERT_GT(stub_.port(), 0) << "the HTTPS stand-in did not start";
        machine_ = std::make_unique<qvplat::sim::TempMachine>(stub_.machine());
    }

    // The status starts at -1, so a callback that never ran can be told from a status of 0.
    struct Got {
        qvplat::HttpsAnswer answer;
        long status_seen = -1;
        std::string body;
    };
    Got call(qvplat::HttpsCall c, std::size_t stop_after = std::string::npos) {
        Got g;
        g.answer = qvplat::https_call(
            c, [&](long s) { g.status_seen = s; return true; },
            [&](std::string_view piece) {
                g.body.append(piece);
                // Returning false stops the transfer. With the default limit, the largest possible
                // size, it never does.
                return g.body.size() < stop_after;
            });
        return g;
    }

    qvtest::TempDir dir_{"qv-https"};
    qvtest::HostedStub stub_{dir_.path};
    std::unique_ptr<qvplat::sim::TempMachine> machine_;
};

TEST_F(Https, ProductionShapedNameReachesTheStandInWithVerification) {
    // The script is keyed by method and path alone. The call adds "?x=1", which the log shows as a
    // separate query.
    stub_.script(R"({"POST /functions/v1/quorvane-beta/report": {"status": 200, "body": "{\"id\":\"R7x2Q9\"}"}})");
    qvplat::HttpsCall c;
    c.method = "POST";
    c.host = "service.quorvane.test";
    c.path = "/functions/v1/quorvane-beta/report?x=1";
    c.headers = {"Content-Type: application/json"};
    c.body = R"({"consent":true})";
    c.user_agent = "QuorvaneReport/1.1.0";
    const auto g = call(c);
    EXPECT_TRUE(g.answer.answered) << g.answer.detail;
    EXPECT_EQ(g.answer.status, 200);
    EXPECT_EQ(g.status_seen, 200);
    EXPECT_EQ(g.body, R"({"id":"R7x2Q9"})");
    EXPECT_TRUE(g.answer.complete);
    const std::string log = stub_.log();
    EXPECT_NE(log.find(R"("query": "x=1")"), std::string::npos) << log;
    // {"consent":true} is 16 bytes long.
    EXPECT_NE(log.find(R"("body_len": 16)"), std::string::npos) << log;
    // The body must go out without an Expect header, so the call does not wait for an interim
    // reply first.
    EXPECT_EQ(log.find("Expect"), std::string::npos) << log;
    EXPECT_NE(log.find("QuorvaneReport/1.1.0"), std::string::npos) << log;
}

TEST_F(Https, RedirectIsAnsweredNotFollowedAndStatusComesFirst) {
    stub_.script(R"({"GET /a": {"status": 302, "headers": {"Location": "https://service.quorvane.test/b"}},
                    "GET /b": {"status": 200, "body": "followed"}})");
    qvplat::HttpsCall c;
    c.host = "service.quorvane.test";
    c.path = "/a";
    const auto g = call(c);
    EXPECT_EQ(g.answer.status, 302);
    EXPECT_EQ(g.status_seen, 302);
    EXPECT_EQ(g.body, "");
    // The empty body alone would not prove this: the server's own log shows the second address was
    // never asked for.
    EXPECT_EQ(stub_.log().find("\"/b\""), std::string::npos);
}

TEST_F(Https, UnknownRootOrUnmappedHostGetsNoAnswer) {
    // A machine whose roots do not include the stand-in's authority.
    auto m = qvplat::sim::basic_machine();
    // The name still leads to the running server, so the connection can be made and the missing
    // root is what stops the call.
    m.https_hosts = {{"service.quorvane.test", static_cast<std::uint32_t>(stub_.port())}};
    qvtest::TempDir other("qv-https-ca");
    qvtest::put(other.path / "empty.pem", "");
    m.https_ca_file = (other.path / "empty.pem").string();
    {
        // Replaces the fixture's machine only within this block.
        qvplat::sim::TempMachine untrusting(m);
        qvplat::HttpsCall c;
        c.host = "service.quorvane.test";
        const auto g = call(c);
        EXPECT_FALSE(g.answer.answered);
        EXPECT_EQ(g.answer.status, 0);
        // No status may be reported from a server that was not verified, so the callback never
        // ran.
        EXPECT_EQ(g.status_seen, -1);
    }
    // A name the machine does not map resolves nowhere (.test is reserved).
    qvplat::HttpsCall c;
    c.host = "elsewhere.quorvane.test";
    // Bounds the wait in case the lookup or connection hangs.
    c.connect_ms = 5000;
    EXPECT_FALSE(call(c).answer.answered);
}

TEST_F(Https, BodyStreamsAndTheReceiverCanStop) {
    const std::string big(200000, 'x');
    qvtest::put(dir_.path / "big.bin", big);
    stub_.script(R"({"GET /big": {"body_file": ")" + (dir_.path / "big.bin").string() + R"("}})");
    qvplat::HttpsCall c;
    c.host = "updates.quorvane.test";
    c.path = "/big";
    EXPECT_EQ(call(c).body, big);
    // The receiver says stop once it holds 16384 bytes. Data comes in pieces and the last one may
    // run past that, so the size is checked only to be below the full 200000.
    const auto stopped = call(c, 16384);
    EXPECT_TRUE(stopped.answer.stopped);
    EXPECT_EQ(stopped.answer.status, 200);
    EXPECT_LT(stopped.body.size(), big.size());
}

TEST_F(Https, AnswerCutShortIsNotComplete) {
    // 1000 bytes announced, 90 sent, then the connection closes.
    stub_.script(R"({"GET /cut": {"body": ")" + std::string(1000, 'c') + R"(", "cut_after": 90}})");
    qvplat::HttpsCall c;
    c.host = "service.quorvane.test";
    c.path = "/cut";
    const auto g = call(c);
    // The call still counts as answered with status 200. Only the complete flag and the detail
    // show that 910 bytes are missing, so a caller has to check the flag before using the body.
    EXPECT_TRUE(g.answer.answered);
    EXPECT_EQ(g.answer.status, 200);
    EXPECT_EQ(g.body, std::string(90, 'c'));
    EXPECT_FALSE(g.answer.complete);
    EXPECT_FALSE(g.answer.detail.empty());
}

TEST_F(Https, StalledAnswerEndsAtTheStallTime) {
    stub_.script(R"({"GET /stall": {"body": "0123456789", "stall_after": 4}})");
    qvplat::HttpsCall c;
    c.host = "updates.quorvane.test";
    c.path = "/stall";
    c.stall_ms = 1000;
    std::chrono::steady_clock::time_point last_byte;
    Got g;
    // The status callback is left empty here, which https_call accepts.
    g.answer = qvplat::https_call(c, {}, [&](std::string_view piece) {
        g.body.append(piece);
        last_byte = std::chrono::steady_clock::now();
        return true;
    });
    // Measured from the last piece received, not from the start of the call, so the time for
    // connecting and the TLS handshake does not count.
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_byte);
    EXPECT_EQ(g.answer.status, 200);
    EXPECT_EQ(g.body, "0123");
    EXPECT_FALSE(g.answer.complete);
    EXPECT_FALSE(g.answer.detail.empty());
    // Ended by the limit, not by a rate averaged over the seconds before it.
    EXPECT_GE(silent.count(), 1000);
    // The room above 1000 ms allows for a coarse timer, while still showing that the stall limit
    // ended the call.
    EXPECT_LT(silent.count(), 2500);
}

}  // namespace

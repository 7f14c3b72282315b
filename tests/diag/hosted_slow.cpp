// Reports and feedback against the hosted-service stand-in over verified TLS:
// the bounded answer, the upload sequence and every scripted failure with
// the words the user sees, and the feedback API around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/json/json.h"
#include "common/bytes/sha256.h"
#include "diag/hosted/device_key.h"
#include "diag/hosted/feedback_api.h"
#include "diag/hosted/service.h"
#include "diag/hosted/uploads.h"
#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/hosted_stub.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;
namespace fs = std::filesystem;

constexpr const char* report_route = "POST /functions/v1/quorvane-beta/report";
constexpr const char* feedback_route = "POST /functions/v1/quorvane-beta/feedback";

// Joins the parts the way the route constants are written, so a logged request can be compared
// with them directly.
std::string method_path(const qv::JsonValue& r) { return r.get("method").str() + " " + r.get("path").str(); }

class Hosted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(stub_.port(), 0) << "the HTTPS stand-in did not start";
        machine_ = std::make_unique<qvplat::sim::TempMachine>(stub_.machine());
        std::filesystem::create_directories(dir_.path / "local");
        env_.set("LOCALAPPDATA", (dir_.path / "local").string());
        env_.set("APPDATA", (dir_.path / "roaming").string());
        set_service_time_limits_for_tests(5000, 3000);  // the silent cases wait this out
    }
    // The limits belong to the program rather than to this object, so they have to be put back for
    // the tests that follow.
    void TearDown() override { set_service_time_limits_for_tests(0, 0); }

    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& r : stub_.requests()) out.push_back(method_path(r));
        return out;
    }

    qvtest::TempDir dir_{"qv-hosted"};
    qvtest::HostedStub stub_{dir_.path};
    std::unique_ptr<qvplat::sim::TempMachine> machine_;
    qvtest::EnvGuard env_;
};

TEST_F(Hosted, AnswerIsBoundedAndRedirectsAreNotFollowed) {
    // The largest body that fits, one byte more, and far more. Past 16384 the status and the first
    // 16384 bytes are still handed back, but with an error, so a caller must look at error and not
    // at status alone.
    for (const std::size_t n : {std::size_t(16384), std::size_t(16385), std::size_t(40000)}) {
        qvtest::put(dir_.path / "body", std::string(n, 'z'));
        stub_.script(R"({"GET /big": {"body_file": ")" + (dir_.path / "body").string() + R"("}})");
        const HttpsReply r = https_request("GET", parse_service_url("https://service.quorvane.test/big"), "", "");
        EXPECT_EQ(r.status, 200u) << n;
        EXPECT_EQ(r.body, std::string(std::min<std::size_t>(n, 16384), 'z')) << n;
        EXPECT_EQ(r.error, n > 16384 ? "answer too long" : "") << n;
    }
    stub_.script(R"({"GET /moved": {"status": 302, "headers": {"Location": "https://service.quorvane.test/to"}}})");
    const HttpsReply moved = https_request("GET", parse_service_url("https://service.quorvane.test/moved?q=1"), "", "");
    EXPECT_EQ(moved.status, 302u);
    const auto log = stub_.requests();
    // Three requests for /big and one for /moved. Following the redirect would have added a fifth
    // line for /to.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].get("query").str(), "q=1");

    const HttpsReply nowhere = https_request("GET", parse_service_url("https://unmapped.quorvane.test/"), "", "");
    // Status 0 means that no HTTP answer came at all, which tells this case apart from an error
    // sent by the service.
    EXPECT_EQ(nowhere.status, 0u);
    EXPECT_EQ(nowhere.error, "no connection");
}

TEST_F(Hosted, ReportGoesUpThenFeedbackNamesIt) {
    const std::string archive = "PK\x03\x04 a small archive";
    const std::string pc = pc_id();
    ASSERT_EQ(pc.size(), 64u);
    // One upload makes two requests: a POST that returns the id and a signed address, then a PUT
    // of the archive to that address. The feedback that names the id is the third request in the
    // log.
    const UploadResult up = report_upload(archive, "1.1.0", pc);
    ASSERT_TRUE(up.ok) << up.message;
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.id.size(), 7u);
    const UploadResult fb = feedback_post("worked", "fine", "1.1.0", pc, up.id, "me@example.test");
    ASSERT_TRUE(fb.ok) << fb.message;

    const auto log = stub_.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(method_path(log[0]), report_route);
    EXPECT_EQ(log[1].get("method").str(), "PUT");
    EXPECT_TRUE(log[1].get("path").str().starts_with("/storage/v1/object/upload/sign/"));
    // The hash is of the body as it was received, so it shows that the archive's bytes, including
    // the non-text ones, went out unchanged.
    EXPECT_EQ(log[1].get("body_sha256").str(), qv::sha256_hex(archive));
    EXPECT_EQ(log[1].get("headers").get("Content-Type").str(), "application/zip");
    EXPECT_EQ(method_path(log[2]), feedback_route);
    EXPECT_EQ(qvtest::get(stub_.store() / (up.id + ".zip")), archive);
    for (const auto& r : log) EXPECT_EQ(r.get("headers").get("User-Agent").str(), "QuorvaneReport/1.1.0");
}

// Each row scripts one bad answer and checks the status and words given to the user, together with
// the requests made. The second count matters as much as the first: a refused answer must stop the
// sequence before the archive leaves the PC.
TEST_F(Hosted, EveryScriptedFailureHasItsWords) {
    const std::string unexpected = "Quorvane answered something unexpected.";
    const std::string untrusted = "Quorvane gave an upload address the app doesn't trust.";
    const std::string unfinished = "The upload didn't finish. Try again, or save the report instead.";
    struct Row {
        const char* name;
        std::string script;
        int status;
        std::string message;
    };
    const std::string put_route = "PUT /storage/v1/object/upload/sign/reports/";
    // A usable answer in its first bytes, then the connection closes before
    // the announced length: it is no answer.
    const std::string usable =
        R"({\"id\":\"R7x2Q9\",\"upload_url\":\"https://service.quorvane.test/storage/v1/object/upload/sign/reports/R7x2Q9.zip?token=t\"})";
    // The text is escaped for a JSON script, and each backslash vanishes when the script is
    // parsed, so they are taken off the length. For example {\"id\" is 7 characters here but 5
    // when sent. The cut then falls exactly after a complete object, while the 1000 spaces make
    // the announced length longer than what arrives.
    const std::string cut_answer = R"({"%R": {"body": ")" + usable + std::string(1000, ' ') + R"(", "cut_after": )" +
                                   std::to_string(usable.size() - std::count(usable.begin(), usable.end(), '\\')) + "}}";
    // The status column is the app's own: 429 is passed on, and the other failures become 502. An
    // id must have an acceptable length and no dash, or the answer is "unexpected"; after that the
    // upload address must be https, on the service's host and port, and a signed upload path, or
    // it isn't trusted.
    const Row rows[] = {
        {"429", R"({"%R": {"status": 429}})", 429,
         "Too many reports from this PC today. Save the report instead and send it on Discord."},
        {"500", R"({"%R": {"status": 500}})", 502,
         "The report couldn't be sent. Save it instead and send it on Discord."},
        {"302", R"({"%R": {"status": 302, "headers": {"Location": "https://service.quorvane.test/x"}}})", 502,
         "The report couldn't be sent. Save it instead and send it on Discord."},
        {"id of 3", R"({"%R": {"variant": "id3"}})", 502, unexpected},
        {"id of 17", R"({"%R": {"variant": "id17"}})", 502, unexpected},
        {"id with a dash", R"({"%R": {"variant": "id_dash"}})", 502, unexpected},
        {"foreign host", R"({"%R": {"variant": "foreign_host"}})", 502, untrusted},
        {"other port", R"({"%R": {"variant": "port8443"}})", 502, untrusted},
        {"http", R"({"%R": {"variant": "http"}})", 502, untrusted},
        {"not signed", R"({"%R": {"variant": "no_sign"}})", 502, untrusted},
        {"no upload address", R"({"%R": {"body": "{\"id\":\"R7x2Q9\"}"}})", 502, untrusted},
        {"stalled answer", R"({"%R": {"body": "{\"id\":\"R7x2Q9\",\"upload_url\":\"https://x", "stall_after": 20}})",
         502, "Couldn't reach Quorvane. Check your internet and try again."},
        {"answer cut short", cut_answer, 502, "Couldn't reach Quorvane. Check your internet and try again."},
        {"no answer", R"({"%R": {"silent": true}})", 502, "Couldn't reach Quorvane. Check your internet and try again."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string script = r.script;
        // %R occurs once in each script, so replacing the first one is enough.
        script.replace(script.find("%R"), 2, report_route);
        stub_.script(script);
        stub_.clear_log();
        const UploadResult u = report_upload("zip", "1.1.0", "");
        EXPECT_FALSE(u.ok);
        EXPECT_EQ(u.status, r.status);
        EXPECT_EQ(u.message, r.message);
        // Only the POST is in the log. No row gets as far as the PUT, and the 302 isn't followed.
        EXPECT_EQ(routes(), std::vector<std::string>{report_route});
    }
    // The PUT fails: 201, 500, or no answer at all.
    for (const char* put : {R"({"status": 201})", R"({"status": 500})", R"({"silent": true})"}) {
        SCOPED_TRACE(put);
        stub_.script(std::string("{\"PUT /storage/v1/object/upload/sign/*\": ") + put + "}");
        stub_.clear_log();
        const UploadResult u = report_upload("zip", "1.1.0", "");
        EXPECT_EQ(u.status, 502);
        EXPECT_EQ(u.message, unfinished);
        const auto got = routes();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[1].starts_with(put_route)) << got[1];
    }
    // Sizes are refused before any request.
    stub_.clear_log();
    EXPECT_EQ(report_upload("", "1.1.0", "").message, "The report is empty.");
    // One byte over the limit is refused; further down, exactly the limit goes through, so the
    // limit itself is allowed.
    const UploadResult big = report_upload(std::string(report_upload_max + 1, 'z'), "1.1.0", "");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.message, "The report is bigger than 5 MB, so it can't be sent. Save it instead.");
    EXPECT_EQ(stub_.log(), "");
    // Drops the failing PUT answers still scripted by the loop above, which would make the largest
    // allowed report fail as well.
    stub_.script("{}");
    EXPECT_TRUE(report_upload(std::string(report_upload_max, 'z'), "1.1.0", "").ok);

    // Feedback failures.
    const struct {
        const char* script;
        int status;
        const char* message;
    } fb[] = {
        {R"({"%F": {"status": 429}})", 429, "Too many reports from this PC today. Thanks, we have plenty!"},
        {R"({"%F": {"status": 500}})", 502, "Quorvane couldn't take your feedback right now. Try again later."},
        {R"({"%F": {"silent": true}})", 502, "Couldn't reach Quorvane. Check your internet and try again."},
    };
    // These requests are made without words, PC id, report id or email, which shows that the
    // messages depend on the answer alone.
    for (const auto& f : fb) {
        std::string script = f.script;
        script.replace(script.find("%F"), 2, feedback_route);
        stub_.script(script);
        const UploadResult u = feedback_post("small", "", "1.1.0", "", "", "");
        EXPECT_EQ(u.status, f.status) << f.script;
        EXPECT_EQ(u.message, f.message) << f.script;
    }
}

// The feedback API with a prepared report held in the test.
class Feedback : public Hosted {
protected:
    FeedbackHooks hooks() {
        FeedbackHooks h;
        h.sender_sending = [this] { return sending_; };
        h.anticheat_active = [this] { return anticheat_; };
        h.pc_id = [] { return std::string(64, 'c'); };
        h.with_prepared_report = [this](std::string_view id, const std::function<void(std::string_view)>& send) {
            // An empty id is refused by itself, so it can't match even if prepared_id_ were empty.
            if (id.empty() || id != prepared_id_) return PreparedRead::other_id;
            send(archive_);
            return PreparedRead::ok;
        };
        return h;
    }
    std::string send(const std::string& body, int& status) { return feedback_send_api(body, status, hooks()); }

    bool sending_ = false;
    bool anticheat_ = false;
    std::string prepared_id_ = "prep-1";
    std::string archive_ = "PK\x03\x04 the prepared report";
};

TEST_F(Feedback, RefusalsSendNothing) {
    // Left without its closing brace, so that each case can add fields and close the object
    // itself.
    const std::string ok_words = R"({"consent":true,"rating":"small","text":"hi")";
    struct Row {
        std::string body;
        int status;
        std::string reply;
    };
    const std::string bad_email = R"({"error":"That email looks wrong. Leave it empty if you prefer."})";
    // The first row differs from an accepted request only by the space after the colon: consent
    // counts only when written as "consent":true. The rating must match in case too. The long
    // contact has a fine shape but is 251 + 4 = 255 characters. The last row passes those checks
    // and fails on the id alone.
    const Row rows[] = {
        {R"({"consent": true,"rating":"small"})", 400, R"({"error":"Nothing was sent."})"},
        {R"({"consent":true,"rating":"Worked"})", 400, R"({"error":"Pick how it went first."})"},
        {ok_words + R"(,"attach":true,"contact":")" + std::string(251, 'a') + R"(@x.y"})", 400, bad_email},
        {ok_words + R"(,"attach":true,"contact":"no-at-sign"})", 400, bad_email},
        {ok_words + R"(,"attach":true,"contact":"a b@x"})", 400, bad_email},
        {ok_words + R"(,"attach":true,"id":"other"})", 404, R"({"error":"Prepare a new report first."})"},
    };
    for (const Row& r : rows) {
        int status = 0;
        EXPECT_EQ(send(r.body, status), r.reply) << r.body;
        EXPECT_EQ(status, r.status) << r.body;
    }
    // The body is acceptable in itself, so the refusal comes from the running feed. The flag is
    // cleared again before the anticheat case, so each one is seen alone.
    sending_ = true;
    int status = 0;
    EXPECT_EQ(send(ok_words + "}", status), R"({"error":"Stop the feed first, then send your feedback."})");
    EXPECT_EQ(status, 409);
    sending_ = false;
    anticheat_ = true;
    EXPECT_EQ(send(ok_words + R"(,"attach":true,"id":"prep-1"})", status),
              R"({"error":"Close your game first, then send your feedback."})");
    EXPECT_EQ(status, 409);
    // Covers the whole test: none of the refusals above made a request, not even the first step of
    // an upload.
    EXPECT_EQ(stub_.log(), "");
}

TEST_F(Feedback, WordsAloneAndContactOnlyWithTheReport) {
    int status = 0;
    // Without attaching, a contact is neither checked nor sent.
    const std::string body = R"({"consent":true,"rating":"worked","text":"two\nlines caf\u00e9","contact":"bad"})";
    EXPECT_EQ(send(body, status), R"({"ok":1,"uploaded":false})");
    EXPECT_EQ(status, 200);
    const auto log = stub_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].get("body_sha256").str(),
              qv::sha256_hex(feedback_request_body("worked", "two\nlines caf\xc3\xa9", "1.1.0", std::string(64, 'c'),
                                                   "", "")));
    stub_.clear_log();
    // A lone "@" is enough for a contact: the check looks for obvious mistakes, not for a
    // deliverable address.
    EXPECT_EQ(send(R"({"consent":true,"rating":"broke","attach":true,"id":"prep-1","contact":"@"})", status).substr(0, 19),
              R"({"ok":1,"report":"R)");
    EXPECT_EQ(status, 200);
}

// The report and the words are separate uploads, so the first can succeed when the second fails.
// The reply then carries the report's id next to the error, and sending that id back lets a retry
// skip the upload.
TEST_F(Feedback, RetryAfterTheWordsFailedSendsOnlyTheWords) {
    stub_.script(std::string("{\"") + feedback_route + R"(": {"status": 500}})");
    int status = 0;
    const std::string attach = R"({"consent":true,"rating":"small","text":"hi","attach":true,"contact":"me@x.y","id":"prep-1")";
    const std::string first = send(attach + "}", status);
    EXPECT_EQ(status, 502);
    const qv::JsonValue reply = qv::json_parse(first);
    const std::string id = reply.get("report").str();
    ASSERT_EQ(id.size(), 7u) << first;
    EXPECT_EQ(reply.get("error").str(), "Your report was sent as " + id +
                                            ", but your words and email weren't. Quorvane couldn't take your feedback "
                                            "right now. Try again later.");
    std::vector<std::string> got = routes();
    // The POST and the PUT went through before the feedback request failed.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], report_route);
    EXPECT_EQ(got[2], feedback_route);
    const auto log = stub_.requests();
    EXPECT_EQ(log[1].get("body_sha256").str(), qv::sha256_hex(archive_));

    stub_.script("{}");
    stub_.clear_log();
    // The request still says attach, but the id in "report" stands for the archive already
    // uploaded, so only the feedback route is called. The reply says uploaded all the same.
    EXPECT_EQ(send(attach + R"(,"report":")" + id + "\"}", status),
              R"({"ok":1,"report":")" + id + R"(","uploaded":true})");
    EXPECT_EQ(routes(), std::vector<std::string>{feedback_route});

    // A "report" that is not a service id uploads the prepared report again.
    for (const std::string& not_id : {std::string(17, 'a'), std::string("R7x-Q9")}) {
        stub_.clear_log();
        EXPECT_EQ(send(attach + R"(,"report":")" + not_id + "\"}", status).substr(0, 7), R"({"ok":1)");
        EXPECT_EQ(routes().size(), 3u) << not_id;
    }
}

TEST_F(Feedback, SecondAtOnceIsRefused) {
    // The handshake between the two threads: 1 means the first send is inside its pc_id hook, 2
    // lets it go on. The second send is made only in between, while the first is certain to be
    // unfinished, so the result doesn't depend on timing.
    std::atomic<int> stage{0};
    FeedbackHooks h = hooks();
    h.pc_id = [&] {
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        return std::string();
    };
    std::string first;
    int first_status = 0;
    // The thread writes to locals of this test, so they are read only after the join. Only EXPECT
    // is used until then: an ASSERT would return early and destroy a running thread, which ends
    // the program.
    std::thread t([&] { first = feedback_send_api(R"({"consent":true,"rating":"small"})", first_status, h); });
    while (stage.load() != 1) std::this_thread::yield();
    int status = 0;
    EXPECT_EQ(send(R"({"consent":true,"rating":"small"})", status), R"({"error":"Your feedback is already being sent."})");
    EXPECT_EQ(status, 409);
    stage = 2;
    t.join();
    EXPECT_EQ(first, R"({"ok":1,"uploaded":false})");
    // The refusal lasts only as long as the first send; once that is done the same request is
    // accepted.
    EXPECT_EQ(send(R"({"consent":true,"rating":"small"})", status), R"({"ok":1,"uploaded":false})");
}

}  // namespace

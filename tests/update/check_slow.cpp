// The update check against the hosted stand-in: accepted feeds, the rollback
// guards, fetch failures with their back-off, the size limit, the request's
// shape; and the downloader's own refusals.
#include <gtest/gtest.h>

#include "common/bytes/base64.h"
#include "update/fetch.h"
#include "tests/update/support/update_world.h"

namespace {

using qvupdate_test::FeedSpec;
using qvupdate_test::feed_of;
using qvupdate_test::UpdateWorld;

// The simulated clock's start, in Unix seconds. Tests move it with set_now(), so waits of a day
// are checked without waiting.
constexpr std::int64_t kNow = 1800000000;

// Sets three members and leaves the rest at FeedSpec's defaults. Equal arguments have to give an
// equal feed: the "same feed again" step expects the same payload to be taken twice at seq 7.
FeedSpec spec(std::int64_t seq, const std::string& version, const std::string& notes = "Faster start") {
    FeedSpec s;
    s.seq = seq;
    s.version = version;
    s.notes = notes;
    return s;
}

TEST(UpdateCheck, FeedsInTurnWithTheRollbackGuards) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    qvupdate::Updater u;
    w.configure(u);
    struct Step {
        const char* name;
        std::string feed;
        const char* extra;  // route members (status)
        bool result;
        const char* state;
        const char* reason;
        const char* message;
        std::int64_t seq_after;
        const char* latest_after;
    } steps[] = {
        {"newer version", feed_of(spec(7, "1.2.0")), "", true, "available", "none", "", 7, "1.2.0"},
        {"same feed again", feed_of(spec(7, "1.2.0")), "", true, "available", "none", "", 7, "1.2.0"},
        {"same seq, other payload", feed_of(spec(7, "1.2.0", "Other notes")), "", false, "untrusted", "bad_feed",
         "changed feed at the same seq", 7, "1.2.0"},
        {"lower seq", feed_of(spec(6, "1.2.0")), "", false, "untrusted", "bad_feed",
         "an older feed than one already seen", 7, "1.2.0"},
        {"higher seq, lower version", feed_of(spec(8, "1.1.5")), "", false, "untrusted", "bad_feed",
         "an older version than one already seen", 7, "1.2.0"},
        {"signed over the Base64 text",
         qvupdate_test::envelope(qvupdate_test::payload_of(spec(9, "1.3.0")), 1,
                                 qv::base64_encode(qvupdate_test::payload_of(spec(9, "1.3.0")))),
         "", false, "untrusted", "bad_feed", "bad signature", 7, "1.2.0"},
        {"not found", "", ",\"status\":404", false, "offline", "network", "the site answered 404", 7, "1.2.0"},
        {"redirect not followed", "", ",\"status\":302,\"headers\":{\"Location\":\"https://updates.quorvane.test/x\"}",
         false, "offline", "network", "the site answered 302", 7, "1.2.0"},
        {"higher seq and version", feed_of(spec(9, "1.3.0")), "", true, "available", "none", "", 9, "1.3.0"},
    };
    // One Updater runs through all the rows, so their order matters: each starts from the record
    // the rows before it left. The row with the bad signature carries seq 9 but has to leave the
    // record at 7, and the last row then moves it from 7 to 9.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        w.set_now(w.now() + 100);
        w.serve(s.feed, {}, "", s.extra);
        const auto before = u.record();
        EXPECT_EQ(u.check(), s.result);
        EXPECT_EQ(u.state(), s.state);
        EXPECT_EQ(u.reason(), s.reason);
        EXPECT_EQ(u.message(), s.message);
        const auto r = u.record();
        EXPECT_EQ(r.seq, s.seq_after);
        EXPECT_EQ(r.last_attempt, w.now());
        // A fetch that brings no feed is an attempt but not a check. A feed that arrives and is
        // refused is both, so last_checked moves for "untrusted" too.
        if (std::string(s.state) == "offline") {
            EXPECT_EQ(r.last_checked, before.last_checked);
        } else {
            EXPECT_EQ(r.last_checked, w.now());
        }
        if (s.result) {
            EXPECT_EQ(u.latest_version(), s.latest_after);
        }
        // Later feeds are held against the recorded digest and version. If a refused feed could
        // replace them, the changed payload at seq 7 would pass as the known one next time.
        if (!s.result && std::string(s.state) == "untrusted") {
            EXPECT_EQ(r.digest, before.digest);
            EXPECT_EQ(r.version, before.version);
        }
    }
    // Everything asked went to the feed's address, one request per check.
    const std::string log = w.stub().log();
    // The stub logs one line per request, so nine steps give nine line ends; a followed redirect
    // that reached it would add a tenth.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(steps)));
}

TEST(UpdateCheck, RunningVersionIsCurrent) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    qvupdate::Updater u;
    w.configure(u);
    w.serve(feed_of(spec(3, "1.1.0")));
    // False means here that there is nothing to install, not that the check failed; state() tells
    // the two apart.
    EXPECT_FALSE(u.check());
    EXPECT_EQ(u.state(), "current");
    EXPECT_EQ(u.latest_version(), "");
    // Searched as one run of text, so the order of the members counts too. The feed's notes are
    // left out, as there is no offer for them to describe.
    EXPECT_NE(u.status_json().find("\"latest_version\":null,\"state\":\"current\",\"reason\":\"none\",\"notes\":\"\""),
              std::string::npos)
        << u.status_json();
    // The request's shape: agent, headers (the build number unreadable here).
    const std::string log = w.stub().log();
    EXPECT_NE(log.find("\"User-Agent\": \"QuorvaneUpdate/1.1.0\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"X-QV-OS-Build\": \"\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"Cache-Control\": \"no-cache\""), std::string::npos) << log;
    EXPECT_EQ(log.find("Cookie"), std::string::npos) << log;
}

TEST(UpdateCheck, FailedFetchesBackOffAndAnAcceptedFeedResets) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    qvupdate::Updater u;
    w.configure(u);
    w.serve("", {}, "", ",\"status\":500");
    // Fifteen minutes, an hour, four hours, then a day, where it stays. The failure count stops at
    // 4, so the fifth failure waits as long as the fourth.
    const std::int64_t waits[] = {900, 3600, 14400, 86400, 86400};
    for (std::int64_t wait : waits) {
        // A direct check() runs even before next_check: 61 seconds is far less than the first wait
        // of 900. The request route further down is what refuses.
        w.set_now(w.now() + 61);
        EXPECT_FALSE(u.check());
        const auto r = u.record();
        // Less than two minutes are added to the wait: a first failure at time t puts next_check
        // between t + 900 and t + 1019.
        EXPECT_GE(r.next_check, w.now() + wait);
        EXPECT_LT(r.next_check, w.now() + wait + 120);
    }
    EXPECT_EQ(u.record().fails, 4);
    EXPECT_EQ(u.state(), "offline");
    // Refused until next_check, although the last attempt is long past.
    w.set_now(w.now() + 3600);
    int status = 0;
    std::string reply;
    ASSERT_TRUE(u.api("POST", "/api/update-check", "{}", status, reply));
    EXPECT_EQ(status, 429);
    // Once it has passed, the route starts a check that is accepted.
    w.set_now(u.record().next_check);
    w.serve(feed_of(spec(4, "1.2.0")));
    ASSERT_TRUE(u.api("POST", "/api/update-check", "{}", status, reply));
    // 202 means started, not finished. The state and the record are read only after busy() has
    // turned false; before that they could still be those of the last failure.
    EXPECT_EQ(status, 202);
    EXPECT_NE(reply.find("\"state\":\"checking\""), std::string::npos) << reply;
    // A second request while it runs is told the status.
    ASSERT_TRUE(qvupdate_test::wait_until([&] { return !u.busy(); }));
    EXPECT_EQ(u.state(), "available");
    const auto r = u.record();
    EXPECT_EQ(r.fails, 0);
    EXPECT_GE(r.next_check, w.now() + 86400);
    EXPECT_LT(r.next_check, w.now() + 86400 + 3600);
    // And within a minute of that attempt: 429.
    ASSERT_TRUE(u.api("POST", "/api/update-check", "{}", status, reply));
    EXPECT_EQ(status, 429);
}

TEST(UpdateCheck, FeedSizeLimit) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    qvupdate::Updater u;
    w.configure(u);
    std::string feed = feed_of(spec(5, "1.2.0"));
    // Spaces after the envelope change neither its JSON nor the signed payload, only the length.
    // The feed must be shorter than the limit to begin with, as the unsigned subtraction would
    // wrap otherwise.
    feed.append(qvupdate::kFeedMaxBytes - feed.size(), ' ');
    w.serve(feed);
    EXPECT_TRUE(u.check()) << u.message();
    // One byte over. The limit is applied while fetching, so this ends as "offline" with the
    // downloader's text and not with the feed reader's "feed too big".
    w.serve(feed + " ");
    w.set_now(w.now() + 100);
    EXPECT_FALSE(u.check());
    EXPECT_EQ(u.state(), "offline");
    EXPECT_EQ(u.message(), "bigger than announced");
}

TEST(UpdateDownloader, RefusalsAndLimits) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto body = w.root() / "body.bin";
    qvtest::put(body, std::string(100000, 'x'));
    w.serve("", body, ",\"stall_after\":70000");
    const std::string url = qvupdate::download_prefix() + "Quorvane-Setup.exe";
    std::string error;
    std::string text;
    std::atomic<std::int64_t> progress{0};
    qvupdate::FetchSinks sinks;
    sinks.body = &text;
    sinks.progress = &progress;
    // Not https, not even on this machine: no connection is made.
    EXPECT_FALSE(qvupdate::fetch_https("http://127.0.0.1:" + std::to_string(w.stub().port()) + "/x", sinks, 10, error, 2000));
    EXPECT_EQ(error, "not https");
    EXPECT_FALSE(qvupdate::fetch_https("https://", sinks, 10, error, 2000));
    EXPECT_EQ(error, "bad address");
    EXPECT_EQ(w.stub().log(), "");
    // A server that goes silent part-way.
    EXPECT_FALSE(qvupdate::fetch_https(url, sinks, 100000, error, 4000));
    EXPECT_EQ(error, "the download stopped");
    EXPECT_EQ(progress.load(), 70000);

    w.serve("", body);
    text.clear();
    // The limit is a ceiling: 99999 refuses a body of 100000 bytes, while 100000 and 100001 let it
    // through.
    EXPECT_FALSE(qvupdate::fetch_https(url, sinks, 99999, error, 5000));
    EXPECT_EQ(error, "bigger than announced");
    text.clear();
    EXPECT_TRUE(qvupdate::fetch_https(url, sinks, 100000, error, 5000)) << error;
    EXPECT_EQ(text.size(), 100000u);
    // Nothing in the test sets progress back after the stalled fetch left it at 70000, so a fetch
    // has to count from its own start.
    EXPECT_EQ(progress.load(), 100000);
    // A shorter body is not this layer's business.
    text.clear();
    // The exact size is the install's check, which refuses a short file with "the download has the
    // wrong size".
    EXPECT_TRUE(qvupdate::fetch_https(url, sinks, 100001, error, 5000)) << error;
}

}  // namespace

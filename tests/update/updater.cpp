// The Updater without the network: its status document, the route rules,
// and the saved check record read at start-up (repairs, refusals, offers).
#include "update/updater.h"

#include <gtest/gtest.h>

#include "common/bytes/base64.h"
#include "common/bytes/sha256.h"
#include "platform/system/clock.h"
#include "tests/support/temp_dir.h"
#include "tests/update/support/feeds.h"

namespace {

using qvupdate_test::FeedSpec;
namespace fs = std::filesystem;

// Lies between the feed's build time of 1700000000 and the default expiry of 4000000000, so a
// default spec is current.
constexpr std::int64_t kNow = 1800000000;

// Pins the global wall clock for its lifetime and hands it back on destruction, also when a test
// stops early.
struct FakeClock {
    explicit FakeClock(std::int64_t unix_s) { set(unix_s); }
    ~FakeClock() { qvplat::set_fake_wall_clock_unix_ms(std::nullopt); }
    void set(std::int64_t unix_s) { qvplat::set_fake_wall_clock_unix_ms(unix_s * 1000); }
};

struct Route {
    int status = 200;
    std::string body;
};

// For paths the updater owns: api must return true even when the status is an error. Foreign
// paths, where it returns false, are tested by calling api directly.
Route call(qvupdate::Updater& u, const char* method, const char* path, const char* body = "") {
    Route r;
    EXPECT_TRUE(u.api(method, path, body, r.status, r.body)) << path;
    return r;
}

class UpdaterTest : public ::testing::Test {
protected:
    // Reads the saved record as part of configuring, so a test that needs one must write it first.
    // An empty probe result means the moment is safe; a string is the reason to defer.
    void configure(std::optional<std::string> probe = std::nullopt) {
        qvupdate::UpdaterSettings s;
        s.data_folder = dir_.path;
        s.safety_probe = [probe] { return probe; };
        u_.configure(std::move(s));
    }
    fs::path record_file() const { return dir_.path / qvupdate::kRecordFile; }

    // A record as the updater writes it, around a signed envelope.
    std::string record(std::int64_t seq, const std::string& version, const std::string& digest,
                       const std::string& env, std::int64_t fails = 2, const std::string& extra = "") {
        // Must match the updater's own output to the byte, field order and final newline included,
        // because one test saves the record again and compares. The extra text needs a leading
        // comma. The attempt lies 10 seconds back and the next check 500 seconds ahead, so the
        // back-off is still running at kNow.
        return "{\"schema\":1,\"seq\":" + std::to_string(seq) + ",\"version\":\"" + version + "\",\"digest\":\"" +
               digest + "\",\"last_attempt\":" + std::to_string(kNow - 10) + ",\"last_checked\":" +
               std::to_string(kNow - 10) + ",\"last_verified\":" + std::to_string(kNow - 20) +
               ",\"next_check\":" + std::to_string(kNow + 500) + ",\"fails\":" + std::to_string(fails) + extra +
               ",\"env\":\"" + qv::base64_encode(env) + "\"}\n";
    }

    // Declaration order matters: members are destroyed in reverse, so the updater goes before its
    // folder and before the clock is released.
    FakeClock clock_{kNow};
    qvtest::TempDir dir_{"qv-updater"};
    qvupdate::Updater u_;
};

// The digest covers the payload alone, not the envelope with its signature.
std::string digest_of(const FeedSpec& spec) { return qv::sha256_hex_own(qvupdate_test::payload_of(spec)); }

TEST_F(UpdaterTest, FreshInstallStatusDocument) {
    configure();
    EXPECT_EQ(u_.status_json(),
              "{\"channel\":\"beta\",\"current_version\":\"1.1.0\",\"label\":\"Quorvane Beta 1.1\","
              "\"latest_version\":null,\"state\":\"idle\",\"reason\":\"none\",\"notes\":\"\",\"progress\":0,"
              "\"message\":\"\",\"last_checked_at\":null,\"last_verified_at\":null,\"next_check_at\":null}");
    // Configuring and asking for the status must not create a record.
    EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(UpdaterTest, RouteRules) {
    configure();
    std::string reply;
    int status = 200;
    EXPECT_FALSE(u_.api("GET", "/api/update-state/x", "", status, reply));
    EXPECT_FALSE(u_.api("GET", "/api/state", "", status, reply));
    // The rows also fix the order of the tests: a wrong method gives 405 even though the body is
    // empty too, and the body is judged before the offer. "{ }\n" counts as an empty object
    // despite its whitespace, so it gets as far as 409 for want of an update.
    const struct {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* reply;
    } cases[] = {
        {"PUT", "/api/update-state", "", 405, "{\"error\":\"method\"}"},
        {"GET", "/api/update-check", "", 405, "{\"error\":\"method\"}"},
        {"GET", "/api/update-install", "", 405, "{\"error\":\"method\"}"},
        {"POST", "/api/update-check", "", 400, "{\"error\":\"send {}\"}"},
        {"POST", "/api/update-check", "{\"a\":1}", 400, "{\"error\":\"send {}\"}"},
        {"POST", "/api/update-install", "{ }\n", 409, "{\"error\":\"no update to install\"}"},
    };
    for (const auto& c : cases) {
        const Route r = call(u_, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
    const Route state = call(u_, "GET", "/api/update-state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body, u_.status_json());
}

TEST_F(UpdaterTest, UnsafeMomentDefersBothRoutes) {
    // An offer on record, so that install gets past its first test.
    const FeedSpec spec;
    qvtest::put(record_file(), record(spec.seq, spec.version, digest_of(spec), qvupdate_test::feed_of(spec)));
    configure("sending_or_capture");
    ASSERT_EQ(u_.state(), "available");
    for (const char* path : {"/api/update-check", "/api/update-install"}) {
        const Route r = call(u_, "POST", path, "{}");
        EXPECT_EQ(r.status, 409) << path;
        // The refusal carries the status document's state with the probe's text as its reason.
        EXPECT_NE(r.body.find("\"state\":\"deferred\",\"reason\":\"sending_or_capture\""), std::string::npos) << r.body;
    }
    // Neither refused request may have started any work.
    EXPECT_FALSE(u_.busy());
}

TEST_F(UpdaterTest, SavedRecordOfferSurvivesARestart) {
    const FeedSpec spec;
    const std::string env = qvupdate_test::feed_of(spec);
    qvtest::put(record_file(), record(spec.seq, "1.2.0", digest_of(spec), env));
    configure();
    EXPECT_EQ(u_.state(), "available");
    EXPECT_EQ(u_.latest_version(), "1.2.0");
    // The record's own fields do not hold the installer hash, so it can only have come from the
    // saved envelope.
    EXPECT_EQ(u_.accepted_feed().sha256, spec.sha256);
    const auto r = u_.record();
    EXPECT_EQ(r.fails, 2);
    EXPECT_EQ(r.next_check, kNow + 500);
    EXPECT_EQ(r.envelope, env);
    // Written back byte for byte.
    const std::string before = qvtest::get(record_file());
    // Loading and saving must lose nothing, or each restart would alter the record.
    EXPECT_TRUE(u_.save_record());
    EXPECT_EQ(qvtest::get(record_file()), before);
    // The back-off of the record holds: 429 until next_check.
    EXPECT_EQ(call(u_, "POST", "/api/update-check", "{}").status, 429);
    // 400 seconds on is still short of next_check at kNow + 500.
    clock_.set(kNow + 400);
    EXPECT_EQ(call(u_, "POST", "/api/update-check", "{}").status, 429);
}

TEST_F(UpdaterTest, SavedRecordIsRepairedOrRefused) {
    const FeedSpec spec;
    const std::string env = qvupdate_test::feed_of(spec);
    FeedSpec expired = spec;
    // Expired by one second. The envelope still verifies, so the record and its two fails are
    // kept, but nothing is offered.
    expired.expires = kNow - 1;
    FeedSpec higher = spec;
    higher.seq = 9;
    higher.version = "1.3.0";
    const std::string d = digest_of(spec);
    // What can be proven is kept. Without a usable envelope the plain fields stand, so seq stays
    // 5. A verified envelope wins over lower or invalid fields: seq 3 becomes 9 with version
    // 1.3.0, and 9007199254740993, which is 2^53 + 1, falls back to the envelope's 7. For "schema
    // 2", offset 10 is the digit right after {"schema": in the text. In all but the expired row
    // the back-off is dropped and no offer is made.
    struct Case {
        const char* name;
        std::string text;
        const char* state;
        const char* latest;
        std::int64_t seq;
        const char* version;
        std::string digest;
        std::int64_t fails;
    } cases[] = {
        {"envelope that does not verify", record(5, "1.0.9", d, "{\"format\":\"qv-signed-feed-1\"}"), "idle", "", 5,
         "1.0.9", d, 0},
        {"no envelope", record(5, "1.0.9", d, ""), "idle", "", 5, "1.0.9", d, 0},
        {"expired offer", record(spec.seq, "1.2.0", digest_of(expired), qvupdate_test::feed_of(expired)), "idle", "",
         7, "1.2.0", digest_of(expired), 2},
        {"envelope ahead of its numbers", record(3, "1.0.0", d, qvupdate_test::feed_of(higher)), "idle", "", 9,
         "1.3.0", digest_of(higher), 0},
        {"schema 2", record(spec.seq, "1.2.0", d, env).replace(10, 1, "2"), "idle", "", 7, "1.2.0", d, 0},
        {"out of range", record(9007199254740993LL, "1.2", "ABC", env, 9), "idle", "", 7, "1.2.0", d, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::put(record_file(), c.text);
        // A fresh updater per row, so nothing carries over from the record read before; the
        // fixture's own one stays unconfigured.
        qvupdate::Updater u;
        qvupdate::UpdaterSettings s;
        s.data_folder = dir_.path;
        u.configure(std::move(s));
        EXPECT_EQ(u.state(), c.state);
        EXPECT_EQ(u.latest_version(), c.latest);
        const auto r = u.record();
        EXPECT_EQ(r.seq, c.seq);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.digest, c.digest);
        EXPECT_EQ(r.fails, c.fails);
        // Zero fails marks the repaired rows, since record() writes 2 or 9. There the whole
        // back-off and the envelope must be gone, so a new check is not held up.
        if (c.fails == 0) {
            EXPECT_EQ(r.next_check, 0);
            EXPECT_EQ(r.last_attempt, 0);
            EXPECT_TRUE(r.envelope.empty());
        }
        // Holds for the repaired rows too: the time of the last check outlives the reset.
        EXPECT_EQ(r.last_checked, kNow - 10);
    }
}

TEST_F(UpdaterTest, UnreadableRecordBlocksChecksAndIsNeverOverwritten) {
    // A folder where the file should be: it exists but cannot be read.
    fs::create_directory(record_file());
    configure();
    EXPECT_EQ(u_.state(), "untrusted");
    EXPECT_EQ(u_.reason(), "state_unreadable");
    EXPECT_TRUE(u_.record_unreadable());
    // The check is refused outright and the reason stays, so the state is not hidden by a later
    // attempt.
    EXPECT_FALSE(u_.check());
    EXPECT_EQ(u_.reason(), "state_unreadable");
    // Saving must fail rather than replace what could not be read, since the sequence number it
    // may hold would be lost.
    EXPECT_FALSE(u_.save_record());
    EXPECT_TRUE(fs::is_directory(record_file()));
}

}  // namespace

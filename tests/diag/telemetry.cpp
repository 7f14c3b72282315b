// The telemetry files: member rules, the sample record, consent and the
// delete mark that blocks older writes.
#include <gtest/gtest.h>

#include <vector>

#include "diag/telemetry.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;

TEST(Telemetry, FieldsTable) {
    struct Row {
        std::string in, out;
    };
    const std::vector<Row> rows = {
        {",\"telemetry_epoch\":7,\"capture_card\":0,\"rtt_cs\":150", "\"telemetry_epoch\":7,\"capture_card\":0,\"rtt_cs\":150"},
        {",\"late_bp\":1,\"telemetry_epoch\":2", "\"late_bp\":1,\"telemetry_epoch\":2"},
        {"", ""},
        {"\"telemetry_epoch\":7", ""},                       // no leading comma
        {",\"telemetry_epoch\":7,\"telemetry_epoch\":8", ""},  // twice
        {",\"other\":1", ""},
        {",\"rtt_cs\":-1", ""},
        {",\"rtt_cs\":12345678901234567890", ""},             // 20 digits
        {",\"rtt_cs\":1x", ""},
        {",\"rtt_cs\":1,", ""},
        {",", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(telemetry_fields(r.in), r.out) << r.in;
    EXPECT_EQ(telemetry_sent_record(",\"telemetry_epoch\":7,\"link_drop\":1", 1700000000000),
              "{\"v\":1,\"at_utc_ms\":1700000000000,\"to\":\"live_pc\",\"sent\":{\"telemetry_epoch\":7,\"link_drop\":1}}\n");
    EXPECT_EQ(telemetry_sent_record("", 1), "");
}

TEST(Telemetry, DeletedMarkBlocksOlderWrites) {
    qvtest::TempDir dir("qv-tel");
    EXPECT_EQ(telemetry_deleted_mark(dir.path), 0);
    const std::string rec = telemetry_sent_record(",\"telemetry_epoch\":7", 5000);
    ASSERT_TRUE(telemetry_sent_save(dir.path, rec, 5000));
    EXPECT_EQ(qvtest::get(dir.path / "telemetry-sent.json"), rec);
    qvtest::put(dir.path / "telemetry-sent.deleted", "6000");
    EXPECT_EQ(telemetry_deleted_mark(dir.path), 6000);
    EXPECT_FALSE(telemetry_sent_save(dir.path, rec, 6000));
    EXPECT_TRUE(telemetry_sent_save(dir.path, rec, 6001));
    EXPECT_FALSE(telemetry_consent_mark(dir.path, 1, 5999));
    ASSERT_TRUE(telemetry_consent_mark(dir.path, 133, 6001));
    ASSERT_TRUE(telemetry_consent_mark(dir.path, 999, 6002));  // the first time stays
    EXPECT_EQ(qvtest::get(dir.path / "telemetry-consent-since"), "133");
    for (const char* bad : {"", "12a", "123456789012345678901"}) {
        qvtest::put(dir.path / "telemetry-sent.deleted", bad);
        EXPECT_EQ(telemetry_deleted_mark(dir.path), -1) << bad;
        EXPECT_FALSE(telemetry_sent_save(dir.path, rec, 9000000000000)) << bad;  // unreadable blocks all
    }
    EXPECT_FALSE(telemetry_sent_save(dir.path, std::string(1025, 'x'), 1));
    EXPECT_EQ(qvtest::folder_names(dir.path),
              (std::vector<std::string>{"telemetry-consent-since", "telemetry-sent.deleted", "telemetry-sent.json"}));
}

TEST(Telemetry, ConsentFollowsTheAnswers) {
    qvtest::TempDir dir("qv-tel");
    qvtest::EnvGuard env;
    env.set("LOCALAPPDATA", dir.path.string());
    const auto folder = dir.path / "Quorvane";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(telemetry_consent_since(), 0u);
    telemetry_consent_apply(true, 1700000000000);
    const std::uint64_t since = telemetry_consent_since();
    EXPECT_GT(since, 116444736000000000ULL);
    telemetry_consent_apply(true, 1700000001000);  // cached: unchanged
    EXPECT_EQ(telemetry_consent_since(), since);
    telemetry_consent_apply(false, 1700000002000);
    EXPECT_FALSE(std::filesystem::exists(folder / "telemetry-consent-since"));
    telemetry_consent_apply(true, 1700000003000);
    EXPECT_TRUE(std::filesystem::exists(folder / "telemetry-consent-since"));
}

}  // namespace

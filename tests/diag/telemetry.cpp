// The telemetry files: member rules, the sample record, consent and the
// delete mark that blocks older writes.
#include <gtest/gtest.h>

#include <vector>

#include "diag/telemetry.h"
#include "platform/system/clock.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;

// One bad member rejects the whole input: an unknown name, a repeat, a sign, a stray letter or a
// trailing comma gives an empty result. A good input comes back in its own order, less the leading
// comma.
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
    // No fields, no record: the result is empty, not an object with an empty sent.
    EXPECT_EQ(telemetry_sent_record("", 1), "");
}

// A missing mark reads as 0. A write must be later than the mark: with 6000 stored, time 6000 is
// refused and 6001 lands.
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
    // Empty, non-digit and 21-digit marks read as -1, distinct from the 0 of a missing file. An
    // int64 holds at most 19 digits.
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
    telemetry_consent_apply(false, 1700000000000);  // the per-process cache starts from "off" here
    telemetry_consent_apply(true, 1700000000000);
    const std::uint64_t since = telemetry_consent_since();
    // This is the Unix epoch in file time units, so the value must be a file time; 1700000000000
    // in Unix milliseconds would be far below it.
    EXPECT_GT(since, 116444736000000000ULL);
    telemetry_consent_apply(true, 1700000001000);  // cached: unchanged
    EXPECT_EQ(telemetry_consent_since(), since);
    // Turning sharing off deletes the file, and turning it on again must write a new one instead
    // of relying on the cached answer.
    telemetry_consent_apply(false, 1700000002000);
    EXPECT_FALSE(std::filesystem::exists(folder / "telemetry-consent-since"));
    telemetry_consent_apply(true, 1700000003000);
    EXPECT_TRUE(std::filesystem::exists(folder / "telemetry-consent-since"));
}

// The check returns the record without its final line breaks, or an empty string if it is refused.
// The layout is strict down to a single space, but members may come in any order and sent may be
// empty.
TEST(Telemetry, SentCheckTable) {
    const std::string head = "{\"v\":1,\"at_utc_ms\":1700000000000,\"to\":\"live_pc\",\"sent\":{";
    struct Row {
        std::string in;
        bool ok;
    };
    const Row rows[] = {
        {head + "\"telemetry_epoch\":7,\"rtt_cs\":150}}\n", true},
        {head + "\"rtt_cs\":150,\"telemetry_epoch\":7}}\r\n", true},  // any order
        {head + "}}", true},                                       // nothing sent
        {head + "\"rtt_cs\": 150}}", false},                       // a space after the colon
        {head + "\"rtt_cs\":1,\"rtt_cs\":2}}", false},
        {head + "\"rtt_cs\":15a}}", false},
        {head + "\"rtt_cs\":1}", false},
        {"{\"v\":1,\"at_utc_ms\":12345678901234567,\"to\":\"live_pc\",\"sent\":{}}", false},  // 17 digits
        {"{\"v\":2,\"at_utc_ms\":1,\"to\":\"live_pc\",\"sent\":{}}", false},
        {"", false},
    };
    for (const Row& r : rows) {
        std::string stripped = r.in;
        while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.pop_back();
        EXPECT_EQ(telemetry_sent_check(r.in), r.ok ? stripped : "") << r.in;
    }
    // Head, spaces and the two braces add up to 1024 bytes, the largest size allowed, so the
    // refusal comes from the spaces and not the length.
    EXPECT_EQ(telemetry_sent_check(head + std::string(1024 - head.size() - 2, ' ') + "}}"), "");  // 1024 bytes, bad
}

TEST(Telemetry, LoadGivesTheSavedRecord) {
    qvtest::TempDir dir("qv-tel");
    // Starts non-empty to show that a failed load clears it.
    std::string out = "x";
    EXPECT_FALSE(telemetry_sent_load(dir.path, out));
    EXPECT_EQ(out, "");
    const std::string rec = telemetry_sent_record(",\"telemetry_epoch\":7,\"late_bp\":12", 5000);
    ASSERT_TRUE(telemetry_sent_save(dir.path, rec, 5000));
    ASSERT_TRUE(telemetry_sent_load(dir.path, out));
    EXPECT_EQ(out + "\n", rec);
    // Exactly 1024 bytes are saved; a record of 1025 is not.
    std::string padded = rec.substr(0, rec.size() - 1);
    // Drops the record's newline and fills up to 1024 bytes with newlines. The load strips these,
    // so the size limit is tested on a valid record.
    padded += std::string(1024 - padded.size(), '\n');
    EXPECT_TRUE(telemetry_sent_save(dir.path, padded, 5001));
    EXPECT_TRUE(telemetry_sent_load(dir.path, out));
    EXPECT_FALSE(telemetry_sent_save(dir.path, padded + "\n", 5002));
    // Written past the save function, which refuses 1025 bytes, to show that the load checks the
    // size itself.
    qvtest::put(dir.path / "telemetry-sent.json", padded + "\n");
    EXPECT_FALSE(telemetry_sent_load(dir.path, out));
    qvtest::put(dir.path / "telemetry-sent.json", "{\"v\":1}");
    EXPECT_FALSE(telemetry_sent_load(dir.path, out));
    // A linked sample is never read through.
    qvtest::put(dir.path / "real.json", rec);
    // create_symlink fails if the name exists, so the file goes first. The target holds a valid
    // record, so only the link can cause the refusal.
    std::filesystem::remove(dir.path / "telemetry-sent.json");
    std::filesystem::create_symlink(dir.path / "real.json", dir.path / "telemetry-sent.json");
    EXPECT_FALSE(telemetry_sent_load(dir.path, out));
    EXPECT_FALSE(telemetry_sent_load(dir.path / "missing", out));
}

// telemetry_delete_local returns how many files it could not remove, 0 when all are gone, or -1
// for a missing folder. Its mark must grow even if the clock stands still: two deletes at now
// store now, then now + 1.
TEST(Telemetry, DeleteRemovesTheFilesAndTheMarkAlwaysGrows) {
    qvtest::TempDir dir("qv-tel");
    const std::int64_t now = 1700000000000;
    qvplat::set_fake_wall_clock_unix_ms(now);
    const std::string rec = telemetry_sent_record(",\"telemetry_epoch\":7", now - 10);
    ASSERT_TRUE(telemetry_sent_save(dir.path, rec, now - 10));
    ASSERT_TRUE(telemetry_consent_mark(dir.path, 133, now - 10));
    // A leftover from a broken save must go as well.
    qvtest::put(dir.path / "telemetry-sent.json.tmp", "partial");
    EXPECT_EQ(telemetry_delete_local(dir.path), 0);
    EXPECT_EQ(qvtest::folder_names(dir.path), std::vector<std::string>{"telemetry-sent.deleted"});
    EXPECT_EQ(telemetry_deleted_mark(dir.path), now);
    EXPECT_EQ(telemetry_delete_local(dir.path), 0);  // same millisecond
    EXPECT_EQ(telemetry_deleted_mark(dir.path), now + 1);
    // A save or consent mark taken at or before the mark is refused; later ones land.
    EXPECT_FALSE(telemetry_sent_save(dir.path, rec, now + 1));
    EXPECT_FALSE(telemetry_consent_mark(dir.path, 134, now + 1));
    EXPECT_TRUE(telemetry_sent_save(dir.path, rec, now + 2));
    // A file that cannot be removed counts as left.
    std::filesystem::create_directories(dir.path / "telemetry-consent-since" / "inner");
    // A folder with content at the file's name cannot be removed as a file, so the call reports 1
    // left.
    EXPECT_EQ(telemetry_delete_local(dir.path), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "telemetry-sent.json"));
    // An unreadable mark is replaced by a fresh one.
    qvtest::put(dir.path / "telemetry-sent.deleted", "garbage");
    // The folder from above is still there, hence 1 again. With the old value unreadable there is
    // nothing to count up from, so the mark is the clock's time once more.
    EXPECT_EQ(telemetry_delete_local(dir.path), 1);
    EXPECT_EQ(telemetry_deleted_mark(dir.path), now);
    // Gives the process its real clock back for the tests that follow.
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
    EXPECT_EQ(telemetry_delete_local(dir.path / "missing"), -1);
}

TEST(Telemetry, DeleteWhileSharingOnBringsConsentBackWithANewTime) {
    qvtest::TempDir dir("qv-tel");
    qvtest::EnvGuard env;
    env.set("LOCALAPPDATA", dir.path.string());
    const auto folder = dir.path / "Quorvane";
    std::filesystem::create_directories(folder);
    const std::int64_t now = 1700000000000;
    qvplat::set_fake_wall_clock_unix_ms(now);
    telemetry_consent_apply(false, now);  // the per-process cache starts from "off" here
    telemetry_consent_apply(true, now);
    const std::uint64_t first = telemetry_consent_since();
    ASSERT_NE(first, 0u);
    ASSERT_EQ(telemetry_delete_local(folder), 0);
    EXPECT_EQ(telemetry_consent_since(), 0u);
    // The delete stored now as the mark, and a consent at or before the mark is refused, so the
    // clock has to move on first.
    qvplat::set_fake_wall_clock_unix_ms(now + 5000);
    telemetry_consent_apply(true, now + 5000);  // the changed mark makes it act again
    EXPECT_EQ(telemetry_consent_since(), qvplat::filetime_from_unix_ms(now + 5000));
    EXPECT_NE(telemetry_consent_since(), first);
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
}

}  // namespace

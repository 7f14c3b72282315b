/*
 * Exercises the store that decides whether a pairing was bound by invite, using real protected
 * files on disk. A test composes the plain text with rec and a "QVRS5" header, put protects it and
 * writes it to file(), and a RemoteBindStore then reads it through parse or refresh. parse only
 * reads, while refresh also drops expired pending records and saves the result, which
 * plain_of_file decrypts for comparison. Record ages are measured against the wall clock pinned in
 * SetUp, so the fixture has to be in place before a file is read.
 */
#include "link/remote_bind.h"

#include <gtest/gtest.h>

#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/keys/protect.h"
#include "tests/link/support/pair_env.h"

#include <string>

namespace fs = std::filesystem;

namespace {

// In seconds, like the time field of a record; SetUp multiplies by 1000 because the clock takes
// milliseconds.
constexpr std::int64_t now_s = 1760000000;  // the pinned wall clock
const std::string kidA = "00112233445566aa";
const std::string kidB = "00112233445566bb";
const std::string kidC = "00112233445566cc";
const std::string kidD = "00112233445566dd";
const std::string kidE = "00112233445566ee";

// A value field of a record is 64 hex digits. The character is not checked, so a caller can also
// build a bad value.
std::string hex64(char c) { return std::string(64, c); }

// Builds one record line in the stored format: kind, id, five values with the same fill, time and
// n, each after a single space, closed by a line feed. rec(1, kidA, 5) gives "rec 1
// 00112233445566aa", five runs of 64 letters a, then " 5 7". Nothing is validated, so kinds such
// as -1 or 3 can be written too.
std::string rec(int kind, const std::string& id, std::uint64_t time, char fill = 'a', std::uint64_t n = 7) {
    std::string s = "rec " + std::to_string(kind) + " " + id;
    for (int i = 0; i < 5; ++i) s += " " + hex64(fill);
    return s + " " + std::to_string(time) + " " + std::to_string(n) + "\n";
}

class RemoteBind : public ::testing::Test {
protected:
    void SetUp() override { qvplat::set_fake_wall_clock_unix_ms(now_s * 1000); }
    // The fake clock and the fault points are set through free functions and not held by the
    // fixture, so they would reach into the next test if they were not reset here.
    void TearDown() override {
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
        qvplat::fault::clear_all();
    }
    fs::path file() const { return env_.data() / "remote-bind-play.bin"; }
    // Protects the text under the description the store expects. A failed ASSERT here returns from
    // put only, so the calling test carries on with the failure recorded.
    void put(const std::string& text) {
        std::string blob;
        ASSERT_TRUE(qvplat::protect_data(text, qvlink::remote_bind_description, blob));
        qvtest::put(file(), blob);
    }
    // Uses EXPECT because ASSERT needs a void function; on failure it returns whatever plain
    // holds.
    std::string plain_of_file() const {
        std::string plain, desc;
        EXPECT_TRUE(qvplat::unprotect_data(qvtest::get(file()), plain, &desc));
        EXPECT_EQ(desc, qvlink::remote_bind_description);
        return plain;
    }
    qvtest::PairEnv env_;
};

TEST_F(RemoteBind, PathIsInTheDataFolder) {
    EXPECT_EQ(qvlink::remote_bind_path(), file());
}

// Absence is a normal state: parse reports success, unlike for a damaged file, and refresh must
// not create a file just because it looked for one.
TEST_F(RemoteBind, MissingFileIsAnEmptyStore) {
    qvlink::RemoteBindStore s;
    EXPECT_TRUE(s.parse(file()));
    s.refresh(file());
    EXPECT_TRUE(s.content().records.empty());
    EXPECT_FALSE(s.has_bind(kidA));
    EXPECT_FALSE(fs::exists(file()));
}

// A bind needs two things at once: the id in the header and a record with that id. The first file
// has records for kidA and kidB but names only kidA, so kidB stays unbound.
TEST_F(RemoteBind, BoundOnlyWhenTheStoreIdMatchesARecord) {
    put("QVRS5 " + kidA + " 1 2 3\n" + rec(1, kidA, 5) + rec(2, kidB, 5));
    qvlink::RemoteBindStore s;
    s.refresh(file());
    EXPECT_TRUE(s.has_bind(kidA));
    EXPECT_FALSE(s.has_bind(kidB));  // a record, but not the store's pairing
    EXPECT_FALSE(s.has_bind(""));
    EXPECT_FALSE(s.has_bind(kidC));

    // A "-" in the header means that no id is set. Both records load, yet neither binds, and
    // asking for "-" itself must not match the header either.
    put("QVRS5 - 1 2 3\n" + rec(1, kidA, 5) + rec(1, kidB, 5));
    s.refresh(file());
    EXPECT_EQ(s.content().records.size(), 2u);
    EXPECT_FALSE(s.has_bind(kidA));
    EXPECT_FALSE(s.has_bind(kidB));
    EXPECT_FALSE(s.has_bind("-"));
}

TEST_F(RemoteBind, RefreshDropsExpiredPendingRecordsAndRewritesInOrder) {
    // Upper-case hex in values is read; the file is written back in lower case.
    std::string upper = rec(1, kidE, 10, 'B');
    // Six records go in and two pending ones (kind 0) drop out, which leaves four. Kinds -1, 1 and
    // 2 stay whatever their age, even at 100000 s. The first header number is 2^64 - 1, which has
    // to survive the rewrite without being narrowed.
    put("QVRS5 " + kidA + " 18446744073709551615 0 42\n" + rec(0, kidD, now_s - 200) + rec(0, kidB, now_s - 30) +
        rec(0, kidC, now_s + 5) + upper + rec(-1, kidA, 1) + rec(2, "00112233445566ff", now_s - 100000));
    qvlink::RemoteBindStore s;
    s.refresh(file());
    auto c = s.content();
    ASSERT_EQ(c.records.size(), 4u);
    EXPECT_TRUE(c.records.count(kidB));   // pending, 30 s old
    EXPECT_FALSE(c.records.count(kidD));  // pending, 200 s old
    EXPECT_FALSE(c.records.count(kidC));  // pending, dated in the future
    // The records went in as dd, bb, cc, ee, aa, ff and come back as aa, bb, ee, ff, ascending by
    // id. The kinds happen to ascend as well, so this data alone does not tell the two orders
    // apart.
    EXPECT_EQ(plain_of_file(), "QVRS5 " + kidA + " 18446744073709551615 0 42\n" + rec(-1, kidA, 1) +
                                   rec(0, kidB, now_s - 30) + rec(1, kidE, 10, 'b') +
                                   rec(2, "00112233445566ff", now_s - 100000));
    // The kidA record has kind -1, so a bind does not require a positive kind.
    EXPECT_TRUE(s.has_bind(kidA));
    // Guards the loop below, which would pass without checking anything if the folder listing came
    // back empty.
    EXPECT_FALSE(qvtest::folder_names(env_.data()).empty());
    for (const auto& n : qvtest::folder_names(env_.data())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(RemoteBind, PendingRecordAtTheEdgeOfItsLife) {
    // A pending record lives for 120 s: at 119 s it is kept, at exactly 120 s it is gone.
    put("QVRS5 - 0 0 0\n" + rec(0, kidA, now_s - 119) + rec(0, kidB, now_s - 120));
    qvlink::RemoteBindStore s;
    const auto before = qvplat::tick_count_ms();
    s.refresh(file());
    auto c = s.content();
    ASSERT_EQ(c.records.size(), 1u);
    const auto& r = c.records.at(kidA);
    // It turns two minutes old one second after it was read.
    EXPECT_GE(r.deadline, before + 1000);
    EXPECT_LE(r.deadline, qvplat::tick_count_ms() + 1000);
    // The deadline itself is already too late: one tick before it the record stays, at the
    // deadline it goes. prune takes no path, so it saves to the one that refresh was given, and
    // the file ends up with its header alone.
    s.prune(r.deadline - 1);
    EXPECT_EQ(s.content().records.size(), 1u);
    s.prune(r.deadline);
    EXPECT_TRUE(s.content().records.empty());
    EXPECT_EQ(plain_of_file(), "QVRS5 - 0 0 0\n");
}

TEST_F(RemoteBind, NothingExpiredLeavesTheFileAlone) {
    // A kind 1 record does not expire, however old its time is, so refresh finds nothing to drop
    // and has no reason to save.
    put("QVRS5 - 0 0 0\n" + rec(1, kidA, 1));
    std::string before = qvtest::get(file());
    qvlink::RemoteBindStore s;
    s.refresh(file());
    EXPECT_EQ(qvtest::get(file()), before);
}

TEST_F(RemoteBind, ALaterRecordWithTheSameIdWins) {
    // The second line replaces the first as a whole, so kind and n both come from it and a single
    // record remains.
    put("QVRS5 - 0 0 0\n" + rec(1, kidA, 1, 'a', 1) + rec(2, kidA, 2, 'c', 9));
    qvlink::RemoteBindStore s;
    ASSERT_TRUE(s.parse(file()));
    auto c = s.content();
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records.at(kidA).kind, 2);
    EXPECT_EQ(c.records.at(kidA).n, 9u);
}

TEST_F(RemoteBind, AnyBadLineMakesTheWholeFileInvalid) {
    const std::string head = "QVRS5 " + kidA + " 0 0 0\n";
    const std::string good = rec(1, kidA, 1);
    std::string short_hex = good;
    // The search cannot hit the "aa" that ends the id, because a space follows it; the match is
    // the first value.
    short_hex.replace(short_hex.find(hex64('a')), 64, std::string(63, 'a'));
    std::string bad_hex = good;
    bad_hex[bad_hex.find(hex64('a'))] = 'g';
    // Each text departs from a valid file in one respect, so a rejection points at that one rule.
    // In the last case index 4 is just behind "rec ", which puts two spaces before the kind.
    const std::string cases[] = {
        head + good + rec(3, kidB, 1),                     // kind above 2
        head + good + rec(1, "00112233445566Bb", 1),       // upper case in an id
        head + short_hex,                                  // a 63-digit value
        head + bad_hex,                                    // not hex
        head + good.substr(0, good.size() - 1),            // last line without its line feed
        "QVRS5 " + kidA + " 0 0\n" + good,                 // header short of a field
        "QVRS5 " + kidA + " 0 0 x\n" + good,               // header number not a number
        "QVRS5 0011223344556677X 0 0 0\n" + good,          // store id not 16 hex digits
        "QVRS4 " + kidA + " 0 0 0\n" + good,               // other format tag
        head + "\n" + good,                                // an empty line
        head + "rec 1 " + kidA + " x\n",                   // record short of fields
        head + good + "junk\n",                            // a line that is not a record
        "",                                                // no header line
        head + rec(1, kidB, 1).insert(4, " "),             // doubled space
    };
    // A bad line must not leave the good ones loaded, and refresh must not overwrite the file it
    // could not read, since that would destroy its content for good.
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        put(text);
        std::string before = qvtest::get(file());
        qvlink::RemoteBindStore s;
        EXPECT_FALSE(s.parse(file()));
        EXPECT_TRUE(s.content().records.empty());
        s.refresh(file());
        EXPECT_FALSE(s.has_bind(kidA));
        EXPECT_EQ(qvtest::get(file()), before);
    }
}

TEST_F(RemoteBind, AForeignOrDamagedFileIsEmpty) {
    put("QVRS5 " + kidA + " 0 0 0\n" + rec(1, kidA, 1));
    // The file is protected for the user who wrote it. The parse after switching back shows that
    // the bytes themselves were fine. An existing file of zero bytes then fails, whereas a missing
    // one counts as an empty store.
    env_.switch_user("other");
    qvlink::RemoteBindStore s;
    EXPECT_FALSE(s.parse(file()));
    env_.switch_user("user");
    EXPECT_TRUE(s.parse(file()));
    qvtest::put(file(), "");
    EXPECT_FALSE(s.parse(file()));
}

// A valid protected file of an exact size.
std::string text_for_blob_size(std::size_t blob_size) {
    std::string probe;
    EXPECT_TRUE(qvplat::protect_data("", qvlink::remote_bind_description, probe));
    // Protection adds a fixed number of bytes, measured by the probe, so the text gets the rest.
    // blob_size has to exceed that overhead plus the header, or the unsigned subtractions wrap.
    const std::size_t text_size = blob_size - probe.size();
    const std::string head = "QVRS5 - 0 0 0\n";
    const std::size_t line = rec(1, kidA, 1, 'a', 1).size();
    // A line with one-digit numbers is 352 bytes, so rest is at most 351. One record can absorb 19
    // of these, so up to 19 records are needed, and sizes near 65535 give well over a hundred.
    const std::size_t count = (text_size - head.size()) / line;
    std::size_t rest = text_size - head.size() - count * line;
    std::string text = head;
    for (std::size_t i = 0; i < count; ++i) {
        // Widen n (up to 20 digits) until the size comes out exact.
        std::size_t add = std::min<std::size_t>(rest, 19);
        rest -= add;
        // n becomes 10^add, which has add digits more than the plain 1: add = 3 gives 1000 and
        // three extra bytes. The top value, 10^19, still fits in 64 bits.
        std::uint64_t n = 1;
        for (std::size_t k = 0; k < add; ++k) n *= 10;
        char id[17];
        // The index as 16 lower-case hex digits is a valid id and differs for each record; equal
        // ids would collapse into one. The buffer has room for the terminator.
        std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(i));
        text += rec(1, id, 1, 'a', n);
    }
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(text.size(), text_size);
    return text;
}

TEST_F(RemoteBind, SizeLimitIs65535Bytes) {
    put(text_for_blob_size(65535));
    ASSERT_EQ(fs::file_size(file()), 65535u);
    qvlink::RemoteBindStore s;
    EXPECT_TRUE(s.parse(file()));
    EXPECT_FALSE(s.content().records.empty());

    // The limit counts the protected bytes on disk, not the plain text. The same store is used
    // again, so this also shows that a failed parse discards the records of the earlier one.
    put(text_for_blob_size(65536));
    ASSERT_EQ(fs::file_size(file()), 65536u);
    EXPECT_FALSE(s.parse(file()));
    EXPECT_TRUE(s.content().records.empty());
}

TEST_F(RemoteBind, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    // The 500 s old pending record forces a save, and as that save fails, the file still holds the
    // record for the next round of the loop.
    put("QVRS5 - 0 0 0\n" + rec(0, kidA, now_s - 500) + rec(1, kidB, 1));
    std::string before = qvtest::get(file());
    fs::path tmp = file();
    tmp += ".tmp";
    for (std::string point : {"files.write.short:" + tmp.string(), "files.move.denied:" + tmp.string(),
                              "files.flush.fail:" + tmp.string()}) {
        SCOPED_TRACE(point);
        qvplat::fault::set(point);
        qvlink::RemoteBindStore s;
        s.refresh(file());
        qvplat::fault::clear(point);
        // The pruned content is used in memory all the same.
        EXPECT_EQ(s.content().records.size(), 1u);
        EXPECT_EQ(qvtest::get(file()), before);
        EXPECT_FALSE(fs::exists(tmp));
    }
}

TEST_F(RemoteBind, SaveWithoutPathFails) {
    // This store has not been through parse or refresh, so it has no path to save to.
    qvlink::RemoteBindStore s;
    EXPECT_FALSE(s.save(qvlink::RemoteBindContent{}));
}

TEST_F(RemoteBind, StartUpRefusalQuery) {
    EXPECT_FALSE(qvlink::pairing_bound_by_invite(kidA));
    put("QVRS5 " + kidA + " 0 0 0\n" + rec(1, kidA, 1));
    EXPECT_TRUE(qvlink::pairing_bound_by_invite(kidA));
    EXPECT_FALSE(qvlink::pairing_bound_by_invite(kidB));
    // A pending record that expired no longer binds.
    put("QVRS5 " + kidA + " 0 0 0\n" + rec(0, kidA, now_s - 121));
    EXPECT_FALSE(qvlink::pairing_bound_by_invite(kidA));
}

}  // namespace

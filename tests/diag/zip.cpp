// The stored ZIP writer against vectors made outside the product (Python's
// zipfile), its limits, and the strict reader's rejections.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "diag/zip.h"

namespace {

using namespace qvdiag;

std::string hex(const std::string& b) {
    std::string s;
    char buf[3];
    // unsigned char matters: a negative plain char would be sign-extended to eight hex digits, and
    // buf has room for two and the terminator.
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// Uses the one stamp the strict reader accepts; an archive with another date or time cannot be
// read back.
std::string fixed(const std::vector<ReportEntry>& e) { return zip_write(e, zip_fixed_date, zip_fixed_time); }

TEST(Zip, OneEntryVector) {
    const std::vector<ReportEntry> e = {{"a", "abc"}};
    const std::string z = fixed(e);
    // 103 = local header 30 + name 1 + data 3, central entry 46 + name 1, end record 22. The
    // vector's end record agrees: directory size 0x2f (47) at offset 0x22 (34).
    EXPECT_EQ(z.size(), 103u);
    EXPECT_EQ(zip_size(e), 103u);
    EXPECT_EQ(hex(z),
              "504b030414000008000000002100c241243503000000030000000100000061616263504b0102140014000008000000002100c241"
              "2435030000000300000001000000000000000000000000000000000061504b050600000000010001002f000000220000000000");
    std::vector<ReportEntry> back;
    ASSERT_TRUE(zip_read_stored(z, 16, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, "a");
    EXPECT_EQ(back[0].data, "abc");
}

TEST(Zip, EmptyListAndEmptyData) {
    const std::string z = fixed({});
    EXPECT_EQ(z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_EQ(zip_size({}), 22u);
    // Filled beforehand to show that the reader clears the list. A limit of 0 entries still
    // accepts an empty archive.
    std::vector<ReportEntry> back = {{"x", "y"}};
    EXPECT_TRUE(zip_read_stored(z, 0, back));
    EXPECT_TRUE(back.empty());

    // Empty data: CRC 0 and both sizes 0.
    const std::string e = fixed({{"n", ""}});
    // Bytes 14 to 25 of the local header are the CRC and the two sizes, four bytes each.
    EXPECT_EQ(e.substr(14, 12), std::string(12, '\0'));
    EXPECT_TRUE(zip_read_stored(e, 1, back));
}

TEST(Zip, Limits) {
    // The entry count is a 16-bit field, so 65535 is the most it can hold. One more makes the
    // writer return an empty string, its sign of failure; the name length below has the same
    // limit.
    std::vector<ReportEntry> many(65535, ReportEntry{"f", ""});
    const std::string z = fixed(many);
    EXPECT_EQ(z.size(), zip_size(many));
    many.push_back({"f", ""});
    EXPECT_TRUE(fixed(many).empty());

    EXPECT_EQ(fixed({{std::string(65535, 'n'), "d"}}).size(), zip_size({{std::string(65535, 'n'), "d"}}));
    EXPECT_TRUE(fixed({{std::string(65536, 'n'), "d"}}).empty());
    // One bad entry fails the whole list: the good "ok" entry is not written on its own.
    EXPECT_TRUE(fixed({{"ok", "d"}, {"", "d"}}).empty());
}

TEST(Zip, WriterUsesTheGivenStamp) {
    // 2026-12-16 09:30:58 in DOS form.
    const std::uint16_t date = (2026 - 1980) * 512 + 12 * 32 + 16, time = 9 * 2048 + 30 * 32 + 58 / 2;
    // DOS time counts in two-second steps, hence 58 / 2. Here date is 46 * 512 + 384 + 16 = 23952
    // and time is 18432 + 960 + 29 = 19421, both stored low byte first.
    const std::string z = zip_write({{"a", "abc"}}, date, time);
    EXPECT_EQ(static_cast<unsigned char>(z[10]) | static_cast<unsigned char>(z[11]) << 8, time);
    EXPECT_EQ(static_cast<unsigned char>(z[12]) | static_cast<unsigned char>(z[13]) << 8, date);
    std::vector<ReportEntry> back;
    EXPECT_FALSE(zip_read_stored(z, 16, back));
}

TEST(Zip, ReaderRejectsEveryTamper) {
    // The first entry has its name at byte 30 and its data at 31 to 33; the offsets in the rows
    // below depend on this.
    const std::string good = fixed({{"a", "abc"}, {"b/c.txt", "hello"}});
    struct Row {
        const char* what;
        std::string bytes;
        std::size_t max_entries;
    };
    // Overwrites in place, so the length and all later offsets stay the same.
    auto with = [&](std::size_t at, std::string patch) {
        std::string z = good;
        z.replace(at, patch.size(), patch);
        return z;
    };
    std::string extra = good;
    extra[28] = 2;  // local extra length, with the two bytes really there
    // Byte 31 follows the 30-byte header and the one-byte name, which is where an extra field
    // belongs.
    extra.insert(31, "xx");
    // Patches with zero bytes need the explicit length, or the string would end at the first zero.
    // The cut at 30 leaves no name, and the cut at 32 leaves one of three data bytes.
    const std::vector<Row> rows = {
        {"other date", with(12, std::string("\x22\x00", 2)), 16},
        {"other time", with(10, std::string("\x01\x00", 2)), 16},
        {"method 8", with(8, std::string("\x08\x00", 2)), 16},
        {"extra field", extra, 16},
        {"data descriptor flag", with(6, std::string("\x08\x08", 2)), 16},
        {"comment", with(good.size() - 2, std::string("\x01\x00", 2)) + "c", 16},
        {"one trailing byte", good + "x", 16},
        {"bad crc", with(14, "X"), 16},
        {"empty name", with(26, std::string("\x00\x00", 2)), 16},
        {"name past the end", good.substr(0, 30), 16},
        {"data past the end", good.substr(0, 32), 16},
        {"cut central directory", good.substr(0, good.size() - 1), 16},
        {"too many entries", good, 1},
        {"empty input", "", 16},
        {"short garbage", "PK\x03\x04", 16},
    };
    for (const Row& r : rows) {
        // Even a rejected archive must clear the caller's list, with no entries read so far left
        // in it.
        std::vector<ReportEntry> back = {{"left", "over"}};
        EXPECT_FALSE(zip_read_stored(r.bytes, r.max_entries, back)) << r.what;
        EXPECT_TRUE(back.empty()) << r.what;
    }
    std::vector<ReportEntry> back;
    // The untouched archive passes at a limit of exactly 2, so the rows fail for their change and
    // the limit is inclusive.
    EXPECT_TRUE(zip_read_stored(good, 2, back));
}

TEST(Zip, ReaderAcceptsWhatTheWriterMakes) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 300; ++round) {
        std::vector<ReportEntry> list(rng() % 12);
        for (ReportEntry& e : list) {
            // Names run from 1 to 40 bytes of any value, zero included, but are never empty, since
            // the writer refuses that.
            e.name.resize(1 + rng() % 40);
            for (char& c : e.name) c = static_cast<char>(rng());
            e.data.resize(rng() % 3 ? rng() % 200 : 0);
            // About a third of the bytes are 'P', the first byte of every ZIP signature, to tempt
            // a reader that scans for signatures instead of following the lengths.
            for (char& c : e.data) c = static_cast<char>(rng() % 3 ? rng() : 'P');
        }
        // Now and then the last entry holds a whole archive, whose own end record must not be
        // taken for the outer one.
        if (round % 7 == 0 && !list.empty()) list.back().data = fixed({{"inner", "PK\x03\x04"}});
        const std::string z = fixed(list);
        ASSERT_EQ(z.size(), zip_size(list));
        std::vector<ReportEntry> back;
        ASSERT_TRUE(zip_read_stored(z, list.size(), back)) << round;
        ASSERT_EQ(back.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(back[i].name, list[i].name);
            EXPECT_EQ(back[i].data, list[i].data);
        }
    }
}

}  // namespace

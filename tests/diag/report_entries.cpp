// The report's Gaming-PC files: log tails, crash dumps by age and size,
// statistics by age and CRC, and the masked settings.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes/crc32.h"
#include "diag/report_entries.h"
#include "platform/system/clock.h"
#include "tests/diag/support/diag_world.h"

namespace {

using namespace qvdiag;
using qvtest::DiagWorld;

constexpr std::int64_t now_ms = 1797000000000;  // a fixed wall clock
constexpr std::uint64_t now_ft = qvplat::filetime_from_unix_ms(now_ms);
// FILETIME counts steps of 100 ns: 86400 seconds times 10,000,000.
constexpr std::uint64_t day_ft = 864000000000ULL;

// Holds the fake wall clock for one test. The destructor clears it also when an ASSERT returns
// early, so the fixed time does not leak into later tests of the same process.
struct FixedClock {
    FixedClock() { qvplat::set_fake_wall_clock_unix_ms(now_ms); }
    ~FixedClock() { qvplat::set_fake_wall_clock_unix_ms(std::nullopt); }
};

// Lines "line 0000001\n"... up to at least `size` bytes.
std::string numbered_lines(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "line %07d\n", i);
        s += buf;
    }
    return s;
}

TEST(ReportEntries, LogTails) {
    DiagWorld w;
    const std::string big = numbered_lines(3 << 20);
    w.put_data("sender.log", big);
    const std::string tail = read_log_tail(w.data() / "sender.log", log_tail_max);
    ASSERT_EQ(tail.rfind("(...earlier lines cut...)\n", 0), 0u);
    // The cut note is 26 bytes long with its line feed.
    const std::string rest = tail.substr(26);
    // The tail has to begin at the start of a line: a cut in the middle of one would show digits
    // or the end of a word here.
    EXPECT_EQ(rest.substr(0, 5), "line ");
    EXPECT_TRUE(big.size() - rest.size() <= log_tail_max + 13 && big.substr(big.size() - rest.size()) == rest);

    // Exactly the limit in size, so the file comes back whole and without the cut note.
    const std::string exact = std::string(log_tail_max - 1, 'a') + "\n";
    w.put_data("exact.log", exact);
    EXPECT_EQ(read_log_tail(w.data() / "exact.log", log_tail_max), exact);
    EXPECT_EQ(read_log_tail(w.data() / "missing.log", 100), "(no file)\n");

    w.put_data("empty.log", "");
    std::filesystem::create_directory(w.data() / "dir.log");
    std::vector<ReportEntry> entries;
    // A missing file has a placeholder text when read alone, but here missing and empty files and
    // a folder add no entry at all.
    add_log_tails(entries, w.data(), "play/logs/", {"empty.log", "dir.log", "missing.log", "exact.log"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "play/logs/exact.log");
}

TEST(ReportEntries, CrashDumpsByAgeSizeAndName) {
    FixedClock clock;
    DiagWorld w;
    // Ages are in 100 ns steps before the fixed clock, so 1 to 5 give a strict newest-first order
    // with every file practically new.
    struct Dump {
        const char* name;
        std::size_t size;
        std::uint64_t flags;
        std::uint64_t age_ft;
    };
    // Newest first: a name the rule refuses, a dump with extra memory, a 6 MB
    // dump, two good ones, then one of 8 days ago followed by a recent-looking
    // name that is older still.
    const Dump dumps[] = {
        {"crash-a..dmp", 64, 0, 1},          {"crash-flags.dmp", 64, 1, 2},       {"crash-big.dmp", 6000000, 0, 3},
        {"crash-good1.dmp", 40, 0, 4},       {"crash-good2.dmp", 50, 0, 5},       {"crash-old.dmp", 64, 0, 8 * day_ft},
    };
    for (const Dump& d : dumps) {
        w.put_data(d.name, qvtest::minidump(d.size, d.flags));
        DiagWorld::set_time(w.data() / d.name, now_ft - d.age_ft);
    }
    std::vector<ReportEntry> entries;
    // Counted: flags (skipped as unusable) and big (left out): the walk stops there.
    EXPECT_TRUE(add_crash_dumps(entries, w.data(), "play/crash/"));
    // The two good dumps are not reached: two candidates have been counted by then, even though
    // neither was added. The file with the refused name does not count.
    EXPECT_TRUE(entries.empty());

    std::filesystem::remove(w.data() / "crash-flags.dmp");
    std::filesystem::remove(w.data() / "crash-big.dmp");
    // The result tells whether a dump was left out for its size. With the big one gone it is
    // false, and both good dumps get their turn, newest first.
    EXPECT_FALSE(add_crash_dumps(entries, w.data(), "play/crash/"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "play/crash/crash-good1.dmp");
    EXPECT_EQ(entries[1].name, "play/crash/crash-good2.dmp");

    // Only dumps of the last 7 days count, nor anything after an older one.
    std::filesystem::remove(w.data() / "crash-good1.dmp");
    std::filesystem::remove(w.data() / "crash-good2.dmp");
    entries.clear();
    // What remains is the refused name and the dump of 8 days ago. Neither counts as left out, so
    // the result is false.
    EXPECT_FALSE(add_crash_dumps(entries, w.data(), "play/crash/"));
    EXPECT_TRUE(entries.empty());
}

TEST(ReportEntries, FileNameRule) {
    for (const char* ok : {"a", "crash-x_1.dmp", "A-b.c"}) EXPECT_TRUE(is_report_file_name(ok)) << ok;
    // A dot may not be first, last or doubled, which also rules out "..", and spaces, slashes and
    // bytes outside ASCII are refused. The longest name allowed is 96 characters.
    for (const char* bad : {"", ".a", "a.", "a..b", "a b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(is_report_file_name(bad)) << bad;
    EXPECT_TRUE(is_report_file_name(std::string(96, 'x')));
    EXPECT_FALSE(is_report_file_name(std::string(97, 'x')));
}

// Builds one 128-byte record: the time in seconds as 8 bytes, low byte first, then 116 bytes of
// text padded with zeros, then the CRC-32 of those 124 bytes, also low byte first.
std::string record(std::uint64_t t, const std::string& text, bool good_crc = true) {
    std::string r(128, '\0');
    for (int i = 0; i < 8; ++i) r[i] = static_cast<char>(t >> (8 * i));
    // Capped at 116 bytes, so a long text cannot run into the CRC field.
    std::memcpy(r.data() + 8, text.data(), std::min<std::size_t>(text.size(), 116));
    std::uint32_t crc = qv::crc32_ieee(reinterpret_cast<const std::uint8_t*>(r.data()), 124);
    // Flipping one bit is enough to make sure the stored value differs from the computed one.
    if (!good_crc) crc ^= 1;
    for (int i = 0; i < 4; ++i) r[124 + i] = static_cast<char>(crc >> (8 * i));
    return r;
}

TEST(ReportEntries, StatsByAgeAndCrc) {
    FixedClock clock;
    DiagWorld w;
    const std::uint64_t now = now_ms / 1000;
    // The window is under 900 seconds: a record 899 seconds old is kept and one of 900 is not.
    // Also dropped are a bad CRC, time 0, a time in the future, text that fills all 116 bytes
    // without a closing zero, and the 50 bytes at the end that are no full record.
    w.put_data("sender-stats.ring", record(now - 10, "60,4,6000,0,0,0,12") + record(now - 899, "59,4,6000,0,0,0,11") +
                                        record(now - 900, "old") + record(now - 20, "bad", false) + record(0, "empty") +
                                        record(now + 5, "future") + record(now - 30, std::string(116, 'x')) +
                                        std::string(50, 'z'));
    // Rows come out by time and not in file order: the record 899 seconds old is stored second but
    // printed first.
    EXPECT_EQ(stats_csv_from_ring(w.data() / "sender-stats.ring", "h\n"),
              "h\n" + std::to_string(now - 899) + ",59,4,6000,0,0,0,11\n" + std::to_string(now - 10) + ",60,4,6000,0,0,0,12\n");
    EXPECT_EQ(stats_csv_from_ring(w.data() / "none.ring", "h\n"), "h\n");
}

TEST(ReportEntries, SettingsSnapshot) {
    DiagWorld w;
    // Covers each way a preference is treated. Secret-like keys, whatever their case, show only
    // whether they are set, and null counts as empty. A nested camera_name is lifted to the top
    // level. A monitor given as a string, mic, quality and the nested x do not appear in the
    // result.
    w.put_data("play-prefs.json",
               R"({"Api_KEY":"abc","token":"","lk":null,"setup_done":true,"monitor":"2","card_monitor":1,)"
               R"("game_title":"My Game","game_exe":"C:\\Users\\bob\\g.exe","mic":7,"quality":"high",)"
               R"("nested":{"camera_name":"Cam 192.168.1.5","x":1.5},"kid":"k"})");
    // The line ending after the digit is accepted, so the value reads as 3.
    w.put_data("card-monitor.txt", "3\r\n");
    EXPECT_EQ(report_settings_json(w.data(), {false, "game.exe"}),
              R"({"play_prefs":{"Api_KEY":"<set>","token":"<empty>","lk":"<empty>","setup_done":true,)"
              R"("card_monitor":1,"game_title":"<title removed>","game_exe":"C:\\\\Users\\\\<user>\\\\g.exe",)"
              R"("camera_name":"Cam <lan-ip>","kid":"<set>"},"card_monitor_file":3,)"
              R"("send_sound":{"desktop":false,"apps":"game.exe"}})"
              "\n");
    // None of these is taken as a monitor number. The result is -1 in place of a partial reading,
    // such as 4 from the last one.
    for (const char* v : {"12", "9", "", " 4 x"}) {
        w.put_data("card-monitor.txt", v);
        EXPECT_NE(report_settings_json(w.data(), {}).find("\"card_monitor_file\":-1,"), std::string::npos) << v;
    }
    std::filesystem::remove(w.data() / "play-prefs.json");
    // Without a preferences file the member stays as an empty object, so a reader of the report
    // finds the same layout.
    EXPECT_EQ(report_settings_json(w.data(), {true, ""}).substr(0, 17), R"({"play_prefs":{},)");
}

}  // namespace

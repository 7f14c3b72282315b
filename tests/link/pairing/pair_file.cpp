/*
 * Checks how a pairing is turned into a nine-line record, protected, stored in the data folder and
 * read back, and what happens when the file is missing, damaged, another user's or changed. The
 * central rule under test is a snapshot: read_pair_file fills a PairFile, and check_pair_start and
 * save_pairing later compare it with the disk and refuse if someone else wrote in between. A save
 * therefore starts with a read of the present file. The main fixture pins the clock, so that dates
 * in records and file names are known in advance.
 */
#include "link/pair_file.h"

#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "common/files/lock_file.h"
#include "common/process/tray_shared.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/files/files.h"
#include "platform/keys/protect.h"
#include "tests/support/lock_holder.h"
#include "tests/link/support/pair_env.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t pinned_ms = 1760000000000;  // 2025-10-09 08:53:20 UTC
// Must agree with pinned_ms, as must the date written out in record(). File names use this form,
// records the one with dashes and colons.
const std::string stamp = "20251009T085320Z";

// The secret bytes count up from fill: the default gives 0x5a to 0x79, and another fill gives
// another secret and so another kid. The label is the address, as after a fresh pairing, whereas a
// loaded record takes its label from the name.
qvlink::Pairing sample_pairing(std::uint8_t fill = 0x5a) {
    qvlink::Pairing p;
    for (std::size_t i = 0; i < p.secret.size(); ++i) p.secret[i] = static_cast<std::uint8_t>(fill + i);
    p.kid = qvlink::kid_of_secret(p.secret.data());
    p.label = "192.168.77.2";
    p.host = "192.168.77.2";
    p.name = "STUDIO-PC";
    p.control_port = 47900;
    p.media_port = 9100;
    p.paired = true;
    return p;
}

std::string record(const qvlink::Pairing& p) {
    return "qv-pair 2\nS\n" + p.name + "\n" + p.host + "\n" + std::to_string(p.control_port) + "\n" +
           std::to_string(p.media_port) + "\n" + qv::hex_lower(p.secret.data(), 32) + "\n" + p.kid +
           "\n2025-10-09T08:53:20Z\n";
}

class PairFileTest : public ::testing::Test {
protected:
    void SetUp() override { qvplat::set_fake_wall_clock_unix_ms(pinned_ms); }
    // The clock, the faults and the cloud selection outlive the fixture, and one left behind would
    // change the next test. The selection is changed with the tray's main lock held.
    void TearDown() override {
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
        qvplat::fault::clear_all();
        std::lock_guard lock(qv::tray_main_lock());
        qv::select_cloud_pair({});
    }
    fs::path file() const { return env_.data() / "sender-pair-v2.bin"; }
    void put_protected(const std::string& text) {
        std::string blob;
        ASSERT_TRUE(qvplat::protect_data(text, "Quorvane pairing", blob));
        qvtest::put(file(), blob);
    }
    // Names in the data folder other than the lock files.
    std::vector<std::string> data_names() const {
        auto names = qvtest::folder_names(env_.data());
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n.ends_with(".lock"); }),
                    names.end());
        return names;
    }
    qvtest::PairEnv env_;
};

TEST_F(PairFileTest, ParseRecordTable) {
    const qvlink::Pairing p = sample_pairing();
    const std::string good = record(p);
    std::string upper_secret = good;
    {
        std::string hex = qv::hex_lower(p.secret.data(), 32);
        std::string up = hex;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper_secret.replace(upper_secret.find(hex), 64, up);
    }
    std::string upper_kid = good;
    {
        std::size_t at = upper_kid.find(p.kid);
        for (std::size_t i = 0; i < 16; ++i)
            upper_kid[at + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_kid[at + i])));
    }
    std::string crlf;
    for (char c : good) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Swaps the text of one line, counted from 0, and keeps its line feed. For index 3 the loop
    // steps over three line feeds, so start lands on the host.
    auto replace_line = [&](int index, const std::string& with) {
        std::string s = good;
        std::size_t start = 0;
        for (int i = 0; i < index; ++i) start = s.find('\n', start) + 1;
        s.replace(start, s.find('\n', start) - start, with);
        return s;
    };
    // The search begins one character before the final line feed and so finds the one that ends
    // line eight. Keeping it makes a record of eight complete lines without the time.
    const std::string eight = good.substr(0, good.rfind('\n', good.size() - 2) + 1);

    struct Case {
        const char* what;
        std::string text;
        // well_formed is what the parser returns and paired is what it sets. They differ for the
        // empty host: the record is read in full, secret included, but there is no address to
        // connect to.
        bool well_formed;
        bool paired;
    };
    const Case cases[] = {
        {"valid", good, true, true},
        {"tenth line", good + "extra\n", true, true},
        {"ninth line without line feed", good.substr(0, good.size() - 1), true, true},
        {"secret in upper case", upper_secret, true, true},
        {"empty host", replace_line(3, ""), true, false},
        {"carriage returns", crlf, false, false},
        {"kid in upper case", upper_kid, false, false},
        {"eight lines", eight, false, false},
        {"role R", replace_line(1, "R"), false, false},
        {"format tag", replace_line(0, "qv-pair 3"), false, false},
        {"63-digit secret", replace_line(6, qv::hex_lower(p.secret.data(), 32).substr(1)), false, false},
        {"kid of another secret", replace_line(7, "0123456789abcdef"), false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The parser empties the text it is given, which holds the secret in plain hex, and does
        // so on failure too; hence the copy of the table's entry.
        std::string text = c.text;
        qvlink::Pairing out;
        EXPECT_EQ(qvlink::parse_pair_record(text, out), c.well_formed);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(out.paired, c.paired);
        if (c.well_formed) {
            EXPECT_EQ(out.secret, p.secret);
            EXPECT_EQ(out.kid, p.kid);
            EXPECT_EQ(out.name, "STUDIO-PC");
            EXPECT_EQ(out.label, "STUDIO-PC");
            EXPECT_EQ(out.control_port, 47900);
            EXPECT_EQ(out.media_port, 9100);
            EXPECT_EQ(out.expiry, 0);
        } else {
            // A refused record must leave no part of itself behind: the fields are at their
            // defaults, with 47821 and 9010 as the ports.
            EXPECT_EQ(out.secret, (std::array<std::uint8_t, 32>{}));
            EXPECT_TRUE(out.host.empty());
            EXPECT_EQ(out.control_port, 47821);
            EXPECT_EQ(out.media_port, 9010);
        }
    }
    // Ports are read by their leading digits, without a range check.
    std::string odd = replace_line(4, "70000x");
    EXPECT_EQ(qvlink::parse_pair_record(odd).control_port, 70000);
}

TEST_F(PairFileTest, NameCutInsideACharacterLoadsCutBackToAWholeOne) {
    qvlink::Pairing p = sample_pairing();
    std::string e31;
    for (int i = 0; i < 31; ++i) e31 += "\xC3\xA9";
    // 31 two-byte characters and one lead byte make 63 bytes. The lead byte has no second half, so
    // the loader drops it and 62 bytes remain.
    p.name = e31 + "\xC3";   // as an earlier version stored a long name
    std::string text = record(p);
    EXPECT_EQ(qvlink::parse_pair_record(text).name, e31);
}

TEST_F(PairFileTest, RecordText) {
    const qvlink::Pairing p = sample_pairing();
    // pair_record_text is given no time, so its last line comes from the clock; the texts match
    // because that is pinned.
    EXPECT_EQ(qvlink::pair_record_text("S", p.name, p.host, p.control_port, p.media_port, p.secret.data()),
              record(p));
}

TEST_F(PairFileTest, SaveLoadRoundTripKeepsTheSecretProtected) {
    EXPECT_TRUE(qvlink::pairing_file_missing());
    qvlink::PairFile pf;
    // A missing file is no error: the read succeeds with status 0, and that snapshot lets the
    // first save go ahead as long as no file has appeared.
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    EXPECT_EQ(pf.status, 0);
    EXPECT_FALSE(pf.paired);

    const qvlink::Pairing p = sample_pairing();
    ASSERT_EQ(qvlink::save_pairing(p, pf), "");
    EXPECT_FALSE(qvlink::pairing_file_missing());

    const std::string bytes = qvtest::get(file());
    const std::string hex = qv::hex_lower(p.secret.data(), 32);
    // The secret is searched for both as hex and as raw bytes, since either form on disk would
    // give it away; kid and name must be hidden as well.
    EXPECT_EQ(bytes.find(hex), std::string::npos);
    EXPECT_EQ(bytes.find(p.kid), std::string::npos);
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(p.secret.data()), 32)), std::string::npos);
    EXPECT_EQ(bytes.find("STUDIO-PC"), std::string::npos);

    std::string plain, desc;
    ASSERT_TRUE(qvplat::unprotect_data(bytes, plain, &desc));
    EXPECT_EQ(desc, "Quorvane pairing");
    EXPECT_EQ(plain, record(p));

    for (const qvlink::Pairing& back : {qvlink::load_pairing(), qvlink::current_pairing()}) {
        EXPECT_TRUE(back.paired);
        EXPECT_TRUE(back.valid());
        EXPECT_EQ(back.host, p.host);
        EXPECT_EQ(back.name, p.name);
        EXPECT_EQ(back.label, p.name);
        EXPECT_EQ(back.kid, p.kid);
        EXPECT_EQ(back.secret, p.secret);
        EXPECT_EQ(back.control_port, p.control_port);
        EXPECT_EQ(back.media_port, p.media_port);
    }

    qvlink::PairFile again;
    ASSERT_EQ(qvlink::read_pair_file(again), "");
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.readable);
    EXPECT_TRUE(again.paired);
    EXPECT_EQ(again.raw, bytes);
    EXPECT_EQ(again.pairing.secret, p.secret);
    again.wipe();
    EXPECT_EQ(again.pairing.secret, (std::array<std::uint8_t, 32>{}));
    EXPECT_TRUE(std::all_of(again.raw.begin(), again.raw.end(), [](char c) { return c == 0; }));

    // A valid pairing is replaced in place: nothing is moved aside.
    qvlink::PairFile third;
    ASSERT_EQ(qvlink::read_pair_file(third), "");
    ASSERT_EQ(qvlink::save_pairing(sample_pairing(0x11), third), "");
    EXPECT_EQ(data_names(), std::vector<std::string>{"sender-pair-v2.bin"});
    EXPECT_EQ(qvlink::load_pairing().secret, sample_pairing(0x11).secret);
}

TEST_F(PairFileTest, CloudSelectionGivesNoPairing) {
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_EQ(qvlink::save_pairing(sample_pairing(), pf), "");
    bool cloud = true;
    EXPECT_TRUE(qvlink::current_pairing(&cloud).paired);
    EXPECT_FALSE(cloud);
    {
        std::lock_guard lock(qv::tray_main_lock());
        qv::select_cloud_pair("0011223344556677");
    }
    // The saved pairing is still on disk and valid, but with a cloud pairing selected it must not
    // be used in its place. The caller gets an unpaired default and learns why from the flag.
    qvlink::Pairing p = qvlink::current_pairing(&cloud);
    EXPECT_TRUE(cloud);
    EXPECT_FALSE(p.paired);
    EXPECT_EQ(p.control_port, 47821);
    // A cloud pairing file is never accepted.
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data(std::string(144, 'c'), "Quorvane pairing", blob));
    qvtest::put(env_.data() / "sender-pair-cloud.bin", blob);
    EXPECT_FALSE(qvlink::load_cloud_pairing("").paired);
}

TEST_F(PairFileTest, UnusableFilesReadAsNotPaired) {
    // Not protected at all, another user's, too large: all unpaired defaults.
    qvtest::put(file(), record(sample_pairing()));
    EXPECT_FALSE(qvlink::load_pairing().paired);
    EXPECT_FALSE(qvlink::pairing_file_missing());
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    // Status 1 tells that a file is there, readable that it could be opened as a pairing.
    // save_pairing moves a file in this state aside rather than overwrite it.
    EXPECT_EQ(pf.status, 1);
    EXPECT_FALSE(pf.readable);
    EXPECT_FALSE(pf.paired);

    put_protected(record(sample_pairing()));
    EXPECT_TRUE(qvlink::load_pairing().paired);
    env_.switch_user("someone-else");
    EXPECT_FALSE(qvlink::load_pairing().paired);
    env_.switch_user("user");

    std::string blob;
    // A tenth line is allowed, so the text after the valid record is no reason to refuse it; the
    // size alone is.
    ASSERT_TRUE(qvplat::protect_data(record(sample_pairing()) + std::string(1048576, 'x'), "Quorvane pairing", blob));
    qvtest::put(file(), blob);
    qvlink::Pairing big = qvlink::load_pairing();
    EXPECT_FALSE(big.paired);
    EXPECT_EQ(big.media_port, 9010);
    std::string text;
    EXPECT_FALSE(qvlink::read_protected_file(file(), text, qvlink::pair_file_max_bytes));

    qvtest::put(file(), "");
    EXPECT_FALSE(qvlink::read_protected_file(file(), text, qvlink::pair_file_max_bytes));
}

// Waits (up to 10 s) until the file's last change lies beyond the time
// within which the poll cache keeps nothing, so the next read may be kept.
bool wait_settled(const fs::path& p) {
    qvplat::FileInfo info;
    if (qvplat::get_attributes(p, info) != qvplat::Err::ok) return false;
    constexpr std::uint64_t settled = 25'000'000;  // 2.5 s in file-time units
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both times are in units of 100 ns. A file changed at T counts as settled once the file
    // system's time reaches T + 25,000,000.
    while (qvplat::file_system_time_now() < info.change_time + settled) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What the polls keep is the protected file, never the record it opens to:
// another user still cannot open it, and a change is read at once.
TEST_F(PairFileTest, ASettledPairingIsOpenedAnewOnEveryLoad) {
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);  // file times are real ones here
    qvlink::Pairing a = sample_pairing();
    put_protected(record(a));
    // Without this wait nothing would be kept, each load would read the disk, and the test would
    // pass without touching the cache. The two loads that follow give the cache the chance to fill
    // and then to be used.
    ASSERT_TRUE(wait_settled(file()));
    EXPECT_EQ(qvlink::load_pairing().name, "STUDIO-PC");
    EXPECT_EQ(qvlink::load_pairing().name, "STUDIO-PC");
    env_.switch_user("someone-else");
    EXPECT_FALSE(qvlink::load_pairing().paired);
    env_.switch_user("user");
    EXPECT_TRUE(qvlink::load_pairing().paired);

    // Rewritten in place, same size.
    a.name = "STUDIO-PD";
    put_protected(record(a));
    EXPECT_EQ(qvlink::load_pairing().name, "STUDIO-PD");

    fs::remove(file());
    EXPECT_FALSE(qvlink::load_pairing().paired);
}

TEST_F(PairFileTest, ChangedFileIsLeftAlone) {
    put_protected(record(sample_pairing()));
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_TRUE(pf.paired);

    put_protected(record(sample_pairing(0x33)));  // someone else saved meanwhile
    const std::string theirs = qvtest::get(file());
    // check_pair_start wants this lock held as well as an unchanged file, so holding it here
    // leaves the changed file as the one cause of refusal.
    qv::LockFile op = qv::open_pair_op_lock();
    ASSERT_TRUE(op.held());
    EXPECT_EQ(qvlink::check_pair_start(op, pf), "Your pairing changed before connecting. Pair again.");
    // The check at the start is not enough, since the file can change while the pairing with the
    // peer is under way. The save compares again and leaves the other pairing in place.
    EXPECT_EQ(qvlink::save_pairing(sample_pairing(0x77), pf),
              "Your pairing changed while this was open, so nothing was saved: pair again");
    EXPECT_EQ(qvtest::get(file()), theirs);
    EXPECT_EQ(data_names(), std::vector<std::string>{"sender-pair-v2.bin"});

    // A file that appeared, or vanished, since the read counts as changed too.
    qvlink::PairFile none;
    fs::remove(file());
    ASSERT_EQ(qvlink::read_pair_file(none), "");
    put_protected(record(sample_pairing()));
    EXPECT_EQ(qvlink::check_pair_start(op, none), "Your pairing changed before connecting. Pair again.");
    qvlink::PairFile some;
    ASSERT_EQ(qvlink::read_pair_file(some), "");
    EXPECT_EQ(qvlink::check_pair_start(op, some), "");
    fs::remove(file());
    EXPECT_EQ(qvlink::save_pairing(sample_pairing(), some),
              "Your pairing changed while this was open, so nothing was saved: pair again");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PairFileTest, UnreadableAndLegacyFilesAreMovedAsideWithDatedNames) {
    qvtest::put(file(), "not a pairing");
    qvtest::put(env_.data() / "sender-pair.bin", "old");
    EXPECT_TRUE(qvlink::has_legacy_pair_file());
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_EQ(qvlink::save_pairing(sample_pairing(), pf), "");
    // The unreadable main file and the older sender-pair.bin get different words in their new
    // names, then the time of the pinned clock and a number that starts at 0.
    EXPECT_EQ(data_names(), (std::vector<std::string>{"sender-pair-v2.bin",
                                                      "sender-pair-v2.bin.unreadable-" + stamp + "-0",
                                                      "sender-pair.bin.superseded-" + stamp + "-0"}));
    EXPECT_EQ(qvtest::get(env_.data() / ("sender-pair-v2.bin.unreadable-" + stamp + "-0")),
              "not a pairing");
    EXPECT_FALSE(qvlink::has_legacy_pair_file());
    EXPECT_TRUE(qvlink::load_pairing().paired);

    // A second unreadable file within the same second gets the next number.
    qvtest::put(file(), "garbage again");
    qvlink::PairFile pf2;
    ASSERT_EQ(qvlink::read_pair_file(pf2), "");
    ASSERT_EQ(qvlink::save_pairing(sample_pairing(), pf2), "");
    // The clock stands still, so the stamp is the same as before and the name ending in -0 is
    // taken. The number has to go up, or the first file that was moved aside would be lost.
    EXPECT_TRUE(fs::exists(env_.data() / ("sender-pair-v2.bin.unreadable-" + stamp + "-1")));
}

TEST_F(PairFileTest, FailedWriteLeavesNoTemporaryFile) {
    const qvlink::Pairing p = sample_pairing();
    // Over a valid pairing, and over an unreadable file that must come back.
    for (const std::string& existing : {std::string("valid"), std::string("unreadable")}) {
        SCOPED_TRACE(existing);
        if (existing == "valid") put_protected(record(sample_pairing(0x22)));
        else qvtest::put(file(), "junk");
        const std::string before = qvtest::get(file());
        // The points cover a short write, a failed flush and a failed protection, so the save
        // breaks off at different stages.
        for (const char* point : {"files.write.short:*", "files.flush.fail:*", "protect.protect"}) {
            SCOPED_TRACE(point);
            qvlink::PairFile pf;
            ASSERT_EQ(qvlink::read_pair_file(pf), "");
            qvplat::fault::set(point);
            EXPECT_EQ(qvlink::save_pairing(p, pf), "Paired, but the key could not be saved: pair again");
            qvplat::fault::clear(point);
            EXPECT_EQ(data_names(), std::vector<std::string>{"sender-pair-v2.bin"});
            EXPECT_EQ(qvtest::get(file()), before);
        }
    }
}

// Such pairings could not be loaded again as they were: a record without a host reads as not
// paired, and the record has no line for an expiry.
TEST_F(PairFileTest, RefusesHostlessOrExpiringPairings) {
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    qvlink::Pairing p = sample_pairing();
    p.host.clear();
    EXPECT_EQ(qvlink::save_pairing(p, pf), "Pairing failed");
    p = sample_pairing();
    p.expiry = 1900000000;
    EXPECT_EQ(qvlink::save_pairing(p, pf), "Pairing failed");
    EXPECT_TRUE(qvlink::pairing_file_missing());
}

TEST_F(PairFileTest, PairOpLockWords) {
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    {
        qvtest::LockHolder other(env_.data(), "pair-op.lock");
        ASSERT_TRUE(other.held());
        qv::LockFile op = qv::open_pair_op_lock();
        EXPECT_EQ(qvlink::check_pair_start(op, pf), "Cannot start pairing (busy). Try again in a moment.");
    }
    {
        // The fault is needed only while the lock is opened. The LockFile keeps the outcome, and
        // check_pair_start turns it into the word in brackets: busy, denied or path.
        qvplat::fault::set("files.open.denied:" + (env_.data() / "pair-op.lock").string());
        qv::LockFile op = qv::open_pair_op_lock();
        qvplat::fault::clear_all();
        EXPECT_EQ(qvlink::check_pair_start(op, pf), "Cannot start pairing (denied). Try again in a moment.");
    }
    {
        qvplat::fault::set("known_folder.unavailable:*");
        qv::LockFile op = qv::open_pair_op_lock();
        qvplat::fault::clear_all();
        EXPECT_EQ(qvlink::check_pair_start(op, pf), "Cannot start pairing (path). Try again in a moment.");
    }
    // Within one process a second holder is refused too.
    qv::LockFile first = qv::open_pair_op_lock();
    ASSERT_TRUE(first.held());
    qv::LockFile second = qv::open_pair_op_lock();
    EXPECT_EQ(qvlink::check_pair_start(second, pf), "Cannot start pairing (busy). Try again in a moment.");
    EXPECT_EQ(qvlink::check_pair_start(first, pf), "");
}

TEST_F(PairFileTest, UnreadableFileGivesTheOpenText) {
    put_protected(record(sample_pairing()));
    qvplat::fault::set("files.open.denied:" + file().string());
    qvlink::PairFile pf;
    EXPECT_EQ(qvlink::read_pair_file(pf),
              "Quorvane can't open this PC's pairing file right now (another program may have it open). Try again.");
    // Status 0 is also what a missing file gives, so a caller has to look at the returned text
    // before the status, or it would take a file it can't open for no pairing at all.
    EXPECT_EQ(pf.status, 0);
    EXPECT_TRUE(pf.raw.empty());
}

// Readers take no lock; a save while they read must still replace the file.
TEST_F(PairFileTest, SavesSucceedWhileReadersRead) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            qvlink::load_pairing();
            ++reads;
        }
    });
    // Each round takes a fresh snapshot, because the save before it changed the file and an older
    // one would be refused. The secret starts at i, so no two rounds write the same record.
    for (int i = 0; i < 40; ++i) {
        qvlink::PairFile pf;
        ASSERT_EQ(qvlink::read_pair_file(pf), "");
        EXPECT_EQ(qvlink::save_pairing(sample_pairing(static_cast<std::uint8_t>(i)), pf), "") << i;
    }
    stop = true;
    reader.join();
    // Without a single read the saves would have had no competition and the test would show
    // nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(qvlink::load_pairing().secret, sample_pairing(39).secret);
}

}  // namespace

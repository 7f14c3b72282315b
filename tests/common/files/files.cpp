// The data folder, path checks, readers, and file times, names and listings.
#include "common/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "platform/system/clock.h"
#include "common/files/lock_file.h"
#include "platform/fault.h"
#include "platform/system/system_look.h"

namespace fs = std::filesystem;
using qvplat::Err;

namespace {

using qvtest::TempDir;

using qvtest::put;

using qvtest::get;

// Opens with attribute access only and shares everything, so it also works while another handle
// has the file open. A failed ASSERT here ends this helper but not the test that called it.
void set_write_time(const fs::path& p, std::uint64_t file_time) {
    qvplat::File f;
    ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::attributes, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                f),
              Err::ok);
    ASSERT_EQ(f.set_write_time(file_time), Err::ok);
}

// Each test gets its own temporary folder with LOCALAPPDATA pointing at it, so the data folder
// resolves to dir/Quorvane and nothing is shared between tests.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { env.set("LOCALAPPDATA", dir.path.string()); }
    // Injected faults and the pinned clock are set through free functions and would outlive the
    // test object, so they are cleared here even when a test stops early at an ASSERT.
    void TearDown() override {
        env.restore();
        qvplat::fault::clear_all();
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
    }
    TempDir dir;

private:
    // Private, so a test that needs another variable brings its own guard, as the TZ case below
    // does. Declared after dir, it is destroyed before the folder is.
    qvtest::EnvGuard env;
};

}  // namespace

// --- data folder and paths ----------------------------------------------------

TEST_F(FilesTest, DataFolderIsCreatedPrivateOnDemand) {
    fs::path expected = dir.path / "Quorvane";
    EXPECT_EQ(qv::data_folder_path(), expected);
    // Asking for the path alone creates nothing; only data_folder() makes the directory.
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(qv::data_folder(), expected);
    ASSERT_TRUE(fs::is_directory(expected));
    // Masking with perms::all drops the set-id and sticky bits, leaving the nine access bits to
    // equal 0700: no access for group or others.
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(qv::data_folder(), expected);  // already there

    // Set without a count, the fault stays in force, so both calls below meet it. Each answers
    // with an empty path, which callers must check before appending a file name.
    qvplat::fault::set("known_folder.unavailable:local_app_data");
    EXPECT_TRUE(qv::data_folder().empty());
    EXPECT_TRUE(qv::data_folder_path().empty());
}

// One look (a state poll) makes the folder once; a folder removed
// meanwhile is made again by the next call outside it, or by the next look.
TEST_F(FilesTest, DataFolderIsMadeOncePerLookAndAgainWhenRemoved) {
    const fs::path expected = dir.path / "Quorvane";
    {
        // While this object lives, the first data_folder() call does the creating and later calls
        // reuse its answer.
        const qvplat::SystemLook look;
        EXPECT_EQ(qv::data_folder(), expected);
        ASSERT_TRUE(fs::is_directory(expected));
        fs::remove(expected);
        // The path still comes back although the folder is gone, so inside one look a returned
        // path does not prove that the folder exists.
        EXPECT_EQ(qv::data_folder(), expected);
        EXPECT_FALSE(fs::exists(expected)) << "asked once within the look";
    }
    {
        const qvplat::SystemLook look;
        EXPECT_EQ(qv::data_folder(), expected);
        EXPECT_TRUE(fs::is_directory(expected)) << "a new look makes it again";
    }
    // Two rounds of remove and ask: a single round could not tell a folder made on every call from
    // one made just on the first call after a look ends.
    fs::remove(expected);
    EXPECT_EQ(qv::data_folder(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    fs::remove(expected);
    EXPECT_EQ(qv::data_folder(), expected);
    EXPECT_TRUE(fs::is_directory(expected)) << "outside a look every call makes it";
}

// Three answers: 0 for something that exists, file or folder, 1 for nothing there, and -1 for a
// link or a failed check.
TEST_F(FilesTest, PathState) {
    put(dir.path / "file", "x");
    fs::create_symlink(dir.path / "file", dir.path / "link");
    EXPECT_EQ(qv::path_state(dir.path / "file"), 0);
    EXPECT_EQ(qv::path_state(dir.path), 0);
    EXPECT_EQ(qv::path_state(dir.path / "missing"), 1);
    // A missing parent counts as missing too, not as an error.
    EXPECT_EQ(qv::path_state(dir.path / "missing" / "deeper"), 1);
    // The link is judged itself, not its target: the target exists and would have given 0.
    EXPECT_EQ(qv::path_state(dir.path / "link"), -1);
    // The fault is tied to this one path. A file that exists but cannot be examined must give -1,
    // since 1 would let a caller take it for absent.
    qvplat::fault::set("files.attributes.fail:" + (dir.path / "file").string());
    EXPECT_EQ(qv::path_state(dir.path / "file"), -1);
}

// Each row pairs a path with the expected verdict. The path must be absolute, singly separated,
// free of parent steps and name an existing folder, with no link at any level.
TEST_F(FilesTest, SafeFolderPaths) {
    // The rows build on the temporary folder's own path, so that path has to satisfy the rules as
    // well; the third row checks it alone.
    const std::string d = dir.path.string();
    fs::create_directories(dir.path / "a" / "b");
    put(dir.path / "plain-file", "x");
    fs::create_directory(dir.path / "real");
    fs::create_directory(dir.path / "real" / "inner");
    fs::create_directory_symlink(dir.path / "real", dir.path / "junction");
    struct Case {
        std::string path;
        bool safe;
    };
    // One trailing slash is accepted, while a doubled separator inside the path is refused. The
    // last row shows that real/inner is fine by itself, so the junction/inner row fails because of
    // the link alone.
    for (const Case& c : std::initializer_list<Case>{
             {d + "/a/b", true},
             {d + "/a/b/", true},
             {d, true},
             {"/", false},
             {"", false},
             {"relative/a", false},
             {"a", false},
             {d + "//a", false},           // doubled separator
             {"//server/share", false},    // network form
             {d + "/a/../a", false},       // parent step
             {d + "/a\\b", false},         // the other separator
             {d + "/missing", false},
             {d + "/plain-file", false},   // not a folder
             {d + "/junction", false},     // the folder itself is a link
             {d + "/junction/inner", false},  // a parent folder is a link
             {d + "/real/inner", true},
         }) {
        EXPECT_EQ(qv::is_safe_dir_path(c.path), c.safe) << c.path;
    }
}

// --- readers ---------------------------------------------------------------------

TEST_F(FilesTest, ReadFileRetryAnswers) {
    // The answers are 1 for a file that was read, 0 for a missing one and -1 for a failure that
    // outlasted the retry.
    fs::path p = dir.path / "f";
    std::string out = "junk";

    // The clock covers both calls below. One retry pause takes at least 200 ms, as shown further
    // down, so staying under 200 ms proves that neither call paused.
    std::uint64_t start = qvplat::tick_count_ms();
    EXPECT_EQ(qv::read_file_retry(p, out, 100), 0);
    EXPECT_EQ(qv::read_file_retry(dir.path / "no" / "f", out, 100), 0);
    EXPECT_LT(qvplat::tick_count_ms() - start, 200u);  // no pause for a missing file
    // The old text is cleared even when nothing is read, so stale content cannot pass for the
    // file's.
    EXPECT_EQ(out, "");

    put(p, "");
    out = "junk";
    // An empty file is a successful read here, unlike in read_file_max, which refuses it.
    EXPECT_EQ(qv::read_file_retry(p, out, 100), 1);
    EXPECT_EQ(out, "");

    put(p, "12345");
    // The limit is inclusive: five bytes fit a limit of 5, and a limit of 4 below refuses the same
    // file.
    EXPECT_EQ(qv::read_file_retry(p, out, 5), 1);
    EXPECT_EQ(out, "12345");

    start = qvplat::tick_count_ms();
    EXPECT_EQ(qv::read_file_retry(p, out, 4), -1);
    EXPECT_GE(qvplat::tick_count_ms() - start, 200u);  // retried once after a pause
    EXPECT_EQ(out, "");

    // A passing failure is overcome by the retry; a lasting one is not.
    qvplat::fault::set("files.read.fail:" + p.string(), 1);
    // The single fault is used up by the first attempt, and the second one reads the file.
    EXPECT_EQ(qv::read_file_retry(p, out, 100), 1);
    EXPECT_EQ(out, "12345");
    qvplat::fault::set("files.open.denied:" + p.string(), 2);
    // Two faults cover both attempts, so the answer is -1 rather than 0: the file is there but
    // could not be opened.
    EXPECT_EQ(qv::read_file_retry(p, out, 100), -1);
}

// A bool cannot tell missing, empty and too large apart: all three give false, and the missing and
// oversized cases show the output emptied as well.
TEST_F(FilesTest, ReadFileMaxNeedsOneToMaxBytes) {
    fs::path p = dir.path / "f";
    std::string out = "junk";
    EXPECT_FALSE(qv::read_file_max(p, 10, out));
    EXPECT_EQ(out, "");
    put(p, "");
    EXPECT_FALSE(qv::read_file_max(p, 10, out));
    put(p, "0123456789");
    EXPECT_TRUE(qv::read_file_max(p, 10, out));
    EXPECT_EQ(out, "0123456789");
    EXPECT_FALSE(qv::read_file_max(p, 9, out));
    EXPECT_EQ(out, "");
    // Shared for writing and deletion: a writer does not stop the reader.
    qvplat::File writer;
    // This handle stays open until the test ends, so the read below happens with a writer present.
    ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::write, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                writer),
              Err::ok);
    EXPECT_TRUE(qv::read_file_max(p, 10, out));
}

// The result is the text itself, and every refusal comes back as an empty string: a missing file,
// a link, a folder or a file over the limit. Callers cannot tell these from an empty file.
TEST_F(FilesTest, ReadFileNoReparse) {
    fs::path p = dir.path / "prefs", link = dir.path / "link";
    put(p, "abcdef");
    fs::create_symlink(p, link);
    EXPECT_EQ(qv::read_file_noreparse(p, 6), "abcdef");
    // Six bytes against a limit of 5 give nothing at all, not the first five.
    EXPECT_EQ(qv::read_file_noreparse(p, 5), "");
    EXPECT_EQ(qv::read_file_noreparse(link, 100), "");
    EXPECT_EQ(qv::read_file_noreparse(dir.path / "missing", 100), "");
    EXPECT_EQ(qv::read_file_noreparse(dir.path, 100), "");
}

TEST_F(FilesTest, HeadAndSmallReads) {
    std::string big(1000, 'x');
    // A distinct first byte shows that the head is taken from the start of the file.
    big[0] = 'A';
    put(dir.path / "big", big);
    // A long file is cut to its first 256 bytes here, where the readers above would refuse it.
    EXPECT_EQ(qv::read_file_head(dir.path / "big"), big.substr(0, 256));
    EXPECT_EQ(qv::read_file_head(dir.path / "missing"), "");

    fs::create_directory(dir.path / "Quorvane");
    put(dir.path / "Quorvane" / "sender-stop-request.txt", std::string(100, 'r'));
    // Cut as well: 79 of the 100 bytes come back. Callers give a bare name, which is looked up in
    // the data folder.
    EXPECT_EQ(qv::read_data_file_small("sender-stop-request.txt"), std::string(79, 'r'));
    put(dir.path / "Quorvane" / "short.txt", "inst-1\n");
    EXPECT_EQ(qv::read_data_file_small("short.txt"), "inst-1\n");
    EXPECT_EQ(qv::read_data_file_small("missing.txt"), "");
}

// Every reader refuses a FIFO at once instead of waiting for a writer.
TEST_F(FilesTest, ReadersRefuseAFifoWithoutBlocking) {
    // The FIFO sits inside the data folder because read_data_file_small takes only a name and
    // could not reach it elsewhere.
    const fs::path fifo = dir.path / "Quorvane" / "fifo";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // read_file_max follows links, so its refusal has to rest on what the link leads to, not on
    // the link itself.
    const fs::path link = dir.path / "link-to-fifo";
    fs::create_symlink(fifo, link);
    // Pairs a reader's name, for the failure text, with a call that returns true when the reader
    // refused.
    struct Reader {
        const char* name;
        std::function<bool()> refused;
    };
    const std::vector<Reader> readers{
        {"read_file_noreparse", [&] { return qv::read_file_noreparse(fifo, 100).empty(); }},
        {"read_file_max", [&] {
             std::string out;
             return !qv::read_file_max(fifo, 100, out) && out.empty();
         }},
        {"read_file_max through a link", [&] {
             std::string out;
             return !qv::read_file_max(link, 100, out);
         }},
        {"read_file_head", [&] { return qv::read_file_head(fifo).empty(); }},
        {"read_file_retry", [&] {
             std::string out;
             return qv::read_file_retry(fifo, out, 100) == -1;
         }},
        {"read_data_file_small", [&] { return qv::read_data_file_small("fifo").empty(); }},
        {"open_lock_file", [&] { return qv::open_lock_file(fifo.parent_path(), "fifo", 0).error != Err::ok; }},
    };
    for (const auto& r : readers) {
        // Run on its own thread, so a reader that blocks shows up as a time-out instead of hanging
        // the whole test.
        auto done = std::async(std::launch::async, r.refused);
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << r.name << " blocks on a FIFO";
            // A writer that comes and goes lets the blocked reader finish.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when no reader has the FIFO open, so there may
            // be nothing to close.
            if (w >= 0) ::close(w);
        }
        // get() waits for the thread to finish, so a blocked reader must have been let go above or
        // the test would hang here.
        EXPECT_TRUE(done.get()) << r.name;
    }
}

// --- times and names -------------------------------------------------------------

TEST_F(FilesTest, TouchIncreasesStrictlyAndOnlyTheSameFile) {
    fs::path p = dir.path / "sender-status.json";
    qv::FileIdentity id;
    std::int64_t written = 0;
    {
        // The block closes the file before the first touch. It was opened with no sharing, so a
        // second open would be refused while it lives.
        qvplat::File f;
        ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::write, qvplat::file_share::none,
                                        qvplat::Disposition::create_new, 0},
                                    f),
                  Err::ok);
        id = qv::file_identity(f);
        written = qv::file_write_time(f);
    }
    ASSERT_TRUE(id.valid);
    ASSERT_GT(written, 0);

    qvplat::set_fake_wall_clock_unix_ms(1772460187000);  // pinned: the clock does not move
    // The pinned clock in file-time units of 100 ns, the value the first touch should write.
    const std::int64_t t = static_cast<std::int64_t>(qvplat::filetime_from_unix_ms(1772460187000));
    std::int64_t time = 0;
    // The time going in is 0, below the clock, so the clock's own value t is taken.
    ASSERT_TRUE(qv::touch_file_if_same(p, time, id));
    EXPECT_EQ(time, t);
    ASSERT_TRUE(qv::touch_file_if_same(p, time, id));
    // The clock still reads t, which is no later than the last time written, so the new time is t
    // + 1. Readers comparing times therefore see every touch, even when the clock stands still.
    EXPECT_EQ(time, t + 1);
    qvplat::File f;
    ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::read, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                f),
              Err::ok);
    // Read back from disk, to show that the file and the caller's variable agree to the last unit.
    EXPECT_EQ(qv::file_write_time(f), t + 1);
    f.close();

    // Replaced by another file: left alone.
    fs::remove(p);
    put(p, "new");
    // A known older time makes an unwanted touch visible when the file is read back below.
    set_write_time(p, qvplat::filetime_from_unix_ms(1700000000000));
    EXPECT_FALSE(qv::touch_file_if_same(p, time, id));
    // A refused touch leaves the caller's time as it was, so it still holds the last time really
    // written.
    EXPECT_EQ(time, t + 1);
    ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::read, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                f),
              Err::ok);
    EXPECT_EQ(qv::file_write_time(f), static_cast<std::int64_t>(qvplat::filetime_from_unix_ms(1700000000000)));

    // A default identity is not valid and matches no file, so a caller that failed to record one
    // cannot touch anything.
    EXPECT_FALSE(qv::touch_file_if_same(p, time, qv::FileIdentity{}));
    EXPECT_FALSE(qv::touch_file_if_same(dir.path / "missing", time, id));
    EXPECT_EQ(qv::file_write_time(qvplat::File{}), -1);
}

TEST_F(FilesTest, ListFilesNewestFirstThenByName) {
    // One time shared by all but new.dmp, so that the name alone decides their order.
    const std::uint64_t t = 133000000000000000ULL;
    // U+1F600 sorts before U+FF5E in UTF-16 code units, after it in UTF-8 bytes.
    const std::string smile = "\xF0\x9F\x98\x80.dmp", tilde = "\xEF\xBD\x9E.dmp";
    for (const std::string& n : {std::string("b.dmp"), std::string("a.dmp"), std::string("ab.dmp"),
                                 std::string("a.dm"), tilde, smile}) {
        put(dir.path / n, "12");
        set_write_time(dir.path / n, t);
    }
    put(dir.path / "new.dmp", "12345");
    // Ten units are one microsecond, enough to come first: times are compared at full resolution,
    // not by the second.
    set_write_time(dir.path / "new.dmp", t + 10);
    put(dir.path / "other.txt", "x");
    // Both this folder and the link below match the pattern, yet only regular files belong in the
    // list.
    fs::create_directory(dir.path / "folder.dmp");
    fs::create_symlink(dir.path / "a.dmp", dir.path / "link.dmp");

    std::vector<qv::FileListEntry> list = qv::list_files(dir.path, "*.dmp");
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(e.name);
    // Newest first, then by name: "a.dmp" precedes "ab.dmp" because '.' sorts below 'b'. The smile
    // comes before the tilde because its first UTF-16 unit, 0xD83D, is below 0xFF5E. "a.dm" and
    // other.txt fail the pattern.
    EXPECT_EQ(names, (std::vector<std::string>{"new.dmp", "a.dmp", "ab.dmp", "b.dmp", smile, tilde}));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].size, 5u);
    EXPECT_EQ(list[0].write_time, static_cast<std::int64_t>(t + 10));

    // No match, an empty path and a missing folder all give an empty list, so a caller cannot tell
    // them apart.
    EXPECT_TRUE(qv::list_files(dir.path, "*.zip").empty());
    EXPECT_TRUE(qv::list_files(fs::path(), "*").empty());
    EXPECT_TRUE(qv::list_files(dir.path / "missing", "*").empty());
}

TEST_F(FilesTest, RenameAsideUsesATimeStampedFreeName) {
    fs::path p = dir.path / "x.bin";
    // The stamp is UTC whatever the zone: this one is 12:45 ahead.
    qvtest::EnvGuard zone;
    // In POSIX zone strings a minus sign means ahead of UTC. Local time would read 02:48:07 on
    // March 3, so a stamp made from it would differ in both day and hour.
    zone.set("TZ", "CHAST-12:45");
    // Makes the C library take up the changed TZ.
    tzset();
    qvplat::set_fake_wall_clock_unix_ms(1772460187000);  // 2026-03-02 14:03:07 UTC
    fs::path moved;
    put(p, "first");
    ASSERT_TRUE(qv::rename_aside(p, "bad", moved));
    // The name is the old one plus the label, the UTC stamp and a counter starting at 0.
    EXPECT_EQ(moved, dir.path / "x.bin.bad-20260302T140307Z-0");
    EXPECT_EQ(get(moved), "first");
    EXPECT_FALSE(fs::exists(p));

    put(p, "second");
    ASSERT_TRUE(qv::rename_aside(p, "bad", moved));
    // The pinned clock repeats the stamp, so the counter moves on to 1 and the file set aside
    // earlier is not overwritten.
    EXPECT_EQ(moved, dir.path / "x.bin.bad-20260302T140307Z-1");
    EXPECT_EQ(get(dir.path / "x.bin.bad-20260302T140307Z-0"), "first");

    // Eight names taken: give up, moving nothing.
    for (int n = 2; n < 8; ++n) put(dir.path / ("x.bin.bad-20260302T140307Z-" + std::to_string(n)), "old");
    put(p, "third");
    fs::path untouched = "unchanged";
    EXPECT_FALSE(qv::rename_aside(p, "bad", untouched));
    // The output path is written only on success; after a failure it keeps the caller's value.
    EXPECT_EQ(untouched, fs::path("unchanged"));
    EXPECT_EQ(get(p), "third");
    // Any other error ends at once.
    EXPECT_FALSE(qv::rename_aside(dir.path / "missing", "bad", moved));
    // The variable goes back first and tzset() follows, since otherwise the library would keep
    // this zone for later tests.
    zone.restore();
    tzset();
}

/*
 * Checks three ways of writing logs against real files in a temporary folder: a size-limited log
 * with numbered older files, a single ".prev" file, and a time-stamped start log. The first tests
 * fill a file to a chosen size, append, and then look at which file holds which bytes. The start
 * log tests share a fixture that fixes the data folder, the time zone and the wall clock, so whole
 * lines can be compared as plain text.
 */
#include "common/logs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"

namespace fs = std::filesystem;

namespace {

using qvtest::TempDir;

using qvtest::put;

using qvtest::get;

// A missing file counts as 0 bytes, so a size check fails as a normal mismatch instead of
// throwing.
std::uintmax_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

constexpr std::uint64_t drop_limit = 2097152;

}  // namespace

TEST(RotatingLog, RotatesOnlyWhenTheNextWriteWouldPassTheLimit) {
    TempDir dir;
    const fs::path log = dir.path / "dropcheck-play.log", one = dir.path / "dropcheck-play.1.log";
    // A file exactly at the limit takes no further byte.
    put(log, std::string(drop_limit, 'a'));
    // The limit is compared with the size after the write: 2097152 + 1 is over it, so the full
    // file moves to ".1" first and "b" starts a new one.
    qv::append_rotating_log(dir.path, "dropcheck-play", "b", drop_limit);
    EXPECT_EQ(size_of(one), drop_limit);
    EXPECT_EQ(get(log), "b");

    // One byte below the limit takes one more byte, then rotates.
    put(log, std::string(drop_limit - 1, 'c'));
    qv::append_rotating_log(dir.path, "dropcheck-play", "d", drop_limit);
    EXPECT_EQ(size_of(log), drop_limit);
    EXPECT_EQ(size_of(one), drop_limit);  // still the earlier file
    // The new ".1" file has the same size as the one it replaces, so only its last byte, 'd'
    // instead of 'a', proves that the replacement took place.
    qv::append_rotating_log(dir.path, "dropcheck-play", "e", drop_limit);
    EXPECT_EQ(get(log), "e");
    EXPECT_EQ(size_of(one), drop_limit);
    EXPECT_EQ(get(one).back(), 'd');
}

TEST(RotatingLog, EmptyFileTakesAnyWriteAndThreeFilesAreKept) {
    TempDir dir;
    const std::string big(250, 'x');
    qv::append_rotating_log(dir.path, "d", big, 100);  // larger than the limit, into an empty file
    EXPECT_EQ(get(dir.path / "d.log"), big);
    // With a limit of 2 each of these writes rotates. "one" pushes the 250 bytes to ".1", "two"
    // pushes them on to ".2", and "three" drops them, which leaves "two" in ".1" and "one" in
    // ".2".
    for (const char* text : {"one", "two", "three"}) qv::append_rotating_log(dir.path, "d", text, 2);
    EXPECT_EQ(get(dir.path / "d.log"), "three");
    EXPECT_EQ(get(dir.path / "d.1.log"), "two");
    EXPECT_EQ(get(dir.path / "d.2.log"), "one");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 3u);
}

TEST(RotatingLog, BlockedRotationStillAppends) {
    TempDir dir;
    put(dir.path / "d.log", "old");
    qvplat::File reader;  // a reader that does not share deletion
    ASSERT_EQ(qvplat::open_file(dir.path / "d.log",
                                {qvplat::file_access::read, qvplat::file_share::read | qvplat::file_share::write,
                                 qvplat::Disposition::open_existing, 0},
                                reader),
              qvplat::Err::ok);
    // 3 + 3 bytes are over the limit of 3, so a rotation is due, but the open reader blocks the
    // move. The text must then go to the old file, over the limit, rather than be lost.
    qv::append_rotating_log(dir.path, "d", "new", 3);
    EXPECT_EQ(get(dir.path / "d.log"), "oldnew");
    EXPECT_FALSE(fs::exists(dir.path / "d.1.log"));
}

TEST(RotatingLog, NothingHappensWithoutFolderBaseOrBytes) {
    TempDir dir;
    qv::append_rotating_log(fs::path(), "d", "x", 10);
    qv::append_rotating_log(dir.path, "", "x", 10);
    qv::append_rotating_log(dir.path, "d", "", 10);
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// Whatever follows the last dot is replaced, not just "log": "a.b.c" becomes "a.b.prev.log". A
// name without a dot gets the whole ".prev.log" added.
TEST(PrevLog, NameIsCutAtTheFileNamesLastDot) {
    struct Case {
        const char* path;
        const char* prev;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/d/sender.log", "/d/sender.prev.log"},
             {"/d/tray-start.log", "/d/tray-start.prev.log"},
             {"/d/a.b.c", "/d/a.b.prev.log"},
             {"/d.x/log", "/d.x/log.prev.log"},  // a dot in a folder name is not used
             {"log", "log.prev.log"},
             {"x.log", "x.prev.log"},
         }) {
        EXPECT_EQ(qv::prev_log_path(c.path), fs::path(c.prev)) << c.path;
    }
}

TEST(PrevLog, RotationReplacesTheOlderFile) {
    TempDir dir;
    put(dir.path / "sender.log", "this run");
    put(dir.path / "sender.prev.log", "older run");
    qv::rotate_to_prev(dir.path / "sender.log");
    EXPECT_FALSE(fs::exists(dir.path / "sender.log"));
    EXPECT_EQ(get(dir.path / "sender.prev.log"), "this run");
    // A second call without a new log must not delete the ".prev" file, which still holds the last
    // run.
    qv::rotate_to_prev(dir.path / "sender.log");  // nothing to move: ignored
    EXPECT_EQ(get(dir.path / "sender.prev.log"), "this run");
}

class TrayStartLogTest : public ::testing::Test {
protected:
    // POSIX writes TZ offsets as time west of UTC, so -12:45 means 12:45 ahead. The fake time is
    // 14:03:07 UTC on 2 March 2026, and 12:45 more gives the 02:48:07 on 3 March that the tests
    // expect. The C library keeps its own copy of the zone, so tzset has to follow the change of
    // TZ.
    void SetUp() override {
        env.set("LOCALAPPDATA", dir.path.string());
        // A zone 12:45 ahead: the local stamp is the next day, so a UTC stamp
        // (or one cut to whole hours) shows.
        env.set("TZ", "CHAST-12:45");
        tzset();
        qvplat::set_fake_wall_clock_unix_ms(1772460187000);  // 2026-03-03 02:48:07 UTC = 2026-03-03 02:48:07 local
        log = dir.path / "Quorvane" / "tray-start.log";
    }
    void TearDown() override {
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
        // TZ must be back before tzset reads it, or later tests in this process would keep the
        // test zone.
        env.restore();
        tzset();
    }
    TempDir dir;
    fs::path log;

private:
    qvtest::EnvGuard env;
};

// Text is cut at 400 bytes and at the first zero byte, and each call adds exactly one line. The
// folder is not created here, so the logger has to make it.
TEST_F(TrayStartLogTest, LineFormatAndTextCut) {
    qv::tray_start_log("start: api");
    qv::tray_start_log(std::string(1000, 'z'));
    qv::tray_start_log(std::string("stop\0hidden", 11));
    EXPECT_EQ(get(log), "2026-03-03 02:48:07 start: api\n"
                        "2026-03-03 02:48:07 " + std::string(400, 'z') + "\n"
                        "2026-03-03 02:48:07 stop\n");
}

TEST_F(TrayStartLogTest, MovesALargeFileToPrevFirst) {
    fs::create_directory(dir.path / "Quorvane");
    put(log, std::string(65536, 'o'));
    qv::tray_start_log("a");
    // The 22 bytes are the 19 of the time stamp, a space, "a" and the newline. The size is checked
    // before the write and only a file above 65536 bytes is moved, so this one may grow past the
    // threshold.
    EXPECT_EQ(size_of(log), 65536u + 22u);  // at the threshold: kept
    EXPECT_FALSE(fs::exists(dir.path / "Quorvane" / "tray-start.prev.log"));

    put(log, std::string(65537, 'o'));
    qv::tray_start_log("b");
    EXPECT_EQ(get(log), "2026-03-03 02:48:07 b\n");
    EXPECT_EQ(size_of(dir.path / "Quorvane" / "tray-start.prev.log"), 65537u);
}

TEST_F(TrayStartLogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) qv::tray_start_log("thread " + std::to_string(t) + " " + std::string(100, 'k'));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(get(log));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line.rfind("2026-03-03 02:48:07 thread ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'k'));
    }
    // A line takes 130 bytes: 20 for the stamp and its space, 9 for "thread 0 ", 100 letters and
    // the newline. 400 lines make 52000 bytes, below the 65536 threshold, so none of them moves to
    // the ".prev" file.
    EXPECT_EQ(lines, 400);
}

TEST_F(TrayStartLogTest, NoDataFolderWritesNothing) {
    unsetenv("LOCALAPPDATA");
    setenv("LOCALAPPDATA", "relative", 1);  // unusable: no known folder
    qv::tray_start_log("lost");
    // A logger that took the value as a path would create this folder under the current directory.
    EXPECT_FALSE(fs::exists("relative"));
}

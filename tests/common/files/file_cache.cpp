// Small files kept between reads: a change is seen on the next read, however
// soon it follows and whatever the file's times then say.
#include "common/files/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/files/file_read.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;

struct CountingReader {
    explicit CountingReader(fs::path p) : path(std::move(p)) {}
    fs::path path;
    int calls = 0;
    std::string text;
    bool read(qv::FileCache& cache) {
        return cache.read(
            path,
            [this](std::string& out) {
                ++calls;
                return qv::read_file_max(path, 1024, out);
            },
            text);
    }
};

// Replaces the file through a new one renamed over it, then gives it the old
// file's times: the same size and last-write time, but another file.
void replace_keeping_time(const fs::path& file, const std::string& text) {
    struct stat old_st {};
    ASSERT_EQ(::stat(file.c_str(), &old_st), 0);
    const fs::path tmp = file.string() + ".tmp";
    qvtest::put(tmp, text);
    fs::rename(tmp, file);
    const timespec times[2] = {old_st.st_atim, old_st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(FileCache, ChangesWithinTheSameSecondAreSeen) {
    TempDir dir;
    qv::FileCache cache;  // the production settle time
    CountingReader r(dir.path / "send-sound.txt");
    qvtest::put(r.path, "1\naaaa\n");
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "1\naaaa\n");
    qvtest::put(r.path, "1\nbbbb\n");  // rewritten in place, same size
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "1\nbbbb\n");
    replace_keeping_time(r.path, "1\ncccc\n");
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "1\ncccc\n");
    EXPECT_EQ(r.calls, 3);
}

TEST(FileCache, ASettledFileIsReadOnceUntilItIsReplaced) {
    TempDir dir;
    qv::FileCache cache(0);
    CountingReader r(dir.path / "mic-mix.txt");
    qvtest::put(r.path, "vol=80\n");
    // Settled once the clock has moved past the file's change time.
    qvplat::FileInfo info;
    ASSERT_EQ(qvplat::get_attributes(r.path, info), qvplat::Err::ok);
    while (qvplat::file_system_time_now() <= info.change_time) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ASSERT_TRUE(r.read(cache));
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "vol=80\n");
    EXPECT_EQ(r.calls, 1);

    replace_keeping_time(r.path, "vol=20\n");
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "vol=20\n");
    EXPECT_EQ(r.calls, 2);

    fs::remove(r.path);
    EXPECT_FALSE(r.read(cache));
    EXPECT_EQ(r.calls, 3);
}

// A settings file that was never written is looked at, not read, on each
// poll; once it appears it is read.
TEST(FileCache, AMissingFileIsNotReadAgainUntilItAppears) {
    TempDir dir;
    qv::FileCache cache;
    CountingReader r(dir.path / "absent.txt");
    EXPECT_FALSE(r.read(cache));
    EXPECT_FALSE(r.read(cache));
    EXPECT_FALSE(r.read(cache));
    EXPECT_EQ(r.calls, 1);
    qvtest::put(r.path, "now");
    EXPECT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "now");
    EXPECT_EQ(r.calls, 2);
    fs::remove(r.path);
    EXPECT_FALSE(r.read(cache));
    EXPECT_EQ(r.calls, 3);
    EXPECT_FALSE(r.read(cache));
    EXPECT_EQ(r.calls, 3);
}

TEST(FileCache, ALinkIsReadEveryTime) {
    TempDir dir;
    qv::FileCache cache(0);
    qvtest::put(dir.path / "a.txt", "first\n");
    qvtest::put(dir.path / "b.txt", "other\n");
    CountingReader r(dir.path / "link.txt");
    fs::create_symlink(dir.path / "a.txt", r.path);
    ASSERT_TRUE(r.read(cache));
    fs::remove(r.path);
    fs::create_symlink(dir.path / "b.txt", r.path);
    ASSERT_TRUE(r.read(cache));
    EXPECT_EQ(r.text, "other\n");
    EXPECT_EQ(r.calls, 2);
}

}  // namespace

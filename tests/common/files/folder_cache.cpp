// Folder listings kept between polls: an entry made or removed is seen on the
// next call, and so is a kept file rewritten in place.
#include "common/files/folder_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;

// Waits (up to 10 s) until the folder's last change lies beyond the cache's
// settle time, so that the next listing is kept.
bool wait_settled(const fs::path& folder) {
    qvplat::FileInfo info;
    if (qvplat::get_attributes(folder, info) != qvplat::Err::ok) return false;
    constexpr std::uint64_t settled = 25'000'000;  // 2.5 s in file-time units, beyond the default 2 s
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qvplat::file_system_time_now() < info.change_time + settled) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void set_mtime(const fs::path& p, long seconds_ago) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= seconds_ago;
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> names(const std::vector<qv::FileListEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
}

TEST(FolderCache, ASettledListingFollowsEveryChange) {
    TempDir dir;
    qv::FolderCache cache;  // the production settle time
    qvtest::put(dir.path / "crash-tray-1.dmp", "d");
    qvtest::put(dir.path / "clean-exit-tray", "");
    qvtest::put(dir.path / "other.txt", "");
    set_mtime(dir.path / "clean-exit-tray", 100);
    set_mtime(dir.path / "crash-tray-1.dmp", 50);
    ASSERT_TRUE(wait_settled(dir.path));
    using V = std::vector<std::string>;
    EXPECT_EQ(names(cache.list(dir.path, "c*")), (V{"crash-tray-1.dmp", "clean-exit-tray"}));
    EXPECT_EQ(names(cache.list(dir.path, "c*")), (V{"crash-tray-1.dmp", "clean-exit-tray"}));

    // The marker rewritten in place: the folder shows nothing, the file does.
    set_mtime(dir.path / "clean-exit-tray", 10);
    const auto touched = cache.list(dir.path, "c*");
    EXPECT_EQ(names(touched), (V{"clean-exit-tray", "crash-tray-1.dmp"}));
    EXPECT_EQ(touched, qv::list_files(dir.path, "c*"));

    // A dump made, then one removed.
    qvtest::put(dir.path / "crash-sender-2.dmp", "dd");
    EXPECT_EQ(names(cache.list(dir.path, "c*")), (V{"crash-sender-2.dmp", "clean-exit-tray", "crash-tray-1.dmp"}));
    ASSERT_TRUE(wait_settled(dir.path));
    EXPECT_EQ(cache.list(dir.path, "c*"), qv::list_files(dir.path, "c*"));
    fs::remove(dir.path / "crash-tray-1.dmp");
    EXPECT_EQ(names(cache.list(dir.path, "c*")), (V{"crash-sender-2.dmp", "clean-exit-tray"}));

    // Another pattern is its own listing; a missing folder lists nothing.
    EXPECT_EQ(names(cache.list(dir.path, "o*")), (V{"other.txt"}));
    EXPECT_TRUE(cache.list(dir.path / "gone", "c*").empty());
}

}  // namespace

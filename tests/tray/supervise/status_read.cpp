// The Sender's status file as the state polls read it: kept between polls
// while it stays the same, and read anew the moment it changes, however it
// changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/files/files.h"
#include "tests/tray/data_folder_fixture.h"
#include "tray/supervise/liveness.h"

namespace {

namespace fs = std::filesystem;
using Status = qvtest::DataFolderTest;

std::uint64_t write_time_of(const fs::path& p) {
    qvplat::FileInfo info;
    EXPECT_EQ(qvplat::get_attributes(p, info), qvplat::Err::ok);
    return info.write_time & 0x7FFFFFFFFFFFFFFFULL;
}

// Waits (up to 10 s) until the file's last change lies beyond the time
// within which a cache must not keep it, so the next read may be kept.
bool wait_settled(const fs::path& p) {
    qvplat::FileInfo info;
    if (qvplat::get_attributes(p, info) != qvplat::Err::ok) return false;
    constexpr std::uint64_t settle = 25'000'000;  // 2.5 s in file-time units, beyond the cache's 2 s
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qvplat::file_system_time_now() < info.change_time + settle) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

timespec mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

void set_mtime(const fs::path& p, timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string with_lease(const std::string& text, const fs::path& p) {
    return text + ",\"_lease\":" + std::to_string(write_time_of(p)) + "}";
}

TEST_F(Status, ASettledFileIsReadAnewWhenItChangesInPlaceOrIsTouched) {
    const fs::path file = at("sender-status.json");
    qvtest::put(file, "{\"sending\":1,\"seq\":1}\n");
    ASSERT_TRUE(wait_settled(file));
    const timespec t0 = mtime_of(file);
    EXPECT_EQ(qv::read_sender_status(), with_lease("{\"sending\":1,\"seq\":1", file));
    EXPECT_EQ(qv::read_sender_status(), with_lease("{\"sending\":1,\"seq\":1", file));

    // Rewritten in place with the same size, its write time put back: only
    // the change time tells.
    qvtest::put(file, "{\"sending\":0,\"seq\":2}\n");
    set_mtime(file, t0);
    EXPECT_EQ(qv::read_sender_status(), with_lease("{\"sending\":0,\"seq\":2", file));

    // Touched as the Sender renews its lease: the same text, a new lease.
    ASSERT_TRUE(wait_settled(file));
    const std::string before = qv::read_sender_status();
    EXPECT_EQ(before, with_lease("{\"sending\":0,\"seq\":2", file));
    timespec later = t0;
    later.tv_sec += 1;
    set_mtime(file, later);
    const std::string touched = qv::read_sender_status();
    EXPECT_EQ(touched, with_lease("{\"sending\":0,\"seq\":2", file));
    EXPECT_NE(touched, before);

    // Gone: null at once.
    fs::remove(file);
    EXPECT_EQ(qv::read_sender_status(), "null");
}

}  // namespace

// The sealed copy of a file: its bytes are the file's as copied, and nobody
// changes them afterwards, not through a descriptor of its own, not by
// rewriting the original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files/files.h"
#include "platform/installer/sealed_copy.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvplat;

std::string read_all(File& f) {
    std::string out;
    char buf[4096];
    for (std::uint64_t at = 0;;) {
        std::size_t got = 0;
        if (f.read_at(at, buf, sizeof buf, got) != Err::ok || got == 0) return out;
        out.append(buf, got);
        at += got;
    }
}

TEST(SealedCopy, HoldsTheBytesAsCopiedWhateverHappensLater) {
    qvtest::TempDir dir;
    const auto path = dir.path / "setup.exe";
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    qvtest::put(path, bytes);
    File source;
    ASSERT_EQ(open_file(path, OpenOptions{}, source), Err::ok);
    File copy;
    ASSERT_EQ(sealed_copy(source, copy), Err::ok);
    EXPECT_EQ(copy.path(), path);
    EXPECT_EQ(read_all(copy), bytes);

    // The original rewritten in place by another writer: the copy stays.
    const int writer = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "unsigned", 8), 8);
    ::close(writer);
    EXPECT_EQ(read_all(copy), bytes);

    // The copy itself refuses every change, also through a descriptor opened
    // anew for writing.
    const std::string self = "/proc/self/fd/" + std::to_string(copy.native_fd());
    const int again = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_LT(::pwrite(again, "x", 1, 0), 0);
    EXPECT_LT(::ftruncate(again, 10), 0);
    EXPECT_LT(::ftruncate(again, 300000), 0);
    EXPECT_LT(::fcntl(again, F_ADD_SEALS, 0), 0) << "the seals themselves are sealed";
    ::close(again);
    EXPECT_LT(::open(self.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC), 0);
    std::size_t written = 0;
    EXPECT_EQ(copy.write("x", written), Err::access_denied);
    EXPECT_EQ(read_all(copy), bytes);
}

TEST(SealedCopy, NoSourceNoCopy) {
    File none, copy;
    EXPECT_EQ(sealed_copy(none, copy), Err::invalid_handle);
    EXPECT_FALSE(copy.valid());
}

}  // namespace

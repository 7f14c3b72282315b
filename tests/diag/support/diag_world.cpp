/*
 * Builds a throwaway home folder and points the environment variables for the data, temporary,
 * Desktop and Downloads folders into it, then offers helpers that fill it with files, file times,
 * a pairing record and crash dumps.
 */
#include "tests/diag/support/diag_world.h"

#include <gtest/gtest.h>

#include "link/pair_file.h"
#include "platform/files/files.h"

namespace qvtest {

DiagWorld::DiagWorld(const qvplat::sim::Machine& m) : machine_(m) {
    for (const char* sub : {"local", "local/Quorvane", "tmp", "Desktop", "Downloads"})
        std::filesystem::create_directories(home_.path / sub);
    env_.set("HOME", home_.path.string());
    env_.set("LOCALAPPDATA", (home_.path / "local").string());
    env_.set("TMPDIR", temp().string());
    env_.set("XDG_DESKTOP_DIR", desktop().string());
    env_.set("XDG_DOWNLOAD_DIR", downloads().string());
}

void DiagWorld::put_data(const std::string& name, const std::string& bytes) const { put(data() / name, bytes); }

void DiagWorld::set_time(const std::filesystem::path& p, std::uint64_t file_time) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::attributes;
    o.share = qvplat::file_share::all;
    qvplat::File f;
    // An ASSERT failure returns from this helper only; the calling test goes on.
    ASSERT_EQ(qvplat::open_file(p, o, f), qvplat::Err::ok) << p;
    ASSERT_EQ(f.set_write_time(file_time), qvplat::Err::ok);
}

void DiagWorld::pair(const std::uint8_t secret[32], const std::string& name, const std::string& host, int port) const {
    std::string record = qvlink::pair_record_text("S", name, host, port, 9010, secret);
    ASSERT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
}

std::string minidump(std::size_t size, std::uint64_t flags) {
    std::string d(size, '\x11');
    d.replace(0, 4, "MDMP");
    // Stores flags low byte first in bytes 24 to 31, hence the 32-byte minimum. 0x0102 puts 0x02
    // in byte 24 and 0x01 in byte 25.
    for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<char>(flags >> (8 * i));
    return d;
}

}  // namespace qvtest

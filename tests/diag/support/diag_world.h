#pragma once
// A private world for diagnostics tests: a simulated machine and a home with
// its own data, temporary, Desktop and Downloads folders.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class DiagWorld {
public:
    explicit DiagWorld(const qvplat::sim::Machine& m = qvplat::sim::basic_machine());
    std::filesystem::path data() const { return home_.path / "local" / "Quorvane"; }
    std::filesystem::path temp() const { return home_.path / "tmp"; }
    std::filesystem::path desktop() const { return home_.path / "Desktop"; }
    std::filesystem::path downloads() const { return home_.path / "Downloads"; }

    // Writes a file of the data folder.
    void put_data(const std::string& name, const std::string& bytes) const;
    // Sets a file's last-write time (file time).
    static void set_time(const std::filesystem::path& p, std::uint64_t file_time);
    // Saves a local pairing with this secret and Streaming PC name.
    void pair(const std::uint8_t secret[32], const std::string& name = "studio-box", const std::string& host = "127.0.0.1",
              int port = 47821) const;

private:
    TempDir home_{"qv-diag"};
    EnvGuard env_;
    qvplat::sim::TempMachine machine_;
};

// A usable crash dump of `size` bytes (at least 32).
std::string minidump(std::size_t size, std::uint64_t flags = 0);

}  // namespace qvtest

#pragma once
// A private per-user world for pairing tests: a temporary folder that serves
// as home, local application data (so the data folder) and roaming
// application data (so the protection key). Restores the environment and
// removes the folder when it ends.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class PairEnv {
public:
    PairEnv();
    PairEnv(const PairEnv&) = delete;
    PairEnv& operator=(const PairEnv&) = delete;

    const std::filesystem::path& root() const { return dir_.path; }
    // <root>/local/Quorvane, created.
    std::filesystem::path data() const;
    // Switches the protection key to another "user" (a fresh roaming folder).
    void switch_user(const std::string& name);

private:
    TempDir dir_{"qv-pairenv"};
    EnvGuard env_;
};

}  // namespace qvtest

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

#include "tests/support/temp_dir.h"

namespace qvtest {

class PairEnv {
public:
    PairEnv();
    ~PairEnv();
    PairEnv(const PairEnv&) = delete;
    PairEnv& operator=(const PairEnv&) = delete;

    const std::filesystem::path& root() const { return dir_.path; }
    // <root>/local/Quorvane, created.
    std::filesystem::path data() const;
    // Switches the protection key to another "user" (a fresh roaming folder).
    void switch_user(const std::string& name);

private:
    void set(const char* name, const std::string& value);
    TempDir dir_{"qv-pairenv"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Names of the entries of a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace qvtest

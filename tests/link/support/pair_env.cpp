/*
 * Redirects the home and application data variables into subfolders of one temporary folder,
 * creating each folder before use.
 */
#include "tests/link/support/pair_env.h"


namespace fs = std::filesystem;

namespace qvtest {

PairEnv::PairEnv() {
    const fs::path& root = dir_.path;
    fs::create_directories(root / "home");
    fs::create_directories(root / "local");
    env_.set("HOME", (root / "home").string());
    env_.set("LOCALAPPDATA", (root / "local").string());
    switch_user("user");
}

fs::path PairEnv::data() const {
    fs::path d = dir_.path / "local" / "Quorvane";
    fs::create_directories(d);
    return d;
}

void PairEnv::switch_user(const std::string& name) {
    fs::path roaming = dir_.path / ("roaming-" + name);
    // An existing folder is kept, so switching back to an earlier name finds that user's files
    // again.
    fs::create_directories(roaming);
    env_.set("APPDATA", roaming.string());
}

}  // namespace qvtest

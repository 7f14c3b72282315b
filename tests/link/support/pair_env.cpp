#include "tests/link/support/pair_env.h"

#include <algorithm>
#include <cstdlib>

namespace fs = std::filesystem;

namespace qvtest {

PairEnv::PairEnv() {
    const fs::path& root = dir_.path;
    fs::create_directories(root / "home");
    fs::create_directories(root / "local");
    set("HOME", (root / "home").string());
    set("LOCALAPPDATA", (root / "local").string());
    switch_user("user");
}

PairEnv::~PairEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void PairEnv::set(const char* name, const std::string& value) {
    bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (!known) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv(name, value.c_str(), 1);
}

fs::path PairEnv::data() const {
    fs::path d = dir_.path / "local" / "Quorvane";
    fs::create_directories(d);
    return d;
}

void PairEnv::switch_user(const std::string& name) {
    fs::path roaming = dir_.path / ("roaming-" + name);
    fs::create_directories(roaming);
    set("APPDATA", roaming.string());
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qvtest

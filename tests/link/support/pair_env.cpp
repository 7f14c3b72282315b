#include "tests/link/support/pair_env.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qvtest {

PairEnv::PairEnv() {
    char tmpl[] = "/tmp/qv-pairenv-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "local");
    set("HOME", (root_ / "home").string());
    set("LOCALAPPDATA", (root_ / "local").string());
    switch_user("user");
}

PairEnv::~PairEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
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
    fs::path d = root_ / "local" / "Quorvane";
    fs::create_directories(d);
    return d;
}

void PairEnv::switch_user(const std::string& name) {
    fs::path roaming = root_ / ("roaming-" + name);
    fs::create_directories(roaming);
    set("APPDATA", roaming.string());
}

std::string read_file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qvtest

#pragma once
// A temporary folder removed with everything in it when the owner goes, and
// whole-file helpers for test fixtures.
#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Writes text as the whole file (binary).
void put(const std::filesystem::path& p, const std::string& text);
// The whole file as bytes; empty when it cannot be read.
std::string get(const std::filesystem::path& p);
// Names of the entries of a folder, sorted; empty when it cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace qvtest

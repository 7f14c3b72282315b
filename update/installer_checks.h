#pragma once
// The two checks a downloaded installer passes before it may run, after its
// size and SHA-256 matched the signed feed: the publisher's signature through
// the pinned root with a timestamp, and the version block naming this PC's
// installer of exactly the announced version. Both read through the held
// descriptor; neither deletes or moves the file.
#include <filesystem>
#include <string>
#include <string_view>

namespace qvplat {
class File;
}

namespace qvupdate {

inline constexpr const char* kPublisherOrg = "Orsath LLC";

// True when the file is validly signed by the expected publisher through the
// pinned root and carries a timestamp; else false with `error` set.
bool check_publisher(const std::filesystem::path& installer, std::string& error, const qvplat::File& held);

// True when the version block names the Gaming PC's installer (play) and its
// file version is `expected`; else false with `error` set.
bool check_installer_version(const std::filesystem::path& installer, bool play, std::string_view expected,
                             std::string& error, const qvplat::File& held);

}  // namespace qvupdate

/*
 * Resolves a known folder to an absolute path from environment variables, falling back to a place
 * under the home folder, or to /tmp for temp. An empty path is the one sign of failure. Nothing is
 * cached or created here, so each call sees the environment as it is then.
 */
#include "platform/files/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fault.h"

namespace qvplat {
namespace fs = std::filesystem;

namespace {

// An environment variable's value when it is an absolute path.
fs::path env_absolute(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty and relative values all come back empty, so a caller tests empty() and moves on
    // to its next source.
    if (!v || !*v) return {};
    fs::path p(v);
    return p.is_absolute() ? p : fs::path{};
}

fs::path home() {
    if (fs::path h = env_absolute("HOME"); !h.empty()) return h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are tested. pw_dir points into
    // `buf` and must be copied before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
    fs::path p(found->pw_dir);
    return p.is_absolute() ? p : fs::path{};
}

fs::path under_home(const char* rest) {
    fs::path h = home();
    // Joining to an empty home would give a relative path such as ".local/share", resolved against
    // the working directory.
    return h.empty() ? h : h / rest;
}

fs::path local_app_data() {
    // A relative LOCALAPPDATA ends the search with an empty path; XDG_DATA_HOME is tried only when
    // it is unset or empty.
    if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
        fs::path p(v);
        return p.is_absolute() ? p : fs::path{};
    }
    if (fs::path x = env_absolute("XDG_DATA_HOME"); !x.empty()) return x;
    return under_home(".local/share");
}

}  // namespace

// These strings key the fault point in known_folder_path, so changing one detaches faults set
// under the old name.
std::string_view known_folder_name(KnownFolder id) {
    switch (id) {
    case KnownFolder::local_app_data: return "local_app_data";
    case KnownFolder::roaming_app_data: return "roaming_app_data";
    case KnownFolder::user_program_files: return "user_program_files";
    case KnownFolder::desktop: return "desktop";
    case KnownFolder::downloads: return "downloads";
    case KnownFolder::documents: return "documents";
    case KnownFolder::profile: return "profile";
    case KnownFolder::temp: return "temp";
    }
    return "unknown";
}

fs::path known_folder_path(KnownFolder id) {
    if (fault::hit("known_folder.unavailable", known_folder_name(id))) return {};
    switch (id) {
    case KnownFolder::local_app_data: return local_app_data();
    case KnownFolder::roaming_app_data: {
        if (fs::path p = env_absolute("APPDATA"); !p.empty()) return p;
        if (fs::path p = env_absolute("XDG_CONFIG_HOME"); !p.empty()) return p;
        return under_home(".config");
    }
    case KnownFolder::user_program_files: {
        fs::path base = local_app_data();
        // With only HOME=/home/u set, this gives /home/u/.local/share/Programs.
        return base.empty() ? base : base / "Programs";
    }
    case KnownFolder::desktop: {
        if (fs::path p = env_absolute("XDG_DESKTOP_DIR"); !p.empty()) return p;
        return under_home("Desktop");
    }
    case KnownFolder::downloads: {
        if (fs::path p = env_absolute("XDG_DOWNLOAD_DIR"); !p.empty()) return p;
        return under_home("Downloads");
    }
    case KnownFolder::documents: {
        if (fs::path p = env_absolute("XDG_DOCUMENTS_DIR"); !p.empty()) return p;
        return under_home("Documents");
    }
    case KnownFolder::profile: return home();
    case KnownFolder::temp: {
        if (fs::path p = env_absolute("TMPDIR"); !p.empty()) return p;
        return "/tmp";
    }
    }
    return {};
}

}  // namespace qvplat

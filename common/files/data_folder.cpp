#include "common/files/data_folder.h"

#include <cstdint>
#include <string>

#include "platform/files/files.h"
#include "platform/system/system_look.h"

namespace qv {
namespace fs = std::filesystem;

fs::path data_folder_path() {
    // Within one look the path is worked out once: a state poll asks for it
    // a dozen times, and building it is most of what those calls cost.
    thread_local std::uint64_t found_in_look = 0;
    thread_local fs::path found;
    const std::uint64_t look = qvplat::current_system_look();
    if (look != 0 && look == found_in_look) return found;
    fs::path base = qvplat::known_folder_path(qvplat::KnownFolder::local_app_data);
    fs::path p = base.empty() ? fs::path() : base / "Quorvane";
    found_in_look = look;
    found = p;
    return p;
}

fs::path data_folder() {
    fs::path p = data_folder_path();
    if (p.empty()) return p;
    // Inside one look (one state poll asks for the folder several times) the
    // folder is made once; otherwise every call makes it when it is missing.
    thread_local std::uint64_t made_in_look = 0;
    thread_local fs::path made;
    const std::uint64_t look = qvplat::current_system_look();
    if (look != 0 && look == made_in_look && made == p) return p;
    qvplat::create_directory(p);  // already there, or nothing we can do about it
    made_in_look = look;
    made = p;
    return p;
}

fs::path known_folder(qvplat::KnownFolder id) { return qvplat::known_folder_path(id); }

int path_state(const fs::path& path) {
    qvplat::FileInfo info;
    qvplat::Err e = qvplat::get_attributes(path, info);
    if (e == qvplat::Err::ok) return info.reparse_point ? -1 : 0;
    if (e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found) return 1;
    return -1;
}

bool is_safe_dir_path(const fs::path& path) {
    std::string s = path.native();
    if (s.size() <= 1 || s[0] != '/') return false;
    if (s.find('\\') != std::string::npos) return false;
    if (s.find("//") != std::string::npos) return false;
    if (s.find("/..") != std::string::npos) return false;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    for (fs::path cur(s); cur != cur.root_path(); cur = cur.parent_path()) {
        qvplat::FileInfo info;
        if (qvplat::get_attributes(cur, info) != qvplat::Err::ok) return false;
        if (!info.directory || info.reparse_point) return false;
    }
    return true;
}

}  // namespace qv

#include "common/data_folder.h"

#include <mutex>
#include <string>

#include "platform/files.h"

namespace qv {
namespace fs = std::filesystem;

fs::path data_folder_path() {
    fs::path base = qvplat::known_folder_path(qvplat::KnownFolder::local_app_data);
    if (base.empty()) return {};
    return base / "Quorvane";
}

fs::path data_folder() {
    fs::path p = data_folder_path();
    if (p.empty()) return p;
    // Made once per process (per path): the state poll alone asks for the
    // folder several times a request. A folder that could not be made is
    // tried again at the next call.
    static std::mutex mu;
    static fs::path made;
    {
        std::lock_guard lock(mu);
        if (made == p) return p;
    }
    qvplat::create_directory(p);  // already there, or nothing we can do about it
    qvplat::FileInfo info;
    if (qvplat::get_attributes(p, info) == qvplat::Err::ok && info.directory) {
        std::lock_guard lock(mu);
        made = p;
    }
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

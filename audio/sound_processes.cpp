/*
 * Answers questions about running programs from a fresh snapshot of the process list on each call,
 * so nothing is cached and two calls can disagree. A failed snapshot reads as no match: 0, an
 * empty list or false. The session functions only cut up text, the name being taken from the path
 * that the other one extracts.
 */
#include "audio/sound_processes.h"

#include <algorithm>
#include <map>

#include "capture/anticheat.h"
#include "platform/ascii.h"
#include "platform/process/processes.h"

namespace qvaudio {

std::uint32_t find_process_by_name(std::string_view exe) {
    std::vector<qvplat::ProcessEntry> list;
    if (qvplat::process_snapshot(list) != qvplat::Err::ok) return 0;
    for (auto& p : list)
        if (qvplat::ascii_iequal(p.exe_file, exe)) return p.pid;
    return 0;
}

std::vector<std::uint32_t> program_processes(std::string_view exe, std::string_view path) {
    std::vector<qvplat::ProcessEntry> list;
    if (qvplat::process_snapshot(list) != qvplat::Err::ok) return {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
    for (auto& p : list) {
        if (!qvplat::ascii_iequal(p.exe_file, exe)) continue;
        if (!path.empty()) {
            std::string image;
            // The image path is not read while anticheat_safe_active() holds; an unread path stays
            // empty and so fails the comparison with a non-empty `path`.
            if (!qvcap::anticheat_safe_active() && qvplat::process_image_path_of(p.pid, image) != qvplat::Err::ok) image.clear();
            if (!qvplat::ascii_iequal(image, path)) continue;
        }
        matches.emplace_back(p.pid, p.parent_pid);
    }
    std::vector<std::uint32_t> ids;
    // Only the direct parent is tested: of (100, 4) and (120, 100) just 100 stays, but a match
    // started through a differently named process is kept as a root of its own.
    for (const auto& match : matches) {
        const std::uint32_t parent = match.second;
        const bool parent_matched = std::any_of(matches.begin(), matches.end(), [parent](const auto& m) { return m.first == parent; });
        if (!parent_matched) ids.push_back(match.first);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool is_ancestor_process(std::uint32_t ancestor, std::uint32_t pid) {
    std::vector<qvplat::ProcessEntry> list;
    if (pid == 0 || qvplat::process_snapshot(list) != qvplat::Err::ok) return false;
    std::map<std::uint32_t, std::uint32_t> parent;
    for (auto& p : list) parent[p.pid] = p.parent_pid;
    // The step limit ends the walk if the parent ids form a loop, which reused pids can cause.
    for (int step = 0; step < 64; ++step) {
        const auto it = parent.find(pid);
        if (it == parent.end()) return false;
        // The parent id is compared before it is looked up, so an ancestor that has already exited
        // is still found.
        if (it->second == ancestor) return true;
        pid = it->second;
        if (pid == 0) return false;
    }
    return false;
}

std::string session_program_path(std::string_view identifier) {
    const auto bar = identifier.find('|');
    if (bar == std::string_view::npos) return {};
    std::string_view rest = identifier.substr(bar + 1);
    const auto b = rest.find("%b");
    if (b != std::string_view::npos) rest = rest.substr(0, b);
    if (rest.empty() || rest == "#") return {};
    return std::string(rest);
}

std::string session_program_name(std::string_view identifier) {
    const std::string path = session_program_path(identifier);
    if (path.empty()) return {};
    const auto cut = path.find_last_of("\\/");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.empty() || name.size() > 259) return {};
    return name;
}

}  // namespace qvaudio

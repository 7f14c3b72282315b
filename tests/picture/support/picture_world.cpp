/*
 * Points the local data folder at the test's own directory, makes that folder, and from then on
 * writes input pictures beside it and counts cached files and journalled dialogs.
 */
#include "tests/picture/support/picture_world.h"

namespace qvtest {

PictureWorld::PictureWorld() {
    env.set("LOCALAPPDATA", (dir.path / "local").string());
    std::filesystem::create_directories(data());
}

std::string PictureWorld::file(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = dir.path / "pictures" / name;
    // The name may hold subfolders, which must exist before the write.
    std::filesystem::create_directories(p.parent_path());
    put(p, bytes);
    return p.string();
}

int PictureWorld::cache_files() const {
    int n = 0;
    for (const char* f : {"brb-picture-cache.jpg", "brb-picture-thumb.jpg", "brb-picture-meta.json"})
        n += std::filesystem::exists(data() / f);
    return n;
}

int PictureWorld::dialogs_shown() {
    int n = 0;
    // An entry lacking either key does not count.
    for (const auto& e : qvplat::sim::journal_read())
        n += e.value("kind", "") == "file_dialog" && e.value("event", "") == "shown";
    return n;
}

}  // namespace qvtest

#pragma once
// An in-memory qvresume::Disk with switches for each failure a real folder can
// show (a file that cannot be read, replaced, removed or rewritten).
#include <array>
#include <optional>
#include <string>

#include "tray/resume/resume_disk.h"

namespace qvtest {

struct FakeDisk : qvresume::Disk {
    std::array<std::optional<std::string>, 3> files;
    std::array<bool, 3> unreadable{};
    std::array<bool, 3> no_replace{};
    std::array<bool, 3> no_remove{};
    std::array<bool, 3> no_overwrite{};

    void read(int i, std::string& text, bool& present, bool& ok) override {
        text.clear();
        present = files[i].has_value();
        ok = !present || !unreadable[i];
        if (present && ok) text = files[i]->substr(0, qvresume::read_max);
    }
    bool replace(int i, std::string_view text) override {
        if (no_replace[i]) return false;
        files[i] = std::string(text);
        unreadable[i] = false;
        return true;
    }
    bool remove(int i) override {
        if (no_remove[i] && files[i]) return false;
        files[i].reset();
        return true;
    }
    bool overwrite(int i, std::string_view text) override {
        if (no_overwrite[i] || !files[i]) return false;
        files[i] = std::string(text);
        return true;
    }
};

}  // namespace qvtest

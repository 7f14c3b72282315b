#pragma once
// One temporary LOCALAPPDATA for the whole test program (the process-wide
// stores bind to the data folder at first use), emptied before every test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/files/data_folder.h"
#include "platform/fault.h"
#include "tests/support/temp_dir.h"
#include "tray/tray_flags.h"

namespace qvtest {

inline const std::filesystem::path& test_local_app_data() {
    static const std::unique_ptr<TempDir> dir = [] {
        auto d = std::make_unique<TempDir>("qv-tray");
        ::setenv("LOCALAPPDATA", d->path.c_str(), 1);
        return d;
    }();
    return dir->path;
}

struct DataFolderTest : ::testing::Test {
    std::filesystem::path folder;
    void SetUp() override {
        test_local_app_data();
        folder = qv::data_folder_path();
        std::filesystem::remove_all(folder);
        folder = qv::data_folder();
        qvplat::fault::clear_all();
        qv::TrayFlags& f = qv::tray_flags();
        f.stop_pending = false;
        f.gen_failed = false;
        f.resume_disarm_failed = false;
        f.resume_rearm_spawn = 0;
        f.settle_deferred = false;
    }
    void TearDown() override { qvplat::fault::clear_all(); }
    std::filesystem::path at(const char* name) const { return folder / name; }
};

}  // namespace qvtest

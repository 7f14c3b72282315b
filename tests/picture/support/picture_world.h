#pragma once
// A data folder and a simulated machine of the test's own, for the picture
// routes (which keep their files in the data folder and ask the simulated
// user through the file-open dialog).
#include <filesystem>
#include <string>

#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

struct PictureWorld {
    TempDir dir{"qv-picture"};
    EnvGuard env;
    qvplat::sim::TempMachine machine;

    PictureWorld();
    std::filesystem::path data() const { return dir.path / "local" / "Quorvane"; }
    // Writes bytes to a file under the test folder; its path.
    std::string file(const std::string& name, const std::string& bytes) const;
    // The picture files present in the data folder.
    int cache_files() const;
    // How often the file-open dialog came up.
    static int dialogs_shown();
};

}  // namespace qvtest

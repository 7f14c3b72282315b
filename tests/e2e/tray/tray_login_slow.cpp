// Resume at login: the installed copy of the tray turns Start with Windows on
// and starts a display; the machine restarts (tray and sender gone, a new boot
// id); the Run value's command line brings the tray back, which resumes.
#include <gtest/gtest.h>

#include "platform/system/registry.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::get;
using qvtest::wait_for;

const char* const run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const boot_key =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

TEST(TrayLogin, RunValueResumesTheArmedDisplayAfterARestart) {
    qvtest::TrayWorld w;
    // The installed copy, with its FFmpeg folder copied beside it.
    const std::filesystem::path installed = w.data().parent_path() / "Programs" / "Quorvane";
    std::filesystem::create_directories(installed / "ffmpeg");
    const std::filesystem::path harness = QV_HARNESS;
    std::filesystem::copy_file(harness, installed / "quorvane");
    for (const auto& e : std::filesystem::directory_iterator(harness.parent_path() / "ffmpeg"))
        std::filesystem::copy_file(e.path(), installed / "ffmpeg" / e.path().filename());
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::local_machine, boot_key, "BootId", 7), qvplat::Err::ok);

    auto& first = w.start_program({(installed / "quorvane").string()});
    ASSERT_TRUE(w.wait_server());
    const auto on = w.api("POST", "/api/autostart", "{\"on\":1}");
    ASSERT_EQ(on.status, 200) << on.body;
    std::string command;
    ASSERT_EQ(qvplat::reg_read_string(qvplat::RegRoot::current_user, run_key, "Quorvane", command), qvplat::Err::ok);
    EXPECT_EQ(command, "\"" + (installed / "quorvane").string() + "\" --ui --background");
    ASSERT_EQ(w.api("POST", "/api/start", "{\"display\":1,\"monitor\":0}").status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));

    // The machine restarts.
    first.terminate(9);
    ASSERT_TRUE(first.wait(5000));
    w.kill_fakes();
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::local_machine, boot_key, "BootId", 8), qvplat::Err::ok);
    const std::string gen = get(w.data() / "sender-stop-gen.txt");

    w.start_program(qvplat::split_command_line(command));
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 2; }, 8000)) << w.output(1);
    EXPECT_TRUE(contains(get(w.data() / "tray-start.log"), "start (resume) screen: requested"));
    EXPECT_TRUE(contains(w.argv_log(), "|--stop-gen|" + (gen.empty() ? std::string("0") : gen) + "|"))
        << w.argv_log();
}

}  // namespace

// The signed test installer: what an update starts on this machine in place
// of the product's real installer. It
// - parses the installer switches and writes its log (/LOG=<file>);
// - journals {"kind":"installer","argv":[...],"cwd":...,"stdio_null":...,
//   "image_sha256":...}, the last the SHA-256 of the image that runs;
// - waits up to /WAITAPP seconds for the tray ("Local\QuorvaneTray") to go
//   and journals {"kind":"installer_done","tray_gone":...};
// - with /RELAUNCH=1 and the file "$QUORVANE_SIM/fake-setup-relaunch"
//   holding a program path, starts that program with --background;
// - exits 0. It writes only its log and the simulated machine's journal.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/keys/hash.h"
#include "platform/process/kernel_objects.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/sim/store.h"

namespace {

bool all_stdio_null() {
    struct stat null_st {};
    if (::stat("/dev/null", &null_st) != 0) return false;
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) return false;
    }
    return true;
}

std::string switch_value(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a.rfind(name, 0) == 0) return a.substr(name.size());
    return {};
}

// The program image this process runs (whatever name it was started by).
std::string image_sha256() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint8_t digest[32];
    if (bytes.empty() || !qvplat::sha256_digest(bytes.data(), bytes.size(), digest)) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool tray_running() {
    qvplat::KernelHandle h;
    return qvplat::open_mutex("Local\\QuorvaneTray", qvplat::kaccess::synchronize, h) == qvplat::Err::ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;

    const std::string log = switch_value(args, "/LOG=");
    if (!log.empty()) {
        std::ofstream out(log, std::ios::app);
        out << "fake-setup: started";
        for (const auto& a : args) out << " [" << a << "]";
        out << "\n";
    }
    qvplat::sim::Json argv_json = qvplat::sim::Json::array();
    for (const auto& a : args) argv_json.push_back(a);
    (void)qvplat::sim::journal_append(
        "installer", {{"argv", argv_json}, {"cwd", std::string(cwd)}, {"stdio_null", all_stdio_null()}, {"image_sha256", image_sha256()}});

    const int wait_s = std::atoi(switch_value(args, "/WAITAPP=").c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    bool gone = !tray_running();
    while (!gone && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gone = !tray_running();
    }
    (void)qvplat::sim::journal_append("installer_done", {{"tray_gone", gone}});

    if (switch_value(args, "/RELAUNCH=") == "1" && qvplat::sim::folder()) {
        std::ifstream f(*qvplat::sim::folder() / "fake-setup-relaunch");
        std::string program;
        std::getline(f, program);
        if (!program.empty()) {
            qvplat::SpawnOptions so;
            so.argv = {program, "--background"};
            qvplat::Spawned sp;
            (void)qvplat::spawn(so, sp);
        }
    }
    return 0;
}

#pragma once
// Helpers of the tray's end-to-end tests: one data folder and simulated
// machine per test, trays started from the harness program (the production
// tray with a fake sender), and a client of the tray's local API.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tray/forwarder.h"

namespace qvtest {

inline bool wait_for(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

inline bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

inline int count_lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The process whose command line carries "--status-inst <inst>" (0: none).
inline int pid_of_instance(const std::string& inst) {
    const std::string wanted = std::string("--status-inst") + '\0' + inst + '\0';
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (const dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid > 0 && contains(get("/proc/" + std::to_string(pid) + "/cmdline"), wanted)) found = pid;
    }
    ::closedir(d);
    return found;
}

struct ApiAnswer {
    int status = 0;
    std::string body;
};

// The page token of the tray whose server this data folder names.
inline std::string tray_token(const std::filesystem::path& data) {
    const std::string port = qv::read_small_text((data / "play.port").string());
    const std::string key = qv::read_small_text((data / "play.key").string());
    std::string page;
    if (!qv::local_api_exchange(port,
                                "GET /play.html HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nCookie: qv_play=" + key + "\r\nConnection: close\r\n\r\n",
                                page))
        return {};
    return qv::page_token(page);
}

// One call of that tray's local API.
inline ApiAnswer tray_api(const std::filesystem::path& data, const std::string& method, const std::string& path,
                          const std::string& body = "") {
    const std::string port = qv::read_small_text((data / "play.port").string());
    const std::string t = tray_token(data);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-QV-Token: " + t +
                      "\r\nConnection: close\r\n";
    if (method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string reply;
    ApiAnswer a;
    // Some answers take their full waits (5 s for the transition lock, then more).
    if (!qv::local_api_exchange(port, req, reply, 30000) || reply.size() < 12) return a;
    a.status = std::atoi(reply.substr(9, 3).c_str());
    const std::size_t at = reply.find("\r\n\r\n");
    if (at != std::string::npos) a.body = reply.substr(at + 4);
    return a;
}

class TrayWorld {
public:
    explicit TrayWorld(const qvplat::sim::Machine& machine = qvplat::sim::basic_machine()) : machine_(machine) {
        env_.set("LOCALAPPDATA", (root_.path / "local").string());
        env_.set("HOME", root_.path.string());
        // Temporary files of trays this world kills (reports) go with it too.
        env_.set("TMPDIR", temp().string());
        env_.set("QV_SIM_SESSION", std::nullopt);
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(temp());
    }
    ~TrayWorld() {
        for (auto& t : trays_)
            if (t.valid()) t.terminate(1);
        kill_fakes();
    }

    std::filesystem::path data() const { return root_.path / "local" / "Quorvane"; }
    // The trays' temporary folder.
    std::filesystem::path temp() const { return root_.path / "tmp"; }
    std::filesystem::path sim() const { return machine_.folder(); }
    void script(const std::string& text) { put(sim() / "fake-sender.txt", text); }
    std::string argv_log() const { return get(sim() / "fake-sender-argv.txt"); }
    int spawns() const { return count_lines(argv_log()); }

    // Starts a tray with these options (and session); its output goes to tray-<n>.out.
    qvplat::Process& start_tray(std::vector<std::string> args = {}, unsigned session = 1) {
        args.insert(args.begin(), QV_HARNESS);
        return start_program(std::move(args), session);
    }
    // Starts a tray from a whole argv (argv[0] the program).
    qvplat::Process& start_program(std::vector<std::string> argv, unsigned session = 1) {
        const std::filesystem::path out = root_.path / ("tray-" + std::to_string(trays_.size()) + ".out");
        qvplat::File f;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::write;
        o.share = qvplat::file_share::all;
        o.disposition = qvplat::Disposition::create_always;
        (void)qvplat::open_file(out, o, f);
        qvplat::SpawnOptions so;
        so.argv = std::move(argv);
        so.out = qvplat::Stdio::from_fd(f.native_fd());
        so.err = qvplat::Stdio::as_stdout();
        so.env_changes["QV_SIM_SESSION"] = std::to_string(session);
        qvplat::Spawned sp;
        if (qvplat::spawn(so, sp) != qvplat::Err::ok) throw std::runtime_error("spawn");
        trays_.push_back(std::move(sp.process));
        outputs_.push_back(out);
        return trays_.back();
    }
    std::string output(std::size_t tray) const { return get(outputs_.at(tray)); }
    qvplat::Process& tray(std::size_t n) { return trays_.at(n); }

    // Starts a fake sender directly (not through a tray), in that session.
    void start_fake(unsigned session, const std::string& inst) {
        qvplat::SpawnOptions so;
        so.argv = {QV_HARNESS, "--to-rx", "--quiet", "--synthetic", "--status-inst", inst};
        so.out = qvplat::Stdio::null();
        so.env_changes["QV_SIM_SESSION"] = std::to_string(session);
        qvplat::Spawned sp;
        if (qvplat::spawn(so, sp) != qvplat::Err::ok) throw std::runtime_error("spawn");
        fakes_.push_back(std::move(sp.process));
    }
    // The play.port now in the data folder (the tray that started last).
    std::string port() const { return qv::read_small_text((data() / "play.port").string()); }

    // Waits for a tray's server (play.port and play.key written anew).
    bool wait_server() {
        return wait_for([&] { return std::filesystem::exists(data() / "play.key") && !token().empty(); });
    }
    std::string token() { return tray_token(data()); }
    ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
        return tray_api(data(), method, path, body);
    }
    std::string state() { return api("GET", "/api/state").body; }

    std::vector<int> fake_pids() const {
        std::vector<int> out;
        std::string text = get(sim() / "fake-sender-pids.txt");
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t nl = text.find('\n', at);
            out.push_back(std::atoi(text.substr(at, nl - at).c_str()));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }
    // Alive and not a zombie waiting for its parent's reap.
    static bool pid_alive(int pid) {
        if (pid <= 0 || ::kill(pid, 0) != 0) return false;
        const std::string stat = get("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }
    bool fake_alive(std::size_t n) const {
        const auto p = fake_pids();
        return n < p.size() && pid_alive(p[n]);
    }
    void kill_fakes() {
        for (int pid : fake_pids())
            if (pid > 0) ::kill(pid, SIGKILL);
    }

private:
    EnvGuard env_;
    qvplat::sim::TempMachine machine_;
    TempDir root_{"qv-tray-e2e"};
    std::vector<qvplat::Process> trays_;
    std::vector<qvplat::Process> fakes_;
    std::vector<std::filesystem::path> outputs_;
};

}  // namespace qvtest

// Test-only program: the production tray (tray_main) with a scriptable fake
// sender in place of the sender role. The tray spawns its own executable, so a
// tray started from this program spawns the fake below.
//
// The fake keeps the sender's side of the supervision contract through the
// same platform services: it holds the stop event "Local\QuorvaneSenderStop"
// and "sender.lock", writes "sender-status.json" every 500 ms, and stops on
// the event, on the stop-request file naming its instance, or when the stop
// generation file moves away from its --stop-gen.
//
// Script: "$QUORVANE_SIM/fake-sender.txt", read at every start, lines
// "key=value": exit_after_ms, exit_code, crash (1: dies by SIGSEGV after
// exit_after_ms), ignore_stop (1: hangs through every stop), no_event (1: never
// makes its stop event, as a sender hung early in its start), event_after_ms
// (makes its stop event only that long after its start, as a slow start-up;
// until then it checks only the files), no_request_file (1: never reads the
// stop-request file), no_lock (1: never
// takes sender.lock), sending (default 1), status_head (members written first
// in every status, e.g. the read-only track list and what the Streaming PC
// answered: "_status_ro":"1,0,0,48000,2","rx_checks":1).
// Every start appends its argv (one line, arguments joined by '|') to
// "$QUORVANE_SIM/fake-sender-argv.txt". In the tray role, the file
// "$QUORVANE_SIM/quit-<pid>" stands in for the menu's Quit. The preview role
// runs the product's own preview.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/process/process_state.h"
#include "app/role_table.h"
#include "common/process/roles.h"
#include "common/process/stop_event.h"
#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/process/crash.h"
#include "platform/files/files.h"
#include "platform/process/kernel_objects.h"
#include "platform/process/process.h"
#include "platform/process/thread_start.h"
#include "tray/tray_main.h"

namespace {

std::map<std::string, std::string> read_script(const std::filesystem::path& sim) {
    std::map<std::string, std::string> out;
    std::ifstream in(sim / "fake-sender.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

long long number(const std::map<std::string, std::string>& m, const std::string& key, long long fallback) {
    const auto it = m.find(key);
    return it == m.end() ? fallback : std::atoll(it->second.c_str());
}

std::string arg_after(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

std::string small_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

int fake_sender(int argc, char** argv) {
    const char* sim_env = std::getenv("QUORVANE_SIM");
    const std::filesystem::path sim = sim_env ? sim_env : ".";
    {
        std::ofstream log(sim / "fake-sender-argv.txt", std::ios::app);
        for (int i = 0; i < argc; ++i) log << (i ? "|" : "") << argv[i];
        log << "\n";
        std::ofstream pids(sim / "fake-sender-pids.txt", std::ios::app);
        pids << qvplat::current_process_id() << "\n";
    }
    // The sender role's one-shot tools (the tray's level meter, lists) are no
    // sender: they take no lock and write no status file. The device and
    // program lists are the product's own, so pages see the simulated machine.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--list-personal-devices" || std::string(argv[i]) == "--list-apps")
            return qv::run(argc, argv);
    for (int i = 1; i < argc; ++i)
        for (const char* tool : {"--local-levels", "--list-audio", "--list-apps", "--list-personal-devices"})
            if (std::string(argv[i]) == tool) return 0;
    const auto script = read_script(sim);
    const long long exit_after = number(script, "exit_after_ms", -1);
    const int exit_code = static_cast<int>(number(script, "exit_code", 0));
    const bool crash = number(script, "crash", 0) == 1;
    const bool ignore_stop = number(script, "ignore_stop", 0) == 1;
    const int sending = static_cast<int>(number(script, "sending", 1));
    const bool no_event = number(script, "no_event", 0) == 1;
    const bool no_lock = number(script, "no_lock", 0) == 1;
    const long long event_after = number(script, "event_after_ms", 0);
    const bool no_request_file = number(script, "no_request_file", 0) == 1;
    const std::string inst = arg_after(argc, argv, "--status-inst");
    const std::string stop_gen = arg_after(argc, argv, "--stop-gen");
    const auto head_it = script.find("status_head");
    const std::string head = head_it == script.end() || head_it->second.empty() ? "" : head_it->second + ",";

    const std::filesystem::path folder = qv::data_folder();
    qvplat::KernelHandle event;
    auto make_event = [&] { (void)qvplat::create_event(qv::sender_stop_event_name, true, false, event); };
    if (!no_event && event_after <= 0) make_event();
    qvplat::File lock;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::open_always;
    const bool have_lock = !no_lock && qvplat::open_file(folder / "sender.lock", o, lock) == qvplat::Err::ok;
    std::printf("fake sender %s started\n", inst.c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    long long seq = 0;
    auto last_write = start - std::chrono::seconds(1);
    bool stop_requested = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        if (ms >= 120000) return 99;  // never outlive a test run
        if (exit_after >= 0 && ms >= exit_after) {
            if (crash) ::raise(SIGSEGV);
            return exit_code;
        }
        if (!no_event && !event.valid() && ms >= event_after) make_event();
        if (!ignore_stop) {
            bool stop = event.valid() && event.wait(std::chrono::milliseconds(0)) == qvplat::WaitResult::signalled;
            if (!no_request_file && !inst.empty() && small_file(folder / "sender-stop-request.txt") == inst)
                stop = true;
            const std::string gen = small_file(folder / "sender-stop-gen.txt");
            if (!stop_gen.empty() && gen != stop_gen && !(gen.empty() && stop_gen == "0")) stop = true;
            if (stop) stop_requested = true;
        }
        if (now - last_write >= std::chrono::milliseconds(500) || stop_requested) {
            last_write = now;
            const std::string status =
                "{" + head + "\"inst\":\"" + inst + "\",\"seq\":" + std::to_string(++seq) +
                ",\"updated_utc_ms\":" + std::to_string(qv::filetime_ms()) +
                ",\"updated_ms\":" + std::to_string(qvplat::tick_count_ms()) + ",\"lk\":" +
                (have_lock ? "1" : "0") + ",\"sess\":" + std::to_string(qvplat::current_session_id()) +
                ",\"sending\":" + std::to_string(stop_requested ? 0 : sending) +
                ",\"stop_requested\":" + (stop_requested ? "1" : "0") + "}\n";
            (void)qv::atomic_write(folder / "sender-status.json", status);
        }
        if (stop_requested) {
            std::printf("fake sender %s stopping\n", inst.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Stands in for the tray menu's Quit: the file "$QUORVANE_SIM/quit-<pid>"
// asks this tray to end in order.
void watch_for_quit() {
    const char* sim_env = std::getenv("QUORVANE_SIM");
    if (!sim_env) return;
    const std::filesystem::path file =
        std::filesystem::path(sim_env) / ("quit-" + std::to_string(qvplat::current_process_id()));
    qvplat::start_detached_thread("harness-quit", [file] {
        while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qv::request_tray_quit();
    });
}

}  // namespace

int main(int argc, char** argv) {
    qv::set_process_arguments(argc, argv);
    if (qv::pick_role(argc, argv) == qv::Role::sender) return fake_sender(argc, argv);
    // The preview role is the real one.
    if (qv::pick_role(argc, argv) == qv::Role::preview) {
        qvplat::ignore_broken_pipes();
        return qv::preview_main(argc, argv);
    }
    // The tray takes the session-end signals on a thread of its own; keep
    // them away from the harness's thread too.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watch_for_quit();
    qv::fill_feature_slots();
    return qv::tray_main();
}

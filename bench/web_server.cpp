// GET /api/state on loopback: the real tray (quorvane --no-tray, its own
// data folder and simulated machine) against nginx serving the same body
// from a file, each as a child process, from the same client in this
// process: 8 concurrent clients, one request per connection as the page
// makes them. Runs of the two alternate. For each it prints requests per
// second, the server process's CPU per request (from /proc/<pid>/stat over
// the run) and the p99 latency, and the ratios tray/nginx; for the tray also
// its CPU less the simulated system's work (machine files, kernel objects,
// registry: what a real PC answers from memory), as its stand-ins count it.
// Goals: CPU per request at most 3x nginx's; at least 5000 requests per
// second.
//
// Run with the build's bin folder as given by QV_BIN_DIR (or the tray named
// by QV_BENCH_TRAY); QV_BENCH_TRAY_B names a second tray run beside it round
// by round (its own data folder, the same machine and nginx), which adds its
// figures and the ratio B/A; nginx is looked up
// in /usr/sbin, /usr/bin and PATH, and the benchmark says so and stops when
// there is none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/sim/control.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int clients = 8;
constexpr int rounds = 4;
constexpr double round_seconds = 1.5;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// User plus system CPU seconds of a process, from /proc/<pid>/stat (threads
// that have ended included).
double process_cpu(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One exchange on a new connection; the whole reply (empty on failure).
std::string one_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    // Reset instead of a normal close: no TIME_WAIT piles up on our side.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return reply;
}

std::string body_of(const std::string& reply) {
    const std::size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// One request on a new connection; its latency in microseconds, or -1 when
// the answer's status line did not start with `expect`.
long long one_request(std::uint16_t port, const std::string& request, std::string_view expect) {
    const auto t0 = clock_type::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long result = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[16384];
        std::size_t total = 0;
        bool ok = false;
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            if (total == 0) ok = static_cast<std::size_t>(n) >= expect.size() && std::string_view(buf, expect.size()) == expect;
            total += static_cast<std::size_t>(n);
        }
        if (ok) result = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    }
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return result;
}

struct Figures {
    long requests = 0;
    long failures = 0;
    double seconds = 0;
    double cpu = 0;  // the server process's CPU seconds over the run
    double standin = 0;  // of which the simulated system's (the tray's stand-ins count it)
    std::vector<long long> latencies;

    double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    double cpu_us_per_request() const { return requests > 0 ? cpu * 1e6 / static_cast<double>(requests) : 0; }
    double own_us_per_request() const {
        return requests > 0 ? (cpu - standin) * 1e6 / static_cast<double>(requests) : 0;
    }
    double p99_ms() {
        if (latencies.empty()) return 0;
        std::sort(latencies.begin(), latencies.end());
        return static_cast<double>(latencies[(latencies.size() * 99) / 100]) / 1000.0;
    }
    void add(const Figures& o) {
        requests += o.requests;
        failures += o.failures;
        seconds += o.seconds;
        cpu += o.cpu;
        standin += o.standin;
        latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    }
};

// The simulated system's CPU seconds so far in the file a tray was given in
// QV_STANDIN_CPU_LIVE (0 for none).
double standin_system_seconds(const fs::path& live) {
    if (live.empty()) return 0;
    long long ns[3] = {};
    std::ifstream in(live, std::ios::binary);
    in.read(reinterpret_cast<char*>(ns), sizeof ns);
    return static_cast<double>(ns[1]) / 1e9;
}

Figures load(pid_t server, std::uint16_t port, const std::string& request, double seconds,
             std::string_view expect = "HTTP/1.1 200", const fs::path& live = {}) {
    std::vector<std::vector<long long>> lat(clients);
    std::vector<long> failed(clients, 0);
    const double standin0 = standin_system_seconds(live);
    const double cpu0 = process_cpu(server);
    const auto t0 = clock_type::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            while (clock_type::now() < end) {
                const long long us = one_request(port, request, expect);
                if (us < 0)
                    ++failed[i];
                else
                    lat[i].push_back(us);
            }
        });
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    f.cpu = process_cpu(server) - cpu0;
    f.standin = standin_system_seconds(live) - standin0;
    for (int i = 0; i < clients; ++i) {
        f.latencies.insert(f.latencies.end(), lat[i].begin(), lat[i].end());
        f.failures += failed[i];
    }
    f.requests = static_cast<long>(f.latencies.size());
    return f;
}

bool wait_for(const std::function<bool()>& pred, int ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string find_nginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream in(path);
        std::string dir;
        while (std::getline(in, dir, ':'))
            if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
    }
    return {};
}

// A free loopback port: bound, read and released (nginx binds it next).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// A Sender status file as a running Sender writes it (about 2 KB).
std::string status_file() {
    std::string s = "{\"sending\":1,\"state\":\"live\",\"inst\":\"bench-1\",\"seq\":7,\"sess\":1,\"tracks\":[";
    for (int i = 0; i < 24; ++i)
        s += (i ? "," : "") + std::string("{\"role\":\"game\",\"db\":-12.5,\"peak\":[-3.2,-4.1],\"on\":1}");
    s += "]}\n";
    return s;
}

// The benchmark's temporary folder, removed at the end.
struct TempRoot {
    fs::path path;
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A tray under test: the process, its port and the two requests it is asked.
struct Tray {
    qvplat::Process process;
    std::uint16_t port = 0;
    std::string state_request;
    std::string bare_request;
    fs::path standin;  // its stand-ins' CPU counts as they grow
    ~Tray() {
        if (process.valid()) process.terminate(1);
    }
};

struct Nginx {
    qvplat::Process process;
    std::uint16_t port = 0;
    std::string request;
    ~Nginx() {
        if (process.valid()) process.terminate(1);
    }
};

// Starts `exe --no-tray` with its data folder under `root` (the simulated
// machine is the caller's) and waits until its server hands out the page's
// token; an empty text when it is running, else what went wrong.
std::string start_tray(const std::string& exe, const fs::path& root, Tray& t) {
    const fs::path data = root / "local" / "Quorvane";
    fs::create_directories(data);
    put(data / "sender-status.json", status_file());
    qvplat::SpawnOptions to;
    to.argv = {exe, "--no-tray"};
    t.standin = root / "standin-cpu.bin";
    to.env_changes = {{"LOCALAPPDATA", (root / "local").string()},
                      {"HOME", root.string()},
                      {"QV_STANDIN_CPU_LIVE", t.standin.string()}};
    to.out = qvplat::Stdio::null();
    to.err = qvplat::Stdio::null();
    qvplat::Spawned ts;
    if (qvplat::spawn(to, ts) != qvplat::Err::ok) return "the tray did not start";
    t.process = std::move(ts.process);
    // The port and key files come first; the page with its token once the server runs.
    std::string port_text, key, token;
    (void)wait_for(
        [&] {
            port_text = slurp(data / "play.port");
            key = slurp(data / "play.key");
            while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
            while (!port_text.empty() && (port_text.back() == '\n' || port_text.back() == '\r')) port_text.pop_back();
            if (port_text.empty() || key.size() != 32) return false;
            t.port = static_cast<std::uint16_t>(std::atoi(port_text.c_str()));
            const std::string page = one_exchange(t.port, "GET /play.html HTTP/1.1\r\nHost: 127.0.0.1:" + port_text +
                                                              "\r\nCookie: qv_play=" + key + "\r\nConnection: close\r\n\r\n");
            constexpr std::string_view marker = "window.QV_TOKEN='";
            const std::size_t at = page.find(marker);
            if (at != std::string::npos) token = page.substr(at + marker.size(), 32);
            return token.size() == 32;
        },
        15000);
    if (token.size() != 32) return "the tray's server did not answer";
    auto request = [&](std::string_view path) {
        return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\nX-QV-Token: " + token +
               "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n";
    };
    t.state_request = request("/api/state");
    // The same server answering without a document (a page that is not
    // there: 404, answered at once as the document is): what the document adds.
    t.bare_request = request("/none.html");
    return {};
}

std::string nginx_conf(const fs::path& n, std::uint16_t port) {
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (n / "nginx.pid").string() +
           ";\nerror_log " + (n / "error.log").string() +
           " warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  keepalive_timeout 0;\n"
           "  client_body_temp_path " + (n / "body").string() + ";\n  proxy_temp_path " + (n / "proxy").string() +
           ";\n  fastcgi_temp_path " + (n / "fastcgi").string() + ";\n  uwsgi_temp_path " + (n / "uwsgi").string() +
           ";\n  scgi_temp_path " + (n / "scgi").string() + ";\n  server {\n    listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n    location = /api/state {\n      default_type \"application/json; charset=utf-8\";\n"
           "      add_header Cache-Control no-store;\n      alias " + (n / "state.json").string() + ";\n    }\n  }\n}\n";
}

// nginx in the foreground as one process serving `body`, everything in the
// folder `n`; an empty text once it serves the document, else why not.
std::string start_nginx(const std::string& exe, const fs::path& n, const std::string& body, Nginx& out) {
    put(n / "state.json", body);
    out.port = free_port();
    put(n / "nginx.conf", nginx_conf(n, out.port));
    qvplat::SpawnOptions no;
    no.argv = {exe, "-p", n.string(), "-c", (n / "nginx.conf").string()};
    no.out = qvplat::Stdio::null();
    no.err = qvplat::Stdio::null();
    qvplat::Spawned ns;
    if (qvplat::spawn(no, ns) != qvplat::Err::ok) return "nginx did not start";
    out.process = std::move(ns.process);
    out.request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(out.port) +
                  "\r\nConnection: close\r\n\r\n";
    if (!wait_for([&] { return body_of(one_exchange(out.port, out.request)) == body; }, 5000))
        return "nginx did not serve the document (see " + (n / "error.log").string() + ")";
    return {};
}

void print_summary(const char* name, Figures& tray, Figures& bare, Figures& ref, const std::vector<double>& ratios) {
    const double tray_p99 = tray.p99_ms(), ref_p99 = ref.p99_ms();
    std::printf("%s:  %.0f req/s (goal >= 5000), %.1f us CPU per request, p99 %.2f ms\n", name, tray.rps(),
                tray.cpu_us_per_request(), tray_p99);
    std::printf("%s without the document (the server alone): %.1f us CPU per request, "
                "%.2f x nginx\n",
                name, bare.cpu_us_per_request(), bare.cpu_us_per_request() / ref.cpu_us_per_request());
    const double cpu_ratio = tray.cpu_us_per_request() / ref.cpu_us_per_request();
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("ratio %s/nginx: CPU per request %.2f (rounds %.2f to %.2f; goal <= 3.00: %s), p99 latency "
                "%.2f, throughput %.2f; failed requests %ld\n",
                name, cpu_ratio, *low, *high, cpu_ratio <= 3.0 ? "met" : "not met", tray_p99 / ref_p99,
                tray.rps() / ref.rps(), tray.failures + ref.failures);
    // The simulated system (machine files, kernel objects, registry) stands
    // in for calls a real PC answers from memory; its stand-ins count their CPU.
    std::printf("%s less the simulated system's work: %.1f us CPU per request (%.1f us simulated), ratio %.2f\n",
                name, tray.own_us_per_request(), tray.cpu_us_per_request() - tray.own_us_per_request(),
                tray.own_us_per_request() / ref.cpu_us_per_request());
}

}  // namespace

int main() {
    const std::string nginx = find_nginx();
    if (nginx.empty()) {
        std::printf("web_server: skipped: nginx is not installed (Debian package nginx-light)\n");
        return 0;
    }
    const TempRoot temp{fs::temp_directory_path() / ("qv-bench-web-" + std::to_string(::getpid()))};
    const fs::path& root = temp.path;
    fs::remove_all(root);
    fs::create_directories(root / "nginx");
    qvplat::sim::TempMachine machine;
    // QV_BENCH_TRAY names another build's tray to run in its place;
    // QV_BENCH_TRAY_B one to run beside it, round by round, for A/B runs.
    const char* other = std::getenv("QV_BENCH_TRAY");
    const char* second = std::getenv("QV_BENCH_TRAY_B");
    const bool ab = second != nullptr && *second != '\0';
    Tray a, b;
    if (std::string e = start_tray(other && *other ? std::string(other) : std::string(QV_BIN_DIR) + "/quorvane",
                                   root / "a", a);
        !e.empty()) {
        std::printf("web_server: %s\n", e.c_str());
        return 1;
    }
    if (ab) {
        if (std::string e = start_tray(second, root / "b", b); !e.empty()) {
            std::printf("web_server: B: %s\n", e.c_str());
            return 1;
        }
    }
    const std::string body = body_of(one_exchange(a.port, a.state_request));
    if (body.size() < 2 || body.front() != '{') {
        std::printf("web_server: no state document\n");
        return 1;
    }
    if (ab && body_of(one_exchange(b.port, b.state_request)).size() != body.size())
        std::printf("web_server: B's document differs in size from A's\n");
    Nginx ngx;
    if (std::string e = start_nginx(nginx, root / "nginx", body, ngx); !e.empty()) {
        std::printf("web_server: skipped: %s\n", e.c_str());
        return 0;
    }
    const std::uint16_t nginx_port = ngx.port;
    const std::string& nginx_request = ngx.request;

    std::printf("GET /api/state, %zu-byte document, %d clients, one request per connection\n", body.size(), clients);
    const pid_t ngx_pid = ngx.process.pid();
    (void)load(a.process.pid(), a.port, a.state_request, 0.3);  // warm-up
    if (ab) (void)load(b.process.pid(), b.port, b.state_request, 0.3);
    (void)load(ngx_pid, nginx_port, nginx_request, 0.3);
    Figures ta, tb, ref, bare_a, bare_b;
    std::vector<double> ratios_a, ratios_b, ratios_ba;
    for (int i = 0; i < rounds; ++i) {
        // B goes first every other round, so neither profits from its place.
        Figures y, w;
        auto run_b = [&] {
            y = load(b.process.pid(), b.port, b.state_request, round_seconds, "HTTP/1.1 200", b.standin);
            w = load(b.process.pid(), b.port, b.bare_request, round_seconds / 2, "HTTP/1.1 404");
        };
        if (ab && i % 2 == 1) run_b();
        Figures x = load(a.process.pid(), a.port, a.state_request, round_seconds, "HTTP/1.1 200", a.standin);
        Figures r = load(ngx_pid, nginx_port, nginx_request, round_seconds);
        Figures z = load(a.process.pid(), a.port, a.bare_request, round_seconds / 2, "HTTP/1.1 404");
        std::printf("round %d: tray %.0f req/s, %.1f us CPU/req (%.1f simulated), p99 %.2f ms | nginx %.0f req/s, "
                    "%.1f us CPU/req, p99 %.2f ms | tray without document %.1f us CPU/req\n",
                    i + 1, x.rps(), x.cpu_us_per_request(), x.cpu_us_per_request() - x.own_us_per_request(),
                    x.p99_ms(), r.rps(), r.cpu_us_per_request(), r.p99_ms(), z.cpu_us_per_request());
        ratios_a.push_back(x.cpu_us_per_request() / r.cpu_us_per_request());
        if (ab) {
            if (i % 2 == 0) run_b();
            std::printf("         B %.0f req/s, %.1f us CPU/req | B without document %.1f us CPU/req | B/A %.3f\n",
                        y.rps(), y.cpu_us_per_request(), w.cpu_us_per_request(),
                        y.cpu_us_per_request() / x.cpu_us_per_request());
            ratios_b.push_back(y.cpu_us_per_request() / r.cpu_us_per_request());
            ratios_ba.push_back(y.cpu_us_per_request() / x.cpu_us_per_request());
            tb.add(y);
            bare_b.add(w);
        }
        ta.add(x);
        ref.add(r);
        bare_a.add(z);
    }
    std::printf("nginx: %.0f req/s, %.1f us CPU per request, p99 %.2f ms\n", ref.rps(), ref.cpu_us_per_request(),
                ref.p99_ms());
    print_summary("tray", ta, bare_a, ref, ratios_a);
    if (ab) {
        print_summary("B", tb, bare_b, ref, ratios_b);
        const auto [low, high] = std::minmax_element(ratios_ba.begin(), ratios_ba.end());
        std::printf("B/A CPU per request: %.3f (rounds %.3f to %.3f)\n",
                    tb.cpu_us_per_request() / ta.cpu_us_per_request(), *low, *high);
    }
    return 0;
}

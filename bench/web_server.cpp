// GET /api/state on loopback with 8 concurrent clients, one request per
// connection as the page makes them: requests per second and the p99
// latency of the local server, against a reference server on the same
// socket layer and the same thread-per-connection shape that answers a
// fixed body without parsing, guards or a state document. Runs of the two
// are interleaved in one process; the ratio shows the server's own overhead.
// Goal: at least 5000 requests per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/listen_socket.h"
#include "platform/thread_start.h"
#include "web/local_server.h"
#include "web/resources.h"
#include "web/ui_api.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int clients = 8;
constexpr const char* token = "0123456789abcdef0123456789abcdef";

// The minimal reference: read to the blank line, answer a fixed body, close.
class ReferenceServer {
public:
    explicit ReferenceServer(std::string body) : response_(qvweb::http_response(200, "application/json; charset=utf-8", body, {})) {
        listener_ = qvplat::listen_loopback(0, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~ReferenceServer() {
        stop_ = true;
        thread_.join();
        while (open_->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    void run() {
        while (!stop_) {
            if (!listener_.wait_readable(50)) continue;
            qvplat::ConnSocket c = listener_.accept();
            if (!c.valid()) continue;
            auto slot = std::make_shared<qvplat::ConnSocket>(std::move(c));
            auto open = open_;
            open->fetch_add(1);
            const std::string* response = &response_;
            qvplat::start_detached_thread("bench-ref", [slot, open, response] {
                std::string buf;
                char chunk[8192];
                while (buf.find("\r\n\r\n") == std::string::npos) {
                    const long n = slot->recv_some(chunk, sizeof chunk);
                    if (n <= 0) break;
                    buf.append(chunk, static_cast<std::size_t>(n));
                }
                slot->send_all(response->data(), response->size());
                slot->close_graceful();
                open->fetch_sub(1);
            });
        }
    }

    std::string response_;
    qvplat::ListenSocket listener_;
    std::atomic<bool> stop_{false};
    std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
    std::thread thread_;
};

// One request on a new connection; its latency in microseconds, or -1.
long long one_request(std::uint16_t port, const std::string& request) {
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
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<std::size_t>(n);
        if (total > 12 && std::string_view(buf, 12) == "HTTP/1.1 200")
            result = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
        else if (total > 0)
            result = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    }
    // Reset instead of a normal close: no TIME_WAIT piles up on our side.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return result;
}

struct Figures {
    double rps = 0;
    double p99_ms = 0;
    long failures = 0;
};

Figures load(std::uint16_t port, const std::string& request, double seconds) {
    std::vector<std::vector<long long>> lat(clients);
    std::vector<long> failed(clients, 0);
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto t0 = clock_type::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            while (clock_type::now() < end) {
                const long long us = one_request(port, request);
                if (us < 0)
                    ++failed[i];
                else
                    lat[i].push_back(us);
            }
        });
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::vector<long long> all;
    Figures f;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        f.failures += failed[i];
    }
    std::sort(all.begin(), all.end());
    f.rps = static_cast<double>(all.size()) / took;
    if (!all.empty()) f.p99_ms = static_cast<double>(all[(all.size() * 99) / 100]) / 1000.0;
    return f;
}

void fill_state_slots() {
    qvweb::StateSlots& s = qvweb::api_slots().state;
    std::string status = "{\"sending\":1,\"state\":\"live\",\"tracks\":[";
    for (int i = 0; i < 40; ++i) status += (i ? "," : "") + std::string("{\"role\":\"game\",\"db\":-12.5,\"peak\":[-3.2,-4.1]}");
    status += "],\"_lease\":123456}";
    s.tray_control = [status] {
        qvweb::TrayControl t;
        t.liveness = 0;
        t.status_text = status;
        t.status_fresh = true;
        t.spawn = 3;
        t.tray_run = "3f9a1c0d5e7b2a64";
        t.stop_acks = {{"p1", 3, 2, 1}, {"p2", 4, 2, 2}};
        t.prefs_json = "{\"mode\":\"window\",\"game\":\"game.exe\",\"mic\":1}";
        t.inputs_json = t.prefs_json;
        return t;
    };
    s.current_pairing = [](qvlink::Pairing& p, bool& cloud) {
        p.paired = true;
        p.name = "LivePC";
        p.label = "192.168.1.20";
        p.host = "192.168.1.20";
        cloud = false;
        return true;
    };
    s.mic_mix = [] { return std::string("{\"on\":0,\"vol\":80}"); };
    s.exclude = [](const qvweb::StateContext&) { return std::string("{\"state\":\"off\",\"music_check\":{}}"); };
}

}  // namespace

int main() {
    fill_state_slots();
    auto server = qvweb::LocalServer::create();
    server->api_token = token;
    server->api_handler = [](const qvweb::ApiRequest& r) { return qvweb::ui_api(r); };
    server->page_provider = [](const std::string& path, std::string& out) { return qvweb::embedded_page(path, out); };
    if (!server->listen()) return 1;
    std::thread run([server] { server->run(); });

    const std::string ours_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) +
                                     "\r\nX-QV-Token: " + token + "\r\nSec-Fetch-Site: same-origin\r\n\r\n";
    int32_t status = 200;
    const std::string body = qvweb::ui_api("GET", "/api/state", "", status);
    ReferenceServer reference(body);
    const std::string ref_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(reference.port()) +
                                    "\r\nX-QV-Token: " + token + "\r\nSec-Fetch-Site: same-origin\r\n\r\n";

    std::printf("GET /api/state, %zu-byte document, %d clients, one request per connection\n", body.size(), clients);
    (void)load(server->port, ours_request, 0.2);  // warm-up
    (void)load(reference.port(), ref_request, 0.2);
    constexpr int rounds = 3;
    double ours_rps = 0, ref_rps = 0, ours_p99 = 0, ref_p99 = 0;
    long failures = 0;
    for (int i = 0; i < rounds; ++i) {
        const Figures a = load(server->port, ours_request, 1.0);
        const Figures b = load(reference.port(), ref_request, 1.0);
        std::printf("round %d: ours %.0f req/s p99 %.2f ms | reference %.0f req/s p99 %.2f ms\n", i + 1, a.rps,
                    a.p99_ms, b.rps, b.p99_ms);
        ours_rps += a.rps / rounds;
        ref_rps += b.rps / rounds;
        ours_p99 = std::max(ours_p99, a.p99_ms);
        ref_p99 = std::max(ref_p99, b.p99_ms);
        failures += a.failures + b.failures;
    }
    std::printf("ours: %.0f req/s (goal >= 5000), p99 %.2f ms\n", ours_rps, ours_p99);
    std::printf("reference: %.0f req/s, p99 %.2f ms\n", ref_rps, ref_p99);
    std::printf("ratio ours/reference: throughput %.2f, p99 latency %.2f; failed requests %ld\n", ours_rps / ref_rps,
                ours_p99 / ref_p99, failures);

    server->request_stop();
    run.join();
    return 0;
}

#include "sender/start/route_probe.h"

#include <chrono>
#include <thread>

#include "link/conn.h"
#include "platform/system/clock.h"

namespace qvsend {

ProbeTry connect_probe(const std::string& host, int port) {
    return [host, port]() -> std::optional<double> {
        qvlink::Conn c;  // a fresh record each try
        const std::int64_t t0 = qvplat::perf_counter();
        const bool ok = c.connect(host, port, 1000);
        const std::int64_t t1 = qvplat::perf_counter();
        qvlink::close_socket(c.sock);
        if (!ok) return std::nullopt;
        return static_cast<double>(t1 - t0) * 1000.0 / static_cast<double>(qvplat::perf_frequency());
    };
}

void sleep_for_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace qvsend

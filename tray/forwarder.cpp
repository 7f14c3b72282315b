/*
 * Hands a Start to a tray that is already running, over plain HTTP on the loopback address.
 * forward_start_sending reads the port and key from the data folder, fetches the page with the key
 * as a cookie, takes the API token from that page and posts the Start with it. The order is fixed,
 * as each step needs what the one before it found. Both requests use a connection of their own,
 * and a failure before the Start is answered gives no_tray.
 */
#include "tray/forwarder.h"

#include <charconv>

#include "common/files/data_folder.h"
#include "platform/files/files.h"
#include "platform/net/sockets.h"
#include "tray/resume/resume.h"
#include "tray/tray_print.h"

namespace qv {

std::string read_small_text(const std::string& path) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok) return {};
    std::string text(127, '\0');
    std::size_t got = 0;
    if (f.read(text.data(), text.size(), got) != qvplat::Err::ok) return {};
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool local_api_exchange(std::string_view port, std::string_view request, std::string& reply, int recv_timeout_ms) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end test refuses "80x". The
    // range test keeps the 16-bit cast below from wrapping, which would turn 65537 into port 1.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
    qvplat::Socket s = qvplat::tcp_socket();
    // Non-blocking mode serves the connect alone, so that its wait can be capped at 2000 ms.
    // Blocking mode is restored before the send, and the receive timeout then limits each read.
    if (!s.valid() || !qvplat::set_nonblocking(s, true)) return false;
    const qvplat::SockErr started = qvplat::connect_start(s, 0x7F000001u, static_cast<std::uint16_t>(value));
    if (started != qvplat::SockErr::ok) {
        if (started != qvplat::SockErr::would_block) return false;
        const qvplat::ConnectWait w = qvplat::wait_connect(s, 2000);
        if (!w.writable || w.failed) return false;
    }
    if (!qvplat::set_nonblocking(s, false)) return false;
    // The request must go out in one send; a partial one counts as a failure and isn't continued.
    const long sent = qvplat::send_some(s, request.data(), request.size());
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) return false;
    qvplat::set_recv_timeout(s, recv_timeout_ms);
    reply.clear();
    char buffer[8192];
    while (reply.size() < 1048576) {
        const long got = qvplat::recv_some(s, buffer, sizeof buffer);
        // A closed connection, an error and a timeout all end the loop here, and what has arrived
        // is kept. The requests ask for "Connection: close", so the end of a reply shows as the
        // connection closing.
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::string page_token(std::string_view page) {
    constexpr std::string_view marker = "window.QV_TOKEN='";
    const std::size_t at = page.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + marker.size();
    const std::size_t close = page.find('\'', from);
    // The search for the quote began at from, so close can't lie before it and the subtraction
    // can't wrap.
    if (close == std::string_view::npos || close - from != 32) return {};
    return std::string(page.substr(from, 32));
}

Forwarded forward_start_sending() {
    const std::filesystem::path folder = data_folder();
    const std::string port = read_small_text((folder / "play.port").string());
    const std::string key = read_small_text((folder / "play.key").string());
    // The port is pasted into the Host line, so it must be digits only; an unreadable file gives
    // "" and ends here too.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || key.size() != 32)
        return Forwarded::no_tray;
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    std::string page;
    if (!local_api_exchange(port,
                            "GET /play.html HTTP/1.1\r\n" + host + "Cookie: qv_play=" + key +
                                "\r\nConnection: close\r\n\r\n",
                            page) ||
        page.size() < 17)
        return Forwarded::no_tray;
    const std::string token = page_token(page);
    if (token.empty()) return Forwarded::no_tray;
    const std::string body = tray_start_body(false);
    std::string answer;
    if (!local_api_exchange(port,
                            "POST /api/start HTTP/1.1\r\n" + host + "X-QV-Token: " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                            answer))
        return Forwarded::no_tray;
    const std::size_t eol = answer.find("\r\n");
    // Without a line end, eol is npos and substr prints the whole answer.
    tray_print("start-sending: " + answer.substr(0, eol) + "\n");
    // Twelve characters reach through the status code. This comes before the line-end test, so a
    // 200 counts as started even when the rest of its line was cut off.
    if (answer.size() >= 12 && answer.compare(0, 12, "HTTP/1.1 200") == 0) return Forwarded::started;
    // A whole status line is the running tray's answer. An empty or cut-short
    // one (it took longer than the receive wait) tells nothing: that tray may
    // still start, so it counts as no answer.
    if (eol != std::string::npos && answer.compare(0, 5, "HTTP/") == 0) return Forwarded::refused;
    return Forwarded::no_tray;
}

}  // namespace qv

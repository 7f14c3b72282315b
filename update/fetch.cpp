/*
 * Splits an address into its parts, refuses any scheme but https, and hands the rest to the
 * transport with two callbacks: one judges the status, the other feeds each body piece to the
 * sinks. The callbacks record the cause of a refusal in `why`, which is read first once the call
 * returns, so a specific message wins over the general ones for a lost or broken transfer. The
 * sinks belong to the caller and are filled as pieces arrive, so their contents count only after a
 * true result.
 */
#include "update/fetch.h"

#include <cctype>

#include "platform/net/https.h"
#include "platform/system/registry.h"

namespace qvupdate {
namespace {

struct Address {
    std::string scheme;
    std::string host;
    std::uint16_t port = 443;
    std::string path;
};

// scheme "://" host [":" port] [path]; false when it does not split.
bool split_url(std::string_view url, Address& out) {
    // Appends to `out.scheme` and may leave `out` half filled on failure, so the caller passes a
    // fresh Address and drops it on false.
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : url.substr(0, colon)) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
        out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view rest = url.substr(colon + 3);
    const std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // An address with a query but no path still needs a leading slash: "?a=1" becomes "/?a=1".
    if (out.path[0] != '/') out.path.insert(out.path.begin(), '/');
    if (authority.find('@') != std::string_view::npos) return false;
    const std::size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
        const std::string_view digits = authority.substr(pc + 1);
        // Five digits at most keep the sum at or below 99999, so it cannot overflow before the
        // range test; "65536" gets this far and fails there.
        if (digits.empty() || digits.size() > 5) return false;
        unsigned port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return false;
        out.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, pc);
    }
    // Tested after the port is cut off, so an authority of just ":443" fails here as an empty
    // host.
    if (authority.empty() || authority.size() > 256 || out.path.size() > 2048) return false;
    out.host = std::string(authority);
    return true;
}

}  // namespace

std::string update_request_headers() {
    std::string build;
    if (qvplat::reg_read_string(qvplat::RegRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                "CurrentBuildNumber", build) != qvplat::Err::ok)
        build.clear();
    if (build.size() > 127) build.resize(127);
    return "X-QV-OS-Build: " + build + "\r\nCache-Control: no-cache\r\n";
}

bool fetch_https(std::string_view url, const FetchSinks& sinks, std::uint64_t limit, std::string& error,
                 int timeout_ms) {
    error.clear();
    Address a;
    if (!split_url(url, a)) {
        error = "bad address";
        return false;
    }
    if (a.scheme != "https") {
        error = "not https";
        return false;
    }
    qvplat::HttpsCall call;
    call.host = a.host;
    call.port = a.port;
    call.path = a.path;
    call.user_agent = std::string("QuorvaneUpdate/") + kRunningVersion;
    // The same limit is set for connecting and for stalling; no limit is set here for the whole
    // transfer.
    call.connect_ms = timeout_ms;
    call.stall_ms = timeout_ms;
    // The header block as one text, split into lines for the transport.
    const std::string block = update_request_headers();
    // The block ends each header with CRLF, so the search finds an end for each line and the loop
    // stops exactly at the block's size.
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find("\r\n", at);
        std::string line = block.substr(at, end - at);
        // The transport drops a header whose value is empty unless it is
        // written "Name;".
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0) line.replace(line.size() - 2, 2, ";");
        call.headers.push_back(line);
        at = end + 2;
    }

    std::uint64_t total = 0;
    std::string why;
    const qvplat::HttpsAnswer answer = qvplat::https_call(
        call,
        [&](long status) {
            if (status == 200) return true;
            why = "the site answered " + std::to_string(status);
            return false;
        },
        [&](std::string_view piece) {
            total += piece.size();
            // Counted before any sink is touched: with a limit of 100 and pieces of 60 and 50, the
            // total becomes 110 and the sinks keep just the first 60 bytes.
            if (total > limit) {
                why = "bigger than announced";
                return false;
            }
            if (sinks.body) sinks.body->append(piece);
            if (sinks.hash) sinks.hash->update(piece);
            if (sinks.file && sinks.file->valid()) {
                std::size_t written = 0;
                // A short write is a failure as well; otherwise the hash, already updated with the
                // whole piece, would describe bytes the file lacks.
                if (sinks.file->write(piece, written) != qvplat::Err::ok || written != piece.size()) {
                    why = "couldn't save the download";
                    return false;
                }
            }
            if (sinks.progress) sinks.progress->exchange(static_cast<std::int64_t>(total));
            return true;
        });
    if (!why.empty()) {
        error = why;
        return false;
    }
    if (!answer.answered) {
        error = "no connection";
        return false;
    }
    if (answer.status != 200) {
        error = "the site answered " + std::to_string(answer.status);
        return false;
    }
    // A 200 status alone is not enough, since the body can still break off after it.
    if (answer.stopped || !answer.complete) {
        error = "the download stopped";
        return false;
    }
    return true;
}

}  // namespace qvupdate

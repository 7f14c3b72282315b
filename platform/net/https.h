#pragma once
// HTTPS calls to the maker's hosted services, on libcurl: one blocking
// request per call on the calling thread, certificate and host-name checks
// always on, no redirects followed, no cookies, https only.
//
// Under the simulated machine the trusted roots and the host map come from
// the machine (network.https_ca_file, network.https_hosts): a URL keeps its
// production shape while host:443 is reached at 127.0.0.1:<port>, and no
// proxy is used. Elsewhere the system's roots and the environment's proxy
// settings apply.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvplat {

struct HttpsCall {
    std::string method = "GET";
    std::string host;
    std::uint16_t port = 443;
    std::string path = "/";              // path, query and fragment as they stand
    std::vector<std::string> headers;    // "Name: value", without line ends
    std::string body;
    std::string user_agent;
    // Name resolution plus connecting, and the longest a send or a receive may
    // go without progress.
    int connect_ms = 30000;
    int stall_ms = 60000;
};

struct HttpsAnswer {
    bool answered = false;   // a status line arrived
    long status = 0;         // 0 when none arrived
    bool stopped = false;    // a callback asked to stop
    bool complete = false;   // the whole answer arrived (as announced) and the transfer ended cleanly
    std::string detail;      // why no answer arrived (for logs; never shown as is)
};

// on_status is called once with the status before any body byte; returning
// false stops the transfer. on_body receives the body in pieces; returning
// false stops it. Either may be empty.
HttpsAnswer https_call(const HttpsCall& call, const std::function<bool(long status)>& on_status,
                       const std::function<bool(std::string_view piece)>& on_body);

}  // namespace qvplat

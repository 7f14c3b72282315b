#pragma once
// The small client the report and feedback uploads share: the service's base
// address, the parsing and allow rule for service addresses, one blocking
// HTTPS request with a bounded answer, and the reader for string members of
// the service's JSON replies.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvdiag {

struct ServiceUrl {
    bool ok = false;     // parsed, scheme http or https, host not empty
    bool https = false;
    std::string host;
    std::string path;    // path, query and fragment as they stand
    std::uint16_t port = 0;
};

struct HttpsReply {
    std::uint32_t status = 0;  // 0 when no answer arrived
    std::string body;          // at most https_reply_max bytes
    std::string error;         // "no connection", "answer too long" or ""
};

// The outcome of an upload, in the words and status the local API answers with.
struct UploadResult {
    bool ok = false;
    int status = 0;
    std::string id;
    std::string message;
};

inline constexpr std::size_t https_reply_max = 16384;

// https://<service host>/functions/v1/quorvane-beta, no trailing "/". With no
// service host configured it has no host and is never allowed.
std::string service_base_url();

// Our own reading of an absolute address: scheme "://" [user@] host [":" port]
// then the rest. Only http and https parse; the host is at most 255
// characters and the rest at most 4095.
ServiceUrl parse_service_url(std::string_view address);
// Only https addresses with a host are used.
bool service_url_allowed(const ServiceUrl& url);

// One request; never throws, never retries. Headers are "Name: value" lines
// joined by CR LF. Failure before an answer, or an answer that ends before
// its end (cut off, stalled): status 0, no body, "no connection".
HttpsReply https_request(std::string_view method, const ServiceUrl& url, std::string_view headers,
                         std::string_view body);

// The string value of the first "name" in the body (spaces allowed around the
// colon); only \/ \" \\ escapes; "" when absent, not a string, unterminated,
// holding another escape, or 4096 characters or longer.
std::string reply_field_str(std::string_view body, std::string_view name);

UploadResult upload_failure(int status, std::string_view message);

// Test hook: the longest a request may wait to connect and without progress
// (0 restores 30 s and 60 s).
void set_service_time_limits_for_tests(int connect_ms, int stall_ms);

}  // namespace qvdiag

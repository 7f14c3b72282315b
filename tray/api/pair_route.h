#pragma once
// POST /api/pair: pairing this PC with a Streaming PC by the six-digit code
// it shows, from the web application.
#include <mutex>
#include <string>
#include <string_view>

#include "link/pair_file.h"
#include "tray/routes.h"

namespace qv {

inline constexpr int pair_box_flags = 0x134;  // Yes/No, No the default, warning icon

// The host and port typed ("host" or "host:port", port 47821 by default) and
// the code's digits (every other character dropped). False when the host is
// empty, the code has not exactly 6 digits, or the port is outside 1-65535.
bool parse_pair_request(std::string_view body, std::string& host, int& port, std::string& code);

// Whether `host` names the Streaming PC the pairing file already holds: true
// without a file; false when the file holds no pairing; else the same host,
// or the saved name (when there is one) in any ASCII case.
bool same_streaming_pc(const qvlink::PairFile& file, std::string_view host);

// The question asked before an existing pairing is replaced.
std::string pair_replace_text(const qvlink::PairFile& file, std::string_view host);

// At most one pairing from the web application at a time.
std::mutex& pair_route_lock();

RouteReply route_pair(std::string_view body);

}  // namespace qv

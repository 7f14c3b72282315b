#pragma once
// The updater's one network operation: a single HTTPS GET that refuses
// anything but https, never follows a redirect, sends no cookies, stops at a
// byte limit, and streams the body into any of three sinks at once (text in
// memory, an open file, a running SHA-256) while publishing the byte count.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes/sha256.h"
#include "platform/files/files.h"

namespace qvupdate {

inline constexpr const char* kRunningVersion = "1.1.0";

struct FetchSinks {
    std::string* body = nullptr;
    qvplat::File* file = nullptr;                  // none when null or not open
    qv::Sha256* hash = nullptr;
    std::atomic<std::int64_t>* progress = nullptr;  // bytes so far, stored after each piece
};

// True when the server answered 200 and the whole body, at most `limit`
// bytes, reached every sink; otherwise false with `error` set to the text
// the user sees. A partial body may have reached the sinks on failure.
bool fetch_https(std::string_view url, const FetchSinks& sinks, std::uint64_t limit, std::string& error,
                 int timeout_ms);

// The headers every request carries: the OS build number (empty when it
// cannot be read) and no-cache.
std::string update_request_headers();

}  // namespace qvupdate

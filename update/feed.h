#pragma once
// The signed update feed: a small JSON envelope whose Base64 payload is signed
// with Ed25519 by one of the maker's pinned keys. read_signed_feed checks the
// envelope, the signature and every payload member, and picks this PC's
// package. Nothing of the payload is looked at before its signature checks.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace qvupdate {

inline constexpr std::size_t kFeedMaxBytes = 131072;
inline constexpr std::uint64_t kInstallerMaxBytes = 536870912;

struct FeedRecord {
    bool ok = false;
    std::string error;    // the first failed test's text; "" when ok
    std::string version;
    std::string url;      // this PC's package
    std::string sha256;
    std::string notes;
    std::string digest;   // SHA-256 of the payload bytes, lower-case hex
    std::int64_t seq = 0;
    std::uint64_t size = 0;
    std::int64_t build_unix = 0;
    std::int64_t expires_unix = 0;
};

// kind 0 takes the Gaming PC's ("play") package. now is Unix seconds; 0 lets
// any positive expiry pass (a saved envelope read at start-up).
FeedRecord read_signed_feed(std::string_view document, int kind, std::int64_t now);

// The payload steps of read_signed_feed, for bytes whose signature has
// already been checked. Raises on malformed JSON (read_signed_feed catches).
FeedRecord read_feed_payload(FeedRecord record, const std::string& payload, int kind, std::int64_t now);

// The pinned keys as (id, 64 hex digits). Empty when two entries share an id
// or none is configured: updates are then not configured.
std::vector<std::pair<std::int32_t, std::string>> trusted_feed_keys();

// The value is an object whose member names are all allowed and which has
// every required name. An object with members and no allowed names fails.
bool json_keys_allowed(const qv::JsonValue& value, const std::vector<std::string_view>& allowed,
                       const std::vector<std::string_view>& required);
// A plain number to_uint reads, at most 2^53, no leading zero unless it is "0".
bool json_safe_uint(const qv::JsonValue& value, std::uint64_t& out);
// Three non-negative decimal numbers joined by dots, at most 14 characters.
bool is_plain_version(std::string_view text);

// The download folder every package URL must be in: https://<update host>/quorvane/download/
std::string download_prefix();

}  // namespace qvupdate

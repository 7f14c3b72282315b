#pragma once
// The streaming platforms that Go Live streams to, as this PC checks, writes
// and seals them for the Streaming PC. Stream keys only pass through: lists
// and buffers that held them are zeroed as soon as they are done with.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvremote {

inline constexpr int dest_max_entries = 6;
inline constexpr std::size_t dest_max_text = 8192;

struct DestEntry {
    std::string name;      // 1..48 bytes, every byte 0x20 or above
    std::string platform;  // a-z 0-9 _ -, at most 16; "custom" when empty
    std::string server;    // rtmp:// or rtmps://, 0x21..0x7E, no '@'
    std::string key;       // 0x20..0x7E, at most 256
    int enabled = 1;
};

struct DestList {
    int count = 0;
    std::array<DestEntry, dest_max_entries> entries;

    DestList() = default;
    DestList(const DestList&) = delete;
    DestList& operator=(const DestList&) = delete;
    ~DestList() { wipe(); }
    // Zeroes every text and empties the list.
    void wipe();
};

// The strict reader of {"list":[{...},...]}; false with a user text.
bool dest_list_parse(std::string_view text, DestList& out, std::string& error);
// True when the server seems to carry a stream key.
bool qv_dest_server_secret(std::string_view server, std::string_view platform);
// The full form (with keys) or the summary form (has_key, key-like servers
// masked); "" when longer than limit.
std::string dest_list_json(const DestList& list, bool full, std::size_t limit = dest_max_text);
// Lower-case hex of the list sealed under HMAC(session key, the destination
// label) with tag 'S' and counter c: 2 x (length + 16) digits; "" when c is 0,
// the text is empty or longer than 8192 bytes, or sealing fails.
std::string dest_blob(const std::uint8_t session_key[32], std::uint64_t c, std::string_view list);
// The reverse, for the Streaming PC's side; false when it does not open.
bool dest_blob_open(const std::uint8_t session_key[32], std::uint64_t c, std::string_view hex, std::string& list);

}  // namespace qvremote

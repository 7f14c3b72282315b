#pragma once
// What the edit routes accept from the page: the members of a POST body and
// the query of a GET, each checked against its one rule.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvedplay {

struct EditArgs {
    std::string sid;       // 16 lower-case hex
    std::string scene;     // a token (is_edit_token)
    std::string base_rev;  // a token
    std::string how;       // "keep"
    std::string ck;        // a token
    std::string op;        // a JSON object, compact
    std::string ctx;       // a token
    std::string program;   // a token
    std::string req;       // 16 lower-case hex
    std::string source;    // a token of exactly 36 bytes
    std::uint64_t item = 0;  // 0..999999999999
    std::int32_t db = 0;     // -100..20
    bool muted = false;
    bool on = false;
    bool ok = false;  // the whole body passed
};

// 1 to 64 bytes, each 0x21..0x7E, neither '"' nor '\'.
bool is_edit_token(std::string_view text);

// The body must be one JSON object ("" counts as {}) whose member names are
// all in `allowed` and include every name of `required` (comma-separated
// lists; "" allows nothing), each value following its rule.
EditArgs parse_edit_args(std::string_view body, std::string_view allowed, std::string_view required);

// A GET query of "&"-separated sid= and scene= pieces (nothing decoded).
// With need_sid_scene both must be there.
EditArgs parse_edit_query(std::string_view query, bool need_sid_scene);

// The meters query: exactly meta=<16 lower-case hex>&from=<0..64, no leading
// zero>. On success meta and from are set.
bool parse_meters_query(std::string_view query, std::string& meta, int& from);

}  // namespace qvedplay

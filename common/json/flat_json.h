#pragma once
// Strict readers for flat JSON objects as the control link sends them: at
// most 24 members with distinct non-empty keys, each value a plain string (no
// escapes, no control bytes) or an unsigned integer of 1 to 18 digits.
// Whitespace may stand between tokens and at both ends; nothing may follow
// the closing brace. Texts using anything else are refused as a whole.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t flat_json_max_members = 24;
inline constexpr std::size_t flat_json_max_text = 1024;  // flat_json_parse only

struct FlatMember {
    std::string key;
    std::string str;          // the value when is_string
    std::uint64_t num = 0;    // the value when !is_string
    bool is_string = false;
};

struct FlatJson {
    std::vector<FlatMember> members;  // in text order
    bool ok = false;                  // members must not be used when false

    const FlatMember* find(std::string_view key) const;
};

// The same reader with its members held inline, for the handshake. A string
// member's num reads as all ones.
struct SmallJson {
    bool ok = false;
    std::array<FlatMember, flat_json_max_members> slots;
    std::size_t count = 0;

    // The first filled slot with exactly this key, or nullptr.
    const FlatMember* find(std::string_view key) const;
};

// Texts longer than 1024 bytes are refused (ok false, no members).
FlatJson flat_json_parse(std::string_view text);
// No length limit.
SmallJson small_json_parse(std::string_view text);

// The string member "t" of a flat object; "" when the text is not one, or "t"
// is missing or a number.
std::string flat_json_type(std::string_view text);

// True only for a flat object of exactly two members: "t" the string type and
// "mac" a string of 64 lower-case hex digits, which are decoded into mac.
// Comparing the MAC is the caller's job (in constant time).
bool flat_json_is_mac_reply(std::string_view text, std::string_view type,
                            std::span<std::uint8_t, 32> mac);

}  // namespace qv

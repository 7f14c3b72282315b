// Drives the JSON tree parser with arbitrary bytes. Besides crashes and
// memory errors it checks that whatever parses writes back to text that
// parses again to the same compact text, and that the checker accepts
// exactly what the parser accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/json/json_check.h"
#include "common/json/json_quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    bool is_object = false;
    qv::JsonValue v = qv::json_try_parse(text, &is_object);
    if (is_object != v.is_object()) __builtin_trap();
    if (!v.is_null()) {
        std::string once = v.dump();
        std::string twice = qv::json_parse(once).dump();
        if (once != twice) __builtin_trap();
        // Reading accessors never fail, whatever the shape.
        std::uint64_t n = 0;
        (void)v.truthy();
        (void)v.to_uint(n);
        (void)v.get("a").get("b").str();
        if (v.is_object() && !v.keys.empty() && !v.has(v.keys.front())) __builtin_trap();
    }

    // The checker agrees with the parser: acceptance, kind and an object's keys.
    {
        bool parsed = true;
        qv::JsonValue strict;
        try {
            strict = qv::json_parse(text);
        } catch (const qv::JsonError&) {
            parsed = false;
        }
        qv::JsonKind kind = qv::JsonKind::null;
        std::vector<std::string> keys;
        if (qv::json_check(text, &kind, &keys) != parsed) __builtin_trap();
        if (parsed && (kind != strict.kind || (strict.is_object() && keys != strict.keys))) __builtin_trap();
    }

    // The parser used directly stops after one value.
    try {
        qv::JsonParser parser(text);
        (void)parser.value();
        if (parser.pos() > size) __builtin_trap();
    } catch (const qv::JsonError&) {
    }

    // Any bytes survive quoting and parsing.
    if (qv::json_parse(qv::json_quote(text)).text != text) __builtin_trap();
    return 0;
}

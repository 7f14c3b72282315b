/*
 * Checks a JSON machine document against a table of member checks and reports the first problem
 * found. The builders in the check namespace return closures, and the compound ones hold the
 * checks of their parts, so a schema is a tree of functions. A problem travels outward as text:
 * the innermost check writes ": reason", the enclosing lists, maps and objects put their own step
 * in front, and validate_machine adds the top-level name. An empty string means good.
 */
#include "platform/sim/validate.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "platform/sim/machine.h"

namespace qvplat::sim {

// Looks only at members the document has, so an absent one is no problem and an empty object is
// good.
std::string validate_machine(const Json& doc) {
    if (!doc.is_object()) return "machine: not a JSON object";
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const Member* known = nullptr;
        // The scan runs on after a match, so a name listed by two areas gets the check of the
        // later one.
        for (const Area& area : machine_areas())
            for (const Member& m : area.members)
                if (m.name == it.key()) known = &m;
        if (known == nullptr) return it.key() + ": not a member of the machine file";
        std::string problem = known->check(it.value());
        if (!problem.empty()) return it.key() + problem;
    }
    return "";
}

namespace check {
namespace {

std::string bad(const std::string& what) { return ": " + what; }

// An integer in [lo, hi] (given as 128-bit so both ends fit).
Check integer(__int128 lo, __int128 hi, const char* what) {
    // `what` is kept as a bare pointer, so its text must outlive the check; the callers here pass
    // literals.
    return [=](const Json& v) -> std::string {
        __int128 n = 0;
        // The unsigned test comes first because is_number_integer is true for unsigned values as
        // well, and reading 2^64-1 as int64 would turn it into -1.
        if (v.is_number_unsigned()) {
            n = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            n = v.get<std::int64_t>();
        } else {
            // A number written with a fraction, even 3.0, is stored as floating point and ends up
            // here.
            return bad(std::string("not ") + what);
        }
        if (n < lo || n > hi) return bad(std::string("out of range for ") + what);
        return "";
    };
}

}  // namespace

Check text() {
    return [](const Json& v) { return v.is_string() ? std::string() : bad("not a text"); };
}

Check nonempty_text() {
    return [](const Json& v) {
        if (!v.is_string()) return bad("not a text");
        return v.get<std::string>().empty() ? bad("empty") : std::string();
    };
}

Check flag() {
    return [](const Json& v) { return v.is_boolean() ? std::string() : bad("not true or false"); };
}

Check u32() { return integer(0, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit number"); }
Check u64() { return integer(0, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit number"); }
Check i32() {
    return integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                   "a signed 32-bit number");
}

Check nonzero(Check inner) {
    return [inner](const Json& v) {
        std::string p = inner(v);
        if (!p.empty()) return p;
        // Large u64 values lose digits as doubles, but none except 0 becomes 0, so the test is
        // exact.
        return v.is_number() && v.get<double>() == 0 ? bad("must not be 0") : std::string();
    };
}

Check number_in(double lo, double hi) {
    return [=](const Json& v) {
        if (!v.is_number()) return bad("not a number");
        const double d = v.get<double>();
        // NaN compares false with both bounds and would slip past them, hence the separate test
        // for finiteness.
        if (!std::isfinite(d) || d < lo || d > hi)
            return bad("out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return std::string();
    };
}

Check number_above(double lo, double hi) {
    return [=](const Json& v) {
        if (!v.is_number()) return bad("not a number");
        const double d = v.get<double>();
        if (!std::isfinite(d) || d <= lo || d > hi)
            return bad("out of range (above " + std::to_string(lo) + ", at most " + std::to_string(hi) + ")");
        return std::string();
    };
}

Check one_of(std::vector<std::string> names) {
    return [names = std::move(names)](const Json& v) {
        if (!v.is_string()) return bad("not a text");
        for (auto& n : names)
            if (v.get<std::string>() == n) return std::string();
        std::string list;
        for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
        return bad("\"" + v.get<std::string>() + "\" is none of " + list);
    };
}

Check list_of(Check item) {
    return [item](const Json& v) {
        if (!v.is_array()) return bad("not a list");
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::string p = item(v[i]);
            // If a pid checked by u32 holds a text, the problem grows from ": not an unsigned
            // 32-bit number" to ".pid: ..." in object, to "[2].pid: ..." here, and to
            // "windows[2].pid: ..." in validate_machine.
            if (!p.empty()) return "[" + std::to_string(i) + "]" + p;
        }
        return std::string();
    };
}

Check object(std::vector<Member> members) {
    return [members = std::move(members)](const Json& v) {
        if (!v.is_object()) return bad("not an object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            const Member* known = nullptr;
            for (auto& m : members)
                if (m.name == it.key()) known = &m;
            // A name outside the table is refused, but a listed name that is absent is not
            // noticed.
            if (known == nullptr) return "." + it.key() + bad("not a known member");
            std::string p = known->check(it.value());
            if (!p.empty()) return "." + it.key() + p;
        }
        return std::string();
    };
}

Check map_of(Check value) {
    return [value](const Json& v) {
        if (!v.is_object()) return bad("not an object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string p = value(it.value());
            if (!p.empty()) return "[\"" + it.key() + "\"]" + p;
        }
        return std::string();
    };
}

Check rect() {
    return [](const Json& v) {
        if (!v.is_array() || v.size() != 4) return bad("not [left, top, right, bottom]");
        std::int64_t c[4];
        const Check side = i32();
        for (std::size_t i = 0; i < 4; ++i) {
            std::string p = side(v[i]);
            if (!p.empty()) return "[" + std::to_string(i) + "]" + p;
            // The side check has passed, so the value fits 32 bits and the cast of an unsigned one
            // cannot change it.
            c[i] = v[i].is_number_unsigned() ? static_cast<std::int64_t>(v[i].get<std::uint64_t>()) : v[i].get<std::int64_t>();
        }
        // Widths and heights are 32-bit numbers too.
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
        // In 64 bits the subtraction cannot overflow: [-2147483648, 0, 2147483647, 0] gives a
        // width of 4294967295, which is then refused. A right edge smaller than the left one gives
        // a negative width and is accepted.
        const std::int64_t w = c[2] - c[0], h = c[3] - c[1];
        if (w < lo || w > hi || h < lo || h > hi) return bad("its width or height overflows");
        return std::string();
    };
}

Check refresh() {
    return [](const Json& v) {
        if (v.is_array()) {
            if (v.size() != 2) return bad("not [numerator, denominator]");
            std::string p = u32()(v[0]);
            if (!p.empty()) return "[0]" + p;
            p = nonzero(u32())(v[1]);
            if (!p.empty()) return "[1]" + p;
            return std::string();
        }
        // A bare rate may be 0; only the denominator of the pair may not.
        return u32()(v);
    };
}

Check colour() {
    return [](const Json& v) {
        if (v.is_string()) {
            std::string s = v.get<std::string>();
            // One leading # is dropped, so "ff8000" is as good as "#ff8000"; a second # fails the
            // digit test.
            if (!s.empty() && s[0] == '#') s.erase(0, 1);
            if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return bad("not #rrggbb");
            return std::string();
        }
        return integer(0, 0xFFFFFF, "a colour 0 .. 0xFFFFFF")(v);
    };
}

Check reg_value() {
    return [](const Json& v) {
        if (!v.is_object() || v.size() == 0) return bad("not a registry value");
        // `contains` has to come before v["type"], as [] on a const Json needs the member to
        // exist. `hex` gets no check of its own here and is left to the decoding at the end.
        if (v.size() == 2 && v.contains("type") && v.contains("hex")) {
            std::string p = u32()(v["type"]);
            if (!p.empty()) return ".type" + p;
        } else if (v.size() != 1) {
            return bad("more than one value form");
        } else {
            const std::string form = v.begin().key();
            const Json& x = v.begin().value();
            std::string p;
            if (form == "dword") p = u32()(x);
            else if (form == "qword") p = u64()(x);
            else if (form == "sz" || form == "expand_sz" || form == "binary") p = text()(x);
            else if (form == "multi_sz") p = list_of(text())(x);
            else return "." + form + bad("not a registry value form");
            if (!p.empty()) return "." + form + p;
        }
        // The tests above can name the member that is wrong; the decoder then has the last word,
        // and the value it produces is thrown away.
        RegValue out;
        return decode_reg_value(v, out) ? std::string() : bad("does not decode");
    };
}

}  // namespace check

}  // namespace qvplat::sim

/*
 * Implements registry reads and edits on the machine's "registry" section, a flat JSON object that
 * maps full key paths to objects of values. Public calls that take a path first run it through
 * clean_key. They then look for the key's own object with find_key, or use key_present to ask
 * whether anything is stored at or below it. Reads work on a copy from registry_now, while edits
 * run inside change. A RegValue holds raw bytes, which decode_reg_value and encode_reg_value
 * translate from and to JSON.
 */
#include "platform/system/registry.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/fault.h"
#include "platform/sim/machine.h"
#include "platform/sim/store.h"
#include "platform/sim/wide.h"

namespace qvplat {
namespace {

using sim::Json;

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

// Splits a stored key "HKCU\\Software\\X" into its root and the rest.
bool split_stored(std::string_view full, RegRoot& root, std::string_view& rest) {
    // Without a backslash the whole text is the root name and rest is empty, so "HKCU" means the
    // root itself. Otherwise rest is a view into full and must not outlive it.
    auto pos = full.find('\\');
    std::string_view head = full.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view{} : full.substr(pos + 1);
    if (ascii_iequal(head, "HKCU") || ascii_iequal(head, "HKEY_CURRENT_USER")) {
        root = RegRoot::current_user;
        return true;
    }
    if (ascii_iequal(head, "HKLM") || ascii_iequal(head, "HKEY_LOCAL_MACHINE")) {
        root = RegRoot::local_machine;
        return true;
    }
    return false;
}

// Checks a caller's key path and returns it without trailing backslashes.
bool clean_key(std::string_view key, std::string& out) {
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    // An empty path part is refused at the front or in the middle. Trailing backslashes are
    // already gone here, so a path of backslashes alone becomes the empty key, which is the root.
    if (!key.empty() && key.front() == '\\') return false;
    if (key.find("\\\\") != std::string_view::npos) return false;
    out = std::string(key);
    return true;
}

// An empty key gives the bare root name, which split_stored reads back with an empty rest.
std::string stored_name(RegRoot root, const std::string& key) {
    std::string s = root == RegRoot::current_user ? "HKCU" : "HKLM";
    if (!key.empty()) s += "\\" + key;
    return s;
}

// Finds the stored key object equal to (root, key), without regard to case.
Json* find_key(Json& reg, RegRoot root, std::string_view key) {
    // The returned pointer leads into reg, so it is usable only while reg lives and the entry is
    // not erased.
    if (!reg.is_object()) return nullptr;
    for (auto it = reg.begin(); it != reg.end(); ++it) {
        RegRoot r;
        std::string_view rest;
        if (!split_stored(it.key(), r, rest) || r != root) continue;
        std::string_view trimmed = rest;
        while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
        // An entry whose value is not an object is passed over here, although key_present counts
        // it by its path alone.
        if (ascii_iequal(trimmed, key) && it.value().is_object()) return &it.value();
    }
    return nullptr;
}

// Whether some stored key lies at or below (root, key).
bool key_present(const Json& reg, RegRoot root, std::string_view key) {
    if (key.empty()) return true;  // the roots always exist
    if (!reg.is_object()) return false;
    std::string want = lowered(key);
    for (auto it = reg.begin(); it != reg.end(); ++it) {
        RegRoot r;
        std::string_view rest;
        if (!split_stored(it.key(), r, rest) || r != root) continue;
        std::string have = lowered(rest);
        if (have == want) return true;
        // The backslash test keeps whole path parts apart: "software\app" lies below "software",
        // but "software2" does not. This is how a parent exists without an entry of its own.
        if (have.size() > want.size() && have.compare(0, want.size(), want) == 0 && have[want.size()] == '\\')
            return true;
    }
    return false;
}

// After a bad digit, out still holds the bytes decoded before it, so callers must drop it on
// false.
bool hex_to_bytes(const std::string& hex, std::vector<std::uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string bytes_to_hex(const std::vector<std::uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

// Writes the low byte first. With nul set, "A" becomes 41 00 00 00; without it, the caller
// supplies any terminators.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view s, bool nul) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size() * 2 + 2);
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (nul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::u16string units_of(const std::vector<std::uint8_t>& data) {
    std::u16string s;
    // The bound i + 1 leaves out a lone last byte, so three bytes give one unit.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return s;
}

}  // namespace
}  // namespace qvplat

namespace qvplat::sim {

bool decode_reg_value(const Json& v, RegValue& out) {
    if (!v.is_object()) return false;
    // The raw form is tested first and decides alone: if its type or hex is malformed, the
    // readable forms are not tried.
    if (v.contains("type") && v.contains("hex")) {
        if (!v["type"].is_number_unsigned() || !v["hex"].is_string()) return false;
        out.type = static_cast<RegType>(v["type"].get<std::uint32_t>());
        return hex_to_bytes(v["hex"].get<std::string>(), out.data);
    }
    if (v.contains("dword") && v["dword"].is_number_integer()) {
        // Going through a signed 64-bit number lets the file hold negative values: -1 becomes
        // 0xFFFFFFFF. Larger numbers keep their low 32 bits.
        out = reg_dword(static_cast<std::uint32_t>(v["dword"].get<std::int64_t>()));
        return true;
    }
    if (v.contains("qword") && v["qword"].is_number_integer()) {
        // Values above the signed maximum are held as unsigned and must be read that way; negative
        // ones wrap, so -1 sets all 64 bits.
        out = reg_qword(v["qword"].is_number_unsigned() ? v["qword"].get<std::uint64_t>()
                                                        : static_cast<std::uint64_t>(v["qword"].get<std::int64_t>()));
        return true;
    }
    if (v.contains("sz") && v["sz"].is_string()) {
        out = reg_string(v["sz"].get<std::string>(), RegType::sz);
        return true;
    }
    if (v.contains("expand_sz") && v["expand_sz"].is_string()) {
        out = reg_string(v["expand_sz"].get<std::string>(), RegType::expand_sz);
        return true;
    }
    // Each string ends in a NUL and one more ends the list: ["a","b"] becomes a, 0, b, 0, 0, which
    // is 10 bytes. An empty array gives a single NUL.
    if (v.contains("multi_sz") && v["multi_sz"].is_array()) {
        std::u16string all;
        for (auto& s : v["multi_sz"]) {
            if (!s.is_string()) return false;
            all += sim::utf8_to_utf16(s.get<std::string>());
            all.push_back(u'\0');
        }
        all.push_back(u'\0');
        out.type = RegType::multi_sz;
        out.data = utf16le_bytes(all, false);
        return true;
    }
    if (v.contains("binary") && v["binary"].is_string()) {
        out.type = RegType::binary;
        return hex_to_bytes(v["binary"].get<std::string>(), out.data);
    }
    return false;
}

// The most readable form that gives back the same bytes.
Json encode_reg_value(const RegValue& v) {
    // A dword without exactly four bytes falls through to the raw form at the end, which keeps its
    // odd length.
    if (v.type == RegType::dword && v.data.size() == 4) {
        // The top byte is widened to unsigned first, because shifted as an int it could reach the
        // sign bit. Bytes 2A 01 00 00 give 42 + 256 = 298.
        std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
        return Json{{"dword", n}};
    }
    if (v.type == RegType::qword && v.data.size() == 8) {
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | v.data[static_cast<std::size_t>(i)];
        return Json{{"qword", n}};
    }
    if ((v.type == RegType::sz || v.type == RegType::expand_sz) && v.data.size() >= 2 && v.data.size() % 2 == 0) {
        std::u16string units = units_of(v.data);
        // Text forms get a terminator when decoded, so only data that ends in one can use them.
        if (units.back() == u'\0') {
            units.pop_back();
            std::string text = sim::utf16_to_utf8(units);
            // The text is encoded again and compared, since units that are not valid UTF-16 may
            // not survive the trip through UTF-8. If it differs, the bytes are stored as hex.
            if (reg_string(text, v.type) == v) return Json{{v.type == RegType::sz ? "sz" : "expand_sz", text}};
        }
    }
    if (v.type == RegType::binary) return Json{{"binary", bytes_to_hex(v.data)}};
    // A multi_sz value also ends up here, so a list read from the file is written back as type and
    // hex.
    return Json{{"type", static_cast<std::uint32_t>(v.type)}, {"hex", bytes_to_hex(v.data)}};
}

}  // namespace qvplat::sim

namespace qvplat {
namespace {

// Names match without regard to case, but erasing needs the exact spelling in the file, which
// stored hands back.
Json* find_value(Json& key_obj, std::string_view name, std::string* stored = nullptr) {
    for (auto it = key_obj.begin(); it != key_obj.end(); ++it) {
        if (ascii_iequal(it.key(), name)) {
            if (stored) *stored = it.key();
            return &it.value();
        }
    }
    return nullptr;
}

// The fault-point key of a value: "HKCU\\Software\\Quorvane\\AntiCheatSafe".
std::string fault_key(RegRoot root, const std::string& key, std::string_view name) {
    return stored_name(root, key) + "\\" + std::string(name);
}

// Returns a copy, so a caller must keep it in a variable while it uses pointers from find_key or
// find_value. A missing or malformed section reads as an empty registry.
Json registry_now() {
    Json sec = sim::section("registry");
    if (sec.contains("registry") && sec["registry"].is_object()) return sec["registry"];
    return Json::object();
}

// Changes the registry under the machine's state lock.
Err change(const std::function<Err(Json&)>& fn) {
    Err result = Err::ok;
    Err io = sim::update("registry", [&](Json& sec) {
        // fn can rely on being given an object, even when the section is new.
        if (!sec.contains("registry") || !sec["registry"].is_object()) sec["registry"] = Json::object();
        result = fn(sec["registry"]);
    });
    // An error from the update itself comes before the one fn returned, since the edit's own
    // result means little if it was not stored.
    return io != Err::ok ? io : result;
}

}  // namespace

RegValue reg_dword(std::uint32_t v) {
    RegValue r;
    r.type = RegType::dword;
    // Lowest byte first, the order reg_read_dword puts together again: 298 becomes 2A 01 00 00.
    for (int i = 0; i < 4; ++i) r.data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return r;
}

RegValue reg_qword(std::uint64_t v) {
    RegValue r;
    r.type = RegType::qword;
    for (int i = 0; i < 8; ++i) r.data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return r;
}

RegValue reg_string(std::string_view utf8, RegType type) {
    RegValue r;
    r.type = type;
    // The terminator is part of the data, so an empty string still takes two bytes.
    r.data = utf16le_bytes(sim::utf8_to_utf16(utf8), true);
    return r;
}

RegValue reg_binary(std::span<const std::uint8_t> bytes) {
    RegValue r;
    r.type = RegType::binary;
    r.data.assign(bytes.begin(), bytes.end());
    return r;
}

Err reg_read(RegRoot root, std::string_view key, std::string_view name, RegValue& out) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    // The fault key uses the cleaned path, so trailing backslashes make no difference to it, but
    // letter case stays as the caller gave it.
    if (fault::hit("registry.read.denied", fault_key(root, k, name))) return Err::access_denied;
    Json reg = registry_now();
    Json* obj = find_key(reg, root, k);
    // A key that exists only as the parent of stored keys has no object and ends here too, with
    // the same error as a missing value.
    if (obj == nullptr) return Err::file_not_found;
    Json* v = find_value(*obj, name);
    if (v == nullptr) return Err::file_not_found;
    RegValue value;
    // Decoding into a local value leaves out unchanged when the entry is malformed.
    if (!sim::decode_reg_value(*v, value)) {
        std::fprintf(stderr, "registry: value %s\\%.*s is malformed in the machine file\n",
                     stored_name(root, k).c_str(), static_cast<int>(name.size()), name.data());
        return Err::io_error;
    }
    out = std::move(value);
    return Err::ok;
}

Err reg_read_dword(RegRoot root, std::string_view key, std::string_view name, std::uint32_t& out) {
    RegValue v;
    Err e = reg_read(root, key, name, v);
    if (e != Err::ok) return e;
    // There is no conversion between types: a qword or a number stored as text is refused, and out
    // stays as it was.
    if (v.type != RegType::dword || v.data.size() != 4) return Err::not_supported;
    out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
    return Err::ok;
}

Err reg_read_qword(RegRoot root, std::string_view key, std::string_view name, std::uint64_t& out) {
    RegValue v;
    Err e = reg_read(root, key, name, v);
    if (e != Err::ok) return e;
    if (v.type != RegType::qword || v.data.size() != 8) return Err::not_supported;
    std::uint64_t n = 0;
    // Starts at the highest byte and shifts it up as lower ones join, which undoes the order of
    // reg_qword.
    for (int i = 7; i >= 0; --i) n = (n << 8) | v.data[static_cast<std::size_t>(i)];
    out = n;
    return Err::ok;
}

Err reg_read_string(RegRoot root, std::string_view key, std::string_view name, std::string& out) {
    RegValue v;
    Err e = reg_read(root, key, name, v);
    if (e != Err::ok) return e;
    if (v.type != RegType::sz && v.type != RegType::expand_sz) return Err::not_supported;
    std::u16string units = units_of(v.data);
    auto nul = units.find(u'\0');
    // Cuts at the first NUL, dropping the terminator and whatever follows; data without one is
    // taken whole. Variables in an expand_sz value are returned unexpanded.
    if (nul != std::u16string::npos) units.resize(nul);
    out = sim::utf16_to_utf8(units);
    return Err::ok;
}

Err reg_write(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    if (fault::hit("registry.write.denied", fault_key(root, k, name))) return Err::access_denied;
    return change([&](Json& reg) {
        Json* obj = find_key(reg, root, k);
        // Only the key itself gets an entry. Its parents need none, because key_present finds them
        // by prefix.
        if (obj == nullptr) {
            reg[stored_name(root, k)] = Json::object();
            obj = &reg[stored_name(root, k)];
        }
        std::string stored;
        // The old spelling goes first. Otherwise writing "Mode" over "mode" would leave two
        // members that answer to the same name.
        if (find_value(*obj, name, &stored) != nullptr) obj->erase(stored);
        (*obj)[std::string(name)] = sim::encode_reg_value(value);
        return Err::ok;
    });
}

Err reg_write_dword(RegRoot root, std::string_view key, std::string_view name, std::uint32_t v) {
    return reg_write(root, key, name, reg_dword(v));
}

Err reg_write_qword(RegRoot root, std::string_view key, std::string_view name, std::uint64_t v) {
    return reg_write(root, key, name, reg_qword(v));
}

Err reg_write_string(RegRoot root, std::string_view key, std::string_view name, std::string_view utf8, RegType type) {
    return reg_write(root, key, name, reg_string(utf8, type));
}

Err reg_delete_value(RegRoot root, std::string_view key, std::string_view name) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    if (fault::hit("registry.delete.denied", fault_key(root, k, name))) return Err::access_denied;
    return change([&](Json& reg) {
        Json* obj = find_key(reg, root, k);
        if (obj == nullptr) return Err::file_not_found;
        std::string stored;
        // Unlike a write, deleting a value that is not there is an error. The key stays, even when
        // its last value goes.
        if (find_value(*obj, name, &stored) == nullptr) return Err::file_not_found;
        obj->erase(stored);
        return Err::ok;
    });
}

Err reg_create_key(RegRoot root, std::string_view key) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    return change([&](Json& reg) {
        // An existing key, in whatever letter case, keeps its values and the call succeeds.
        if (find_key(reg, root, k) == nullptr) reg[stored_name(root, k)] = Json::object();
        return Err::ok;
    });
}

Err reg_delete_key(RegRoot root, std::string_view key) {
    std::string k;
    // The empty key is refused because it stands for a whole root.
    if (!clean_key(key, k) || k.empty()) return Err::invalid_parameter;
    return change([&](Json& reg) {
        if (!key_present(reg, root, k)) return Err::file_not_found;
        std::string want = lowered(k);
        // Paths are collected first and erased after the loop, since erasing during the walk would
        // invalidate the iterator. Deleting "Software\A" also takes "Software\A\B", but not
        // "Software\AB".
        std::vector<std::string> doomed;
        for (auto it = reg.begin(); it != reg.end(); ++it) {
            RegRoot r;
            std::string_view rest;
            if (!split_stored(it.key(), r, rest) || r != root) continue;
            std::string have = lowered(rest);
            if (have == want || (have.size() > want.size() && have.compare(0, want.size(), want) == 0 &&
                                 have[want.size()] == '\\'))
                doomed.push_back(it.key());
        }
        for (auto& d : doomed) reg.erase(d);
        return Err::ok;
    });
}

bool reg_key_exists(RegRoot root, std::string_view key) {
    std::string k;
    if (!clean_key(key, k)) return false;
    return key_present(registry_now(), root, k);
}

Err reg_subkeys(RegRoot root, std::string_view key, std::vector<std::string>& out) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    Json reg = registry_now();
    // The empty key passes this test even with nothing stored, so listing a root gives an empty
    // list and not an error.
    if (!key_present(reg, root, k)) return Err::file_not_found;
    std::string want = lowered(k);
    std::vector<std::string> names;
    for (auto it = reg.begin(); it != reg.end(); ++it) {
        RegRoot r;
        std::string_view rest;
        if (!split_stored(it.key(), r, rest) || r != root) continue;
        std::string_view tail;
        if (want.empty()) {
            tail = rest;
        } else {
            // The length test comes first so that the character after the prefix can be read. It
            // also skips the key itself, which is not its own subkey.
            if (rest.size() <= want.size() || lowered(rest.substr(0, want.size())) != want || rest[want.size()] != '\\')
                continue;
            tail = rest.substr(want.size() + 1);
        }
        // Keeps only the next path part: under "Software", a stored "Software\App\Options" gives
        // "App", even if "Software\App" has no entry.
        std::string child(tail.substr(0, tail.find('\\')));
        if (child.empty()) continue;
        // Several stored keys can share a child; the first spelling met is kept.
        bool dup = false;
        for (auto& n : names)
            if (ascii_iequal(n, child)) dup = true;
        if (!dup) names.push_back(child);
    }
    // Sorts on the lowered names, so letter case does not affect the order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
    out = std::move(names);
    return Err::ok;
}

Err reg_value_names(RegRoot root, std::string_view key, std::vector<std::string>& out) {
    std::string k;
    if (!clean_key(key, k)) return Err::invalid_parameter;
    Json reg = registry_now();
    if (!key_present(reg, root, k)) return Err::file_not_found;
    out.clear();
    Json* obj = find_key(reg, root, k);
    // A key known only through its subkeys has no values, so this is success with an empty list.
    // The presence test above has already turned away keys that do not exist.
    if (obj == nullptr) return Err::ok;
    for (auto it = obj->begin(); it != obj->end(); ++it) out.push_back(it.key());
    return Err::ok;
}

}  // namespace qvplat

/*
 * Reads one flat JSON object from a text in a single forward pass and looks up its members by
 * exact key. FlatReader does the scanning and hands each finished member to a callback, so the
 * same grammar fills either a growing vector or fixed inline slots. A second callback asks that
 * storage whether a key was already there, which makes duplicates fail. The two helpers at the end
 * build on flat_json_parse to check the shape of a message. After a failure the storage may hold
 * the members read so far, so `ok` has to be checked first.
 */
#include "common/json/flat_json.h"

#include "common/bytes/hex.h"

namespace qv {

namespace {

constexpr std::size_t max_token = 513;  // bytes in one key or string value
constexpr int max_digits = 18;

class FlatReader {
public:
    explicit FlatReader(std::string_view text) : s_(text) {}

    // Reads the object, handing each member to store(FlatMember&&) -> bool
    // (false ends the read as a failure). True when the whole text was one
    // valid flat object. seen(key) answers whether a key was stored before.
    template <class Seen, class Store>
    bool read(Seen seen, Store store) {
        skip_ws();
        if (!take('{')) return false;
        skip_ws();
        if (take('}')) return finish();
        std::size_t count = 0;
        for (;;) {
            FlatMember m;
            skip_ws();
            // The key is looked up before its member is stored, so it cannot match itself.
            if (!token(m.key) || m.key.empty() || seen(std::string_view(m.key))) return false;
            skip_ws();
            if (!take(':')) return false;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == '"') {
                if (!token(m.str)) return false;
                m.is_string = true;
            } else if (!digits(m.num)) {
                return false;
            }
            if (!store(std::move(m))) return false;
            ++count;
            skip_ws();
            if (take(',')) {
                // A comma promises another member, so after the 24th it is refused before anything
                // more is read. A comma right before the closing brace fails too, as the next
                // round needs a quoted key.
                if (count >= flat_json_max_members) return false;
                continue;
            }
            if (take('}')) return finish();
            // Also catches the rest of a value outside this grammar: for 1.5, digits stops after
            // the 1 and the point lands here.
            return false;
        }
    }

private:
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
            ++i_;
    }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool finish() {
        skip_ws();
        // Any byte left after the closing brace and its whitespace makes the whole text fail.
        return i_ == s_.size();
    }
    // A quoted key or string value: no backslash, no control byte, at most
    // max_token bytes.
    bool token(std::string& out) {
        if (!take('"')) return false;
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            // Tested before the byte is accepted, so 513 bytes pass and a 514th fails. Since
            // escapes are refused, the raw bytes are the value and need no decoding.
            if (c == '\\' || c < 0x20 || i_ - start >= max_token) return false;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        out.assign(s_.data() + start, i_ - start);
        ++i_;
        return true;
    }
    bool digits(std::uint64_t& out) {
        std::uint64_t v = 0;
        int n = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the sum
            // below cannot overflow. Leading zeros count as digits: 007 gives 7.
            if (++n > max_digits) return false;
            v = v * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
            ++i_;
        }
        if (n == 0) return false;
        out = v;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// The pointer leads into `members` and holds only while that vector is unchanged.
const FlatMember* FlatJson::find(std::string_view key) const {
    for (const FlatMember& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

const FlatMember* SmallJson::find(std::string_view key) const {
    for (std::size_t i = 0; i < count && i < slots.size(); ++i)
        if (slots[i].key == key) return &slots[i];
    return nullptr;
}

FlatJson flat_json_parse(std::string_view text) {
    FlatJson out;
    if (text.size() > flat_json_max_text) return out;
    FlatReader reader(text);
    out.ok = reader.read([&](std::string_view key) { return out.find(key) != nullptr; },
                         [&](FlatMember&& m) {
                             if (m.is_string) m.num = 0;
                             out.members.push_back(std::move(m));
                             return true;
                         });
    return out;
}

SmallJson small_json_parse(std::string_view text) {
    SmallJson out;
    FlatReader reader(text);
    out.ok = reader.read([&](std::string_view key) { return out.find(key) != nullptr; },
                         [&](FlatMember&& m) {
                             // Never true with this reader, which stops after 24 members, the
                             // number of slots; it keeps the write below in bounds should the two
                             // limits ever differ.
                             if (out.count >= out.slots.size()) return false;
                             // No number of 18 digits reaches this value, so a caller looking only
                             // at `num` can tell a string from a number.
                             if (m.is_string) m.num = UINT64_MAX;
                             out.slots[out.count++] = std::move(m);
                             return true;
                         });
    return out;
}

std::string flat_json_type(std::string_view text) {
    FlatJson f = flat_json_parse(text);
    if (!f.ok) return {};
    const FlatMember* t = f.find("t");
    return t && t->is_string ? t->str : std::string();
}

bool flat_json_is_mac_reply(std::string_view text, std::string_view type,
                            std::span<std::uint8_t, 32> mac) {
    FlatJson f = flat_json_parse(text);
    // Keys are distinct, so two members with both names found below leave no room for a third,
    // unexpected one.
    if (!f.ok || f.members.size() != 2) return false;
    const FlatMember* t = f.find("t");
    const FlatMember* m = f.find("mac");
    if (!t || !t->is_string || t->str != type) return false;
    if (!m || !m->is_string || !is_hex64(m->str)) return false;
    // `mac` is not touched before this point, so a refused reply leaves the caller's bytes as they
    // were.
    return hex_to_bytes(m->str, mac.data(), mac.size());
}

}  // namespace qv

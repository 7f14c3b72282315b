#include "link/pair_redact.h"

#include <cctype>

#include "common/bytes/hex.h"
#include "common/text/redact.h"
#include "link/crypto.h"
#include "link/pair_file.h"
#include "link/pairing.h"

namespace qv {
namespace {

void append_with_upper(std::vector<std::string>& list, std::string& text) {
    if (text.empty()) return;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    list.push_back(std::move(text));
    list.push_back(std::move(upper));
}

}  // namespace

void add_link_key_redactions(std::vector<std::string>& list, const std::uint8_t secret[32], std::string_view text) {
    list.emplace_back(reinterpret_cast<const char*>(secret), 32);

    std::string hex = hex_lower(secret, 32);
    std::string given(text);
    std::string pass;
    bool zero = true;
    for (int i = 0; i < 32; ++i) zero = zero && secret[i] == 0;
    if (!zero) {
        qvlink::LinkKeys keys;  // wiped when it goes out of scope
        if (qvlink::derive_link_keys(secret, keys)) pass = keys.srt_pass;
    }
    append_with_upper(list, hex);
    append_with_upper(list, given);
    append_with_upper(list, pass);
}

void redact_add_pairings() {
    // Only the Streaming PC's name goes into the process-wide list: the
    // secret's forms belong in a caller's own list (add_link_key_redactions),
    // wiped when that caller is done, never kept for the life of the process.
    qvlink::Pairing local = qvlink::load_pairing();
    qvlink::Pairing cloud = qvlink::load_cloud_pairing("");
    for (const qvlink::Pairing* p : {&local, &cloud}) {
        if (p->paired && p->name.size() > 2) redact_add(p->name);
    }
    local.wipe_secret();
    cloud.wipe_secret();
}

}  // namespace qv

/*
 * Checks which texts are put on redaction lists for a pairing. One part passes a secret and a
 * further text to add_link_key_redactions and compares the caller's own vector entry by entry, so
 * order and duplicates count. The other saves a pairing in a temporary environment, lets
 * redact_add_pairings load it into the process-wide list, and checks that the PC name is hidden
 * while no form of the secret is listed. That list is shared by the whole process, so the code
 * locks its mutex for each look and compares sizes against a starting count.
 */
#include "link/pair_redact.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes/base64.h"
#include "common/bytes/hex.h"
#include "common/text/redact.h"
#include "link/pair_file.h"
#include "tests/link/support/pair_env.h"

namespace {

// Takes the list's mutex itself, so callers release theirs first, as the scoped blocks below do.
bool listed(const std::string& text) {
    auto& list = qv::redaction_list();
    std::lock_guard lock(list.mutex);
    return std::any_of(list.entries.begin(), list.entries.end(), [&](const auto& e) { return e.first == text; });
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(LinkKeyRedactions, ZeroSecretHasNoPassphrase) {
    std::uint8_t zero[32] = {};
    std::vector<std::string> list;
    qv::add_link_key_redactions(list, zero, "abcdef0123456789");
    const std::string hex(64, '0');
    // The hex form has digits only, so its upper-case copy is the same text and appears twice:
    // duplicates are kept. No passphrase entries follow.
    EXPECT_EQ(list, (std::vector<std::string>{std::string(32, '\0'), hex, hex, "abcdef0123456789",
                                              "ABCDEF0123456789"}));
}

TEST(LinkKeyRedactions, FormsOfASecret) {
    std::uint8_t secret[32];
    // The bytes run from 0xa0 to 0xbf, so the hex has letters and its upper-case form differs.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0xa0 + i);
    const std::string kid = qvlink::kid_of_secret(secret);
    const std::string pass = qvlink::srt_passphrase(secret);
    ASSERT_EQ(pass.size(), 32u);
    std::vector<std::string> list{"kept"};
    qv::add_link_key_redactions(list, secret, kid);
    const std::string hex = qv::hex_lower(secret, 32);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", std::string(reinterpret_cast<char*>(secret), 32), hex,
                                              upper(hex), kid, upper(kid), pass, upper(pass)}));
    // An empty further text is left out.
    std::vector<std::string> no_text;
    qv::add_link_key_redactions(no_text, secret, "");
    // Raw bytes, two hex forms and two passphrase forms make five; the further text would have
    // added two more.
    EXPECT_EQ(no_text.size(), 5u);
}

TEST(RedactAddPairings, ListsOnlyTheNameNeverTheSecret) {
    qvtest::PairEnv env;
    const std::size_t before = [] {
        std::lock_guard lock(qv::redaction_list().mutex);
        return qv::redaction_list().entries.size();
    }();
    qv::redact_add_pairings();  // nothing saved: nothing listed
    {
        std::lock_guard lock(qv::redaction_list().mutex);
        EXPECT_EQ(qv::redaction_list().entries.size(), before);
    }

    qvlink::Pairing p;
    for (int i = 0; i < 32; ++i) p.secret[i] = static_cast<std::uint8_t>(3 * i + 1);
    p.host = "192.168.77.2";
    p.name = "Studio.PC";
    p.paired = true;
    qvlink::PairFile pf;
    // save_pairing takes the result of a read, so the file is read first even though nothing is
    // saved yet.
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_EQ(qvlink::save_pairing(p, pf), "");

    qv::redact_add_pairings();
    EXPECT_TRUE(listed("Studio.PC"));
    {
        std::lock_guard lock(qv::redaction_list().mutex);
        EXPECT_EQ(qv::redaction_list().entries.size(), before + 1) << "the name alone";
    }
    // No form of the secret stays in the process-wide list.
    const std::string raw(reinterpret_cast<const char*>(p.secret.data()), 32);
    const std::string hex = qv::hex_lower(p.secret.data(), 32);
    const std::string b64 = qv::base64_encode(p.secret.data(), 32);
    const std::string pass = qvlink::srt_passphrase(p.secret.data());
    for (const std::string& t : {raw, hex, upper(hex), b64, pass, upper(pass), qvlink::kid_of_secret(p.secret.data())}) {
        EXPECT_FALSE(listed(t)) << qv::hex_lower(std::string_view(t));
    }
    // Only the name is replaced; the hex passes through unchanged because it is not listed.
    EXPECT_EQ(qv::redact_identities("peer Studio.PC key " + hex + "."), "peer <other-pc> key " + hex + ".");
}

}  // namespace

/*
 * Decides whether a downloaded installer may run, first by who signed it and then by what its
 * version block says. Both checks ignore the path they are given and read the open file instead,
 * so they judge the same bytes the caller goes on to launch. Each stops at its first failed test
 * and leaves the text for the user in `error`.
 */
#include "update/installer_checks.h"

#include <cstdio>

#include "common/build_settings.h"
#include "common/text/text_parse.h"
#include "platform/files/files.h"
#include "platform/installer/signature.h"

namespace qvupdate {
namespace {

// Padding after a version string would otherwise break the exact comparisons below.
std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

bool check_publisher(const std::filesystem::path&, std::string& error, const qvplat::File& held) {
    const qvplat::SignatureCheck c = qvplat::verify_file_signature(held);
    if (c.result != qvplat::trust_result::ok) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(c.result));
        error = std::string("not validly signed (") + code + ")";
        return false;
    }
    // The cut bounds the comparison and cannot create a match, because the expected name is far
    // shorter than 256 characters.
    if (!qv::equals_nocase(c.signer_org.substr(0, 256), kPublisherOrg)) {
        error = "not signed by Quorvane's publisher";
        return false;
    }
    // An unconfigured pin is empty and matches no root.
    const std::string pin = qv::build::publisher_root_sha1;
    // A SHA-1 in hex has 40 digits, so a missing or shortened root hash is refused before the
    // comparison.
    if (pin.empty() || c.root_sha1.size() != 40 || !qv::equals_nocase(c.root_sha1, pin)) {
        error = "signed through an unexpected certificate chain";
        return false;
    }
    if (c.counter_signers < 1) {
        error = "the signature has no timestamp";
        return false;
    }
    return true;
}

bool check_installer_version(const std::filesystem::path&, bool play, std::string_view expected, std::string& error,
                             const qvplat::File& held) {
    qvplat::VersionInfo v;
    if (!qvplat::read_version_info(held, v)) {
        error = "the installer has no version information";
        return false;
    }
    const std::string version = std::to_string(v.file_version[0]) + "." + std::to_string(v.file_version[1]) + "." +
                                std::to_string(v.file_version[2]);
    std::string product, description;
    if (!v.translations.empty()) {
        char prefix[16];
        // String keys start with language and code page in hex: 0x0409 and 0x04b0 give
        // "040904b0\". Only the first translation is consulted.
        std::snprintf(prefix, sizeof prefix, "%04x%04x\\", v.translations[0].first, v.translations[0].second);
        auto value = [&](const char* name) {
            const auto it = v.strings.find(std::string(prefix) + name);
            return it == v.strings.end() ? std::string() : trim_end(it->second);
        };
        // A missing string comes back empty and so fails the name test below, as does a block
        // without translations.
        product = value("ProductName");
        description = value("FileDescription");
    }
    // Only the Gaming PC's installer is described; no other kind passes.
    if (!play || product != "Quorvane" || description != "Quorvane Setup (Play PC)") {
        error = "not the Quorvane installer for this PC";
        return false;
    }
    if (version != expected) {
        error = "the installer is version " + version + ", not " + std::string(expected);
        return false;
    }
    return true;
}

}  // namespace qvupdate

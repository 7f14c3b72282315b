#pragma once
// Publisher signatures and version information of an installer file (the
// stand-in for Authenticode and the version resource).
//
// A signed file is laid out as
//   [body][version block][CMS DER][footer]
// footer (24 bytes): "QVSIGv1\0", the version block's length and the CMS
// length, each u64 little-endian; a length of 0 means that part is absent,
// and a file without the footer has neither. The CMS is a detached
// SignedData (SHA-256) over body followed by version block, carrying the
// signer's certificate and its intermediates; a timestamp is an unsigned
// attribute id-aa-timeStampToken holding an RFC 3161 token over the SHA-256
// of the signature value.
//
// Signatures chain to the simulated machine's root store and are checked
// against its revocation lists (machine.json "trust": roots_file, crl_file);
// without a simulated machine there is no root and nothing verifies.
//
// Version block (little-endian): "QVVI", u16 format 1, u16 x 4 file version
// (major, minor, build, revision), u16 count of (u16 language, u16 code page)
// translations, u16 count of string entries, each u16 key length, key
// ("040904b0\ProductName"), u16 value length, UTF-8 value.
//
// Everything is read through the caller's open descriptor, never by name.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvplat {

class File;

namespace trust_result {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t no_signature = 0x800B0100;
inline constexpr std::uint32_t bad_digest = 0x80096010;
inline constexpr std::uint32_t untrusted_root = 0x800B0109;
inline constexpr std::uint32_t no_chain = 0x800B010A;
inline constexpr std::uint32_t expired = 0x800B0101;
inline constexpr std::uint32_t revoked = 0x80092010;
inline constexpr std::uint32_t no_revocation_list = 0x800B010E;
inline constexpr std::uint32_t wrong_usage = 0x800B0110;
inline constexpr std::uint32_t bad_timestamp = 0x80096005;
}  // namespace trust_result

struct SignatureCheck {
    std::uint32_t result = trust_result::no_signature;
    std::string signer_org;     // the signing certificate's O (UTF-8), when result is ok
    std::string root_sha1;      // SHA-1 of the chain's root, 40 lower-case hex digits
    int counter_signers = 0;    // valid timestamps
};

// Verifies the file's signature: the digest, the chain to a simulated root
// (whole chain revocation-checked, code-signing usage on the signer), at the
// timestamp's time when a valid one is present, else now.
SignatureCheck verify_file_signature(const File& file);

struct VersionInfo {
    std::uint16_t file_version[4] = {0, 0, 0, 0};
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;  // (language, code page)
    std::map<std::string, std::string> strings;                          // "040904b0\ProductName" -> value
};

// The version block; false when the file has none or it does not parse.
bool read_version_info(const File& file, VersionInfo& out);

// The footer and the parts' places (for the signing tool and tests).
struct SignedLayout {
    std::uint64_t body = 0;           // bytes of the body
    std::uint64_t version_block = 0;  // its length (0: none)
    std::uint64_t cms = 0;            // its length (0: none)
    bool footer = false;
};
inline constexpr char signed_footer_magic[8] = {'Q', 'V', 'S', 'I', 'G', 'v', '1', '\0'};
bool read_signed_layout(const File& file, SignedLayout& out);

}  // namespace qvplat

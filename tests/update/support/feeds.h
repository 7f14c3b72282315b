#pragma once
// Signed update feeds made in the test with OpenSSL and the build's test feed
// keys (independent of the verifier under test).
#include <cstdint>
#include <string>

namespace qvupdate_test {

// The Ed25519 signature of the bytes with test feed key `id` (1 or 2); empty
// when the key is missing.
std::string sign(const std::string& bytes, int id);
// The envelope of a payload, signed over `signed_bytes` when given.
std::string envelope(const std::string& payload, int kid = 1, const std::string& signed_bytes = {});

struct FeedSpec {
    std::string version = "1.2.0";
    std::int64_t seq = 7;
    std::string sha256 = std::string(64, 'a');
    std::uint64_t size = 1048576;
    std::int64_t expires = 4000000000;
    std::string notes = "Faster start";
    std::string file = "Quorvane-Setup.exe";
};
std::string payload_of(const FeedSpec& spec);
// The signed feed of a spec.
std::string feed_of(const FeedSpec& spec);

}  // namespace qvupdate_test

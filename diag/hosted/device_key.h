#pragma once
// The device key and the PC id derived from it. The key is 32 random bytes
// made on first use, kept only in "cloud-device.key" in the data folder,
// protected for the current user; only the derived id ever leaves the PC, so
// the service can count uploads per PC without learning who or what it is.
#include <string>

namespace qvdiag {

// The 43-character Base64url key text (the caller wipes it); empty when no
// key could be read or made.
std::string device_key();
// 64 lower-case hex digits of HMAC-SHA256(key text, "qv-pc-id-v1"); empty
// when there is no key.
std::string pc_id();

}  // namespace qvdiag

/*
 * Reads a stored random key, or makes and stores one when there is none to use, and hashes it with
 * a fixed label into an id that lasts as long as the key file does. pc_id gets its key from
 * device_key, which holds one mutex over the whole read-or-create, so two threads can't each store
 * a different key. Both return an empty string on failure.
 */
#include "diag/hosted/device_key.h"

#include <array>
#include <cstdint>
#include <mutex>

#include "common/files/atomic_write.h"
#include "common/bytes/base64.h"
#include "common/files/data_folder.h"
#include "common/bytes/hex.h"
#include "link/pair_file.h"
#include "platform/keys/crypto.h"
#include "platform/files/files.h"
#include "platform/keys/protect.h"
#include "platform/keys/random.h"

namespace qvdiag {
namespace {

// 32 bytes are 256 bits; at 6 bits a character, unpadded Base64url needs 43 characters.
constexpr std::size_t key_chars = 43;
constexpr const char* key_description = "Quorvane pairing";
// Separates this use of the key from any other; it must never change, or
// every PC gets a new id.
constexpr std::string_view id_label = "qv-pc-id-v1";
static_assert(id_label.size() == 11);

std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}

void wipe(std::string& s) {
    if (!s.empty()) qvplat::secure_zero(s.data(), s.size());
    s.clear();
}

// Protects the key before opening the file, because create_always empties an existing one; a
// failed protection thus leaves the old file as it was.
bool save_key(const std::filesystem::path& path, std::string_view key) {
    std::string blob;
    if (!qvplat::protect_data(key, key_description, blob)) return false;
    qvplat::File f;
    if (qvplat::open_file(path, {qvplat::file_access::write, qvplat::file_share::none,
                                 qvplat::Disposition::create_always, qvplat::open_flag::none},
                          f) != qvplat::Err::ok)
        return false;
    return qv::write_all(f, blob);
}

}  // namespace

std::string device_key() {
    std::lock_guard<std::mutex> guard(key_mutex());
    const std::filesystem::path folder = qv::data_folder();
    if (folder.empty()) return {};
    const std::filesystem::path path = folder / "cloud-device.key";
    std::string key;
    if (qvlink::read_protected_file(path, key, 4096) && key.size() == key_chars) return key;
    // A missing or unreadable file, or a text of another length, ends up here and is replaced,
    // which also changes the PC id.
    wipe(key);

    std::array<std::uint8_t, 32> bytes{};
    if (!qvplat::random_bytes(bytes.data(), bytes.size())) return {};
    key = qv::base64url_encode(bytes.data(), bytes.size());
    qvplat::secure_zero(bytes.data(), bytes.size());
    // A key that couldn't be stored isn't handed out, or the next call would make another and the
    // id would change.
    if (key.size() != key_chars || !save_key(path, key)) {
        wipe(key);
        return {};
    }
    return key;
}

std::string pc_id() {
    std::string key = device_key();
    if (key.empty()) return {};
    std::uint8_t mac[32];
    const bool ok = qvplat::hmac_sha256(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                                        {qvplat::Bytes(reinterpret_cast<const std::uint8_t*>(id_label.data()),
                                                       id_label.size())},
                                        mac);
    wipe(key);
    const std::string id = ok ? qv::hex_lower(mac, sizeof mac) : std::string();
    qvplat::secure_zero(mac, sizeof mac);
    return id;
}

}  // namespace qvdiag

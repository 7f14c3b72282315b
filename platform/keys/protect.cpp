/*
 * Encrypts small secrets for the current user with AES-256-GCM under a random key kept in a file
 * below the roaming application data folder. protect_data loads that key, creating it on first
 * use, and writes a self-describing blob whose header is authenticated along with the ciphertext.
 * unprotect_data checks the header, loads the existing key without ever creating one, and hands
 * out plaintext only after the tag matches. Both sides rely on the same header offsets, so the
 * layout must change in both together.
 */
#include "platform/keys/protect.h"

#include "platform/fault.h"
#include "platform/files/fd_io.h"
#include "platform/unique_fd.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_folder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qvplat {
namespace {

// Blob layout (all integers little-endian):
//   magic "QVPROT01" (8) | user id (4) | key id (8) | nonce (12) |
//   description length (2) | description | ciphertext | tag (16)
// Everything before the ciphertext is the additional authenticated data.
constexpr char blob_magic[8] = {'Q', 'V', 'P', 'R', 'O', 'T', '0', '1'};
constexpr std::size_t key_id_size = 8;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// 8 + 4 + 8 + 12 + 2 = 34 bytes, which puts the user id at offset 8, the key id at 12, the nonce
// at 20 and the description length at 32. unprotect_data uses these offsets as plain numbers.
constexpr std::size_t fixed_header = sizeof(blob_magic) + 4 + key_id_size + nonce_size + 2;

// Key file layout: magic "QVPKEY01" (8) | key (32).
constexpr char key_magic[8] = {'Q', 'V', 'P', 'K', 'E', 'Y', '0', '1'};
constexpr std::size_t key_size = 32;
// 8 + 32 = 40 bytes, the exact size read_key_file insists on.
constexpr std::size_t key_file_size = sizeof(key_magic) + key_size;

// Copying is disabled so that the key bytes exist in one object, which wipes them on destruction.
// The id needs no wiping, as it is written openly into each blob.
struct Key {
    std::array<unsigned char, key_size> bytes{};
    std::array<unsigned char, key_id_size> id{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Frees the cipher context on every return path of the two functions that use Ctx.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key id names the key without revealing it: the first 8 bytes of
// SHA-256 over a fixed label and the key.
bool compute_key_id(Key& k) {
    // sizeof - 1 leaves out the terminating zero. Changing the label changes every key id, and
    // unprotect_data would then refuse the blobs already stored.
    static constexpr char label[] = "quorvane protect key id";
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md) return false;
    bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, label, sizeof(label) - 1) == 1 &&
              EVP_DigestUpdate(md, k.bytes.data(), k.bytes.size()) == 1 &&
              EVP_DigestFinal_ex(md, digest, &len) == 1 && len == sizeof(digest);
    EVP_MD_CTX_free(md);
    if (ok) std::memcpy(k.id.data(), digest, key_id_size);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

// Reads an existing key file: 0 = missing, 1 = read, -1 = present but unusable.
// A damaged key file is never replaced: whatever it protected would be lost.
int read_key_file(const std::filesystem::path& path, Key& k) {
    // O_NOFOLLOW makes a symbolic link in the last path component fail to open. That counts as
    // unusable, not as missing.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only ENOENT means missing. Any other error, such as a denied permission, gives -1, so
    // load_key does not go on to create a key.
    if (f.get() < 0) return errno == ENOENT ? 0 : -1;
    struct stat st{};
    // The checks run on the open descriptor, so they describe the very file that is read below. It
    // must be a regular file of the effective user and exactly 40 bytes long.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size != static_cast<off_t>(key_file_size))
        return -1;
    unsigned char buf[key_file_size];
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop gathers them and retries after a signal.
    // End of file or an error leaves got short, which the check below turns into -1.
    while (got < key_file_size) {
        ssize_t r = ::read(f.get(), buf + got, key_file_size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    int result = -1;
    if (got == key_file_size && std::memcmp(buf, key_magic, sizeof(key_magic)) == 0) {
        std::memcpy(k.bytes.data(), buf + sizeof(key_magic), key_size);
        // A failed digest also reports -1 and not 0, because the file is there and must not be
        // treated as missing.
        result = compute_key_id(k) ? 1 : -1;
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    return result;
}

// Makes a new key file. The key is written to a private temporary file first
// and linked into place, so two processes racing here end up with one key.
bool create_key_file(const std::filesystem::path& path) {
    if (ensure_folder_chain(path.parent_path()) != Err::ok) return false;
    unsigned char buf[key_file_size];
    std::memcpy(buf, key_magic, sizeof(key_magic));
    if (RAND_bytes(buf + sizeof(key_magic), static_cast<int>(key_size)) != 1) {
        OPENSSL_cleanse(buf, sizeof(buf));
        return false;
    }
    // Eight random bytes become 16 hex digits, which with the process id keep temporary names of
    // concurrent callers apart, as in "protect.key.<pid>.<16 hex digits>.tmp".
    unsigned char suffix[8];
    if (RAND_bytes(suffix, sizeof(suffix)) != 1) {
        OPENSSL_cleanse(buf, sizeof(buf));
        return false;
    }
    std::string tmp_name = path.filename().string() + "." + std::to_string(::getpid()) + ".";
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : suffix) {
        tmp_name += digits[c >> 4];
        tmp_name += digits[c & 15];
    }
    tmp_name += ".tmp";
    std::filesystem::path tmp = path.parent_path() / tmp_name;
    bool ok = false;
    {
        // O_EXCL refuses a name that already exists, and mode 0600 keeps the key from other users
        // from the moment the file is created. The inner scope closes the descriptor before the
        // link.
        UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (f.get() >= 0) {
            // The data is flushed before the final name appears, so a crash should not leave that
            // name on an incomplete key.
            ok = write_all_fd(f.get(), buf, sizeof(buf)) && ::fsync(f.get()) == 0;
        }
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    // link is used because, unlike rename, it does not replace an existing target, so a key
    // already in use is kept.
    if (ok) {
        // link() fails with EEXIST when another process got there first; its key wins.
        ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    }
    ::unlink(tmp.c_str());
    if (ok) {
        // Flushing the folder makes the new name itself durable. This is best effort: a failure
        // here does not change the result.
        UniqueFd d(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() >= 0) ::fsync(d.get());
    }
    return ok;
}

// create tells the two callers apart: protect_data may make a key, unprotect_data may not. An
// unusable file (r < 0) stops both.
bool load_key(Key& k, bool create) {
    std::filesystem::path path = protect_key_path();
    if (path.empty()) return false;
    int r = read_key_file(path, k);
    if (r == 1) return true;
    if (r < 0 || !create) return false;
    if (!create_key_file(path)) return false;
    // The file is read back instead of using the bytes just generated, because another process may
    // have won the race and its key is the one in place.
    return read_key_file(path, k) == 1;
}

// Low byte first: 1000 (0x3E8) is stored as E8 03 00 00, and get_u32 reverses this.
void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The casts come before the shifts so that the top byte is shifted as unsigned and cannot run into
// a sign bit.
std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// An empty path means the base folder is unknown; load_key then fails.
std::filesystem::path protect_key_path() {
    std::filesystem::path base = known_folder_path(KnownFolder::roaming_app_data);
    if (base.empty()) return {};
    return base / "Quorvane" / "protect.key";
}

// blob is cleared first and filled only at the end, so it is empty after any failure.
bool protect_data(std::string_view plain, std::string_view description, std::string& blob) {
    blob.clear();
    if (fault::hit("protect.protect")) return false;
    if (description.size() > protect_description_max) return false;
    // Keeps the plaintext length within the int that OpenSSL takes.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return false;
    Key key;
    if (!load_key(key, true)) return false;

    // A fresh random nonce for each blob: all blobs share one key, and GCM must not see a nonce
    // twice under the same key. It also makes equal secrets give different blobs.
    unsigned char nonce[nonce_size];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;

    std::string out;
    out.reserve(fixed_header + description.size() + plain.size() + tag_size);
    out.append(blob_magic, sizeof(blob_magic));
    put_u32(out, static_cast<std::uint32_t>(::geteuid()));
    out.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    out.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));
    // Two bytes, low first: a length of 300 (0x12C) would be stored as 2C 01.
    out.push_back(static_cast<char>(description.size() & 0xff));
    out.push_back(static_cast<char>(description.size() >> 8));
    out.append(description);
    // With a 5-byte description and 10 bytes of plaintext, aad_len is 34 + 5 = 39 and the blob
    // ends at 39 + 10 + 16 = 65 bytes.
    const std::size_t aad_len = out.size();
    out.resize(aad_len + plain.size() + tag_size);
    // Taken after the last resize, since growing the string could move its buffer.
    auto* base = reinterpret_cast<unsigned char*>(out.data());

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: choose the cipher, set the nonce length, then supply key and nonce. The
    // last call passes a null output, which marks the header and description as authenticated but
    // not encrypted.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, base, static_cast<int>(aad_len)) == 1;
    if (ok && !plain.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), base + aad_len, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1 &&
             static_cast<std::size_t>(len) == plain.size();
    }
    int fin = 0;
    // GCM emits no bytes at the final step, hence fin == 0. The tag is available only afterwards
    // and goes right behind the ciphertext.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), base + aad_len + plain.size(), &fin) == 1 && fin == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, base + aad_len + plain.size()) == 1;
    if (!ok) return false;
    blob = std::move(out);
    return true;
}

// The old contents of plain are wiped before blob is read, so blob must not be a view into plain.
// After a failure plain is empty and description is unchanged.
bool unprotect_data(std::string_view blob, std::string& plain, std::string* description) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    if (fault::hit("protect.unprotect")) return false;
    // The shortest valid blob is 34 + 16 = 50 bytes: no description and an empty plaintext. This
    // check also makes the fixed header reads below stay within bounds.
    if (blob.size() < fixed_header + tag_size) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    if (std::memcmp(p, blob_magic, sizeof(blob_magic)) != 0) return false;
    if (get_u32(p + 8) != static_cast<std::uint32_t>(::geteuid())) return false;
    const std::size_t desc_len = static_cast<std::size_t>(p[fixed_header - 2]) |
                                 (static_cast<std::size_t>(p[fixed_header - 1]) << 8);
    if (desc_len > protect_description_max) return false;
    const std::size_t aad_len = fixed_header + desc_len;
    // Checked again now that the description length is known; without it the subtraction below
    // could wrap around to a huge ct_len.
    if (blob.size() < aad_len + tag_size) return false;
    const std::size_t ct_len = blob.size() - aad_len - tag_size;
    if (ct_len > static_cast<std::size_t>(INT32_MAX)) return false;

    Key key;
    // No key is created here, because a new one could not open a blob made earlier.
    if (!load_key(key, false)) return false;
    // A blob made under another key is turned away before any decryption.
    if (CRYPTO_memcmp(key.id.data(), p + 12, key_id_size) != 0) return false;

    std::string out;
    out.resize(ct_len);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    unsigned char tag[tag_size];
    std::memcpy(tag, p + aad_len + ct_len, tag_size);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Repeats the sequence of protect_data with the stored nonce at offset 20, and feeds the same
    // aad_len bytes. A changed header or description therefore makes the tag check fail.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), p + 20) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, static_cast<int>(aad_len)) == 1;
    if (ok && ct_len > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), dst, &len, p + aad_len, static_cast<int>(ct_len)) == 1 &&
             static_cast<std::size_t>(len) == ct_len;
    }
    int fin = 0;
    // The expected tag must be set before the final call, which compares it and fails on a
    // mismatch.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), dst + ct_len, &fin) == 1 && fin == 0;
    // The buffer may hold plaintext that failed authentication, so it is wiped rather than
    // returned.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    // Copied only now, after the tag has vouched for the description as well.
    if (description) description->assign(blob.data() + fixed_header, desc_len);
    plain = std::move(out);
    return true;
}

}  // namespace qvplat

#pragma once
// The pairing file "sender-pair-v2.bin" in the data folder, shared by the tray
// and the sender.
//
// It holds a nine-line record, protected for the current user (description
// "Quorvane pairing"):
//   qv-pair 2 | S | name | host | control port | media port |
//   secret (64 hex) | pairing id (16 hex) | saved at (UTC, ...Z)
// each line ended by a single line feed.
//
// A new pairing replaces the file atomically; nothing else changes it.
// "pair-write.lock" (up to 3 s of waiting) is held for each step that reads,
// checks or writes the file; "pair-op.lock" (no waiting) for a whole pairing
// operation. load_pairing takes no lock and relies on the atomic replace.
// Every message here is a user text; an empty message means success.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files/lock_file.h"
#include "link/pairing.h"

namespace qvlink {

inline constexpr std::string_view pair_file_name = "sender-pair-v2.bin";
inline constexpr std::string_view legacy_pair_file_name = "sender-pair.bin";
inline constexpr std::string_view cloud_pair_file_name = "sender-pair-cloud.bin";
inline constexpr std::string_view pair_write_lock_name = "pair-write.lock";
inline constexpr std::string_view pair_file_description = "Quorvane pairing";
// Largest pairing file any reader accepts.
inline constexpr std::uint64_t pair_file_max_bytes = 1048576;
inline constexpr std::uint32_t pair_write_lock_wait_ms = 3000;

// The pairing file as read at the start of an operation.
struct PairFile {
    int status = 0;         // 1 read, 0 missing, -1 not readable
    std::string raw;        // the protected bytes exactly as read (for change detection)
    bool readable = false;  // the bytes opened and held a well-formed record
    bool paired = false;    // the record is a usable pairing
    Pairing pairing;        // the parsed record (defaults when not parsed)

    PairFile() = default;
    PairFile(const PairFile&) = delete;
    PairFile& operator=(const PairFile&) = delete;
    ~PairFile() { wipe(); }

    // Zeroes the pairing's secret and the raw bytes.
    void wipe();
};

// Data folder + "sender-pair-v2.bin".
std::filesystem::path pair_file_path();

// True when "sender-pair-v2.bin" does not exist (file or path not found).
bool pairing_file_missing();

// "sender-pair.bin" (an older pairing file, never read) exists.
bool has_legacy_pair_file();

// The tray's active pairing, read from the file on every call (the selected
// cloud id under the tray main lock, the file after it): the cloud pairing when a cloud link is selected (never
// paired in this build), else load_pairing(). cloud_selected, when given,
// tells whether a cloud link is selected. The caller wipes the secret.
Pairing current_pairing(bool* cloud_selected = nullptr);

// The saved pairing; an unpaired default (ports 47821 and 9010) when the file
// is missing, larger than pair_file_max_bytes, does not open or does not parse.
Pairing load_pairing();

// Always an unpaired default: no cloud pairing is accepted in this build.
// "sender-pair-cloud.bin" is read (at most 1024 bytes) and its plaintext
// wiped, nothing more.
Pairing load_cloud_pairing(std::string_view expected_id);

// Opens the file (sharing read), requires 1..max bytes, reads all and
// unprotects it into text. False on any failure (text then empty).
bool read_protected_file(const std::filesystem::path& path, std::string& text, std::uint64_t max);

// Parses a record; wipes `text`. Not paired unless the record is well formed
// (see the file layout above) and its host is not empty.
Pairing parse_pair_record(std::string& text);
// The same, telling apart a malformed record (false) from a well-formed one.
bool parse_pair_record(std::string& text, Pairing& out);

// The record text (before protection); line 8 is derived from the secret and
// line 9 is the current UTC time. The caller wipes it.
std::string pair_record_text(std::string_view role, std::string_view name, std::string_view host, int port,
                             int media_port, const std::uint8_t secret[32]);

// Protects bytes and replaces the file with them through a new temporary file
// beside it (<path>.<pid>.<tid>.<tick>.<n>.tmp). False on any failure; the
// temporary file is then gone and the target as it was.
bool write_protected_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the file under "pair-write.lock" into `out`.
std::string read_pair_file(PairFile& out);

// Whether a pairing may start: the caller holds pair_op_lock, and the file is
// still as `file` saw it.
std::string check_pair_start(const qv::LockFile& pair_op_lock, const PairFile& file);

// Saves a new pairing unless the file changed since `file` was read. A file
// that held no usable pairing is kept as "...unreadable-<stamp>", and an
// older "sender-pair.bin" as "...superseded-<stamp>".
std::string save_pairing(const Pairing& pairing, const PairFile& file);

}  // namespace qvlink

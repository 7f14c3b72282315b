#pragma once
// The usage-data files on this PC: the moment sharing was first seen on, the
// last sample of numbers the sender added to its status messages, and the
// mark of the user's last local delete, which blocks any older write.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvdiag {

// The canonical member list of a members text (",\"name\":digits" pieces of
// the seven known names, each once), without the leading comma; empty when
// any rule is broken.
std::string telemetry_fields(std::string_view text);
// {"v":1,"at_utc_ms":<now>,"to":"live_pc","sent":{<members>}} and a line feed;
// empty when the members are not usable or it exceeds 1024 bytes.
std::string telemetry_sent_record(std::string_view members, std::int64_t now_ms);
// The number in "telemetry-sent.deleted": 0 when missing, -1 when unusable.
std::int64_t telemetry_deleted_mark(const std::filesystem::path& folder);
// Writes "telemetry-consent-since" once (its first time stays); false when
// the lock fails, a delete came later, or the write fails.
bool telemetry_consent_mark(const std::filesystem::path& folder, std::uint64_t now_ft, std::int64_t now_ms);
// Brings the consent file in line with the Streaming PC's answer (cached per process).
void telemetry_consent_apply(bool on, std::int64_t now_ms);
// The number in the data folder's consent file; 0 when missing or unreadable.
std::uint64_t telemetry_consent_since();
// Replaces "telemetry-sent.json" with the record unless a later delete forbids it.
bool telemetry_sent_save(const std::filesystem::path& folder, std::string_view record, std::int64_t now_ms);
// The stored record without trailing CR and LF when it has exactly the
// record's form (members in any order); empty otherwise.
std::string telemetry_sent_check(std::string_view text);
// Reads and checks "telemetry-sent.json" of a safe folder; `out` gets the
// record without its line feed, or stays empty (false).
bool telemetry_sent_load(const std::filesystem::path& folder, std::string& out);
// Writes a later deleted mark, then removes the sample, its temporary file
// and the consent file: -1 when nothing could be done, else how many of
// them are still there.
int telemetry_delete_local(const std::filesystem::path& folder);

}  // namespace qvdiag

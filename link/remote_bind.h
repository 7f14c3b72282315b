#pragma once
// The store of pairings bound by invite ("remote-bind-play.bin").
//
// This build has no pairing by invite. The sender loads the store once at
// start, drops pending records older than two minutes (rewriting the file
// when it dropped any) and refuses a pairing that the store still marks as
// bound. Nothing here adds records; they can only come from an existing file.
//
// The file is protected for the current user (description "Quorvane remote
// bind"); its plaintext is a list of lines, each ended by a line feed:
//   QVRS5 <store id or -> <A> <B> <C>
//   rec <kind> <id> <v1> <v2> <v3> <v4> <v5> <time> <n>
// with ids of 16 lower-case hex digits, values of 64 hex digits and decimal
// numbers. Unknown numbers and values are kept and written back unchanged.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qvlink {

// Kind 0 is a pending record that expires; any other kind lasts.
struct RemoteBindRecord {
    std::int32_t kind = 0;
    std::string id;
    std::array<std::array<std::uint8_t, 32>, 5> values{};
    std::uint64_t time = 0;      // Unix seconds when the record was made
    std::uint64_t n = 0;
    std::uint64_t deadline = 0;  // tick ms; computed at refresh, never stored

    RemoteBindRecord() = default;
    RemoteBindRecord(const RemoteBindRecord&) = default;
    RemoteBindRecord& operator=(const RemoteBindRecord&) = default;
    ~RemoteBindRecord();
};

struct RemoteBindContent {
    std::map<std::string, RemoteBindRecord> records;  // by id, ascending
    std::string id;                                   // empty or 16 hex digits
    std::uint64_t a = 0, b = 0, c = 0;
};

// Description the file is protected with.
inline constexpr std::string_view remote_bind_description = "Quorvane remote bind";

// Data folder + "remote-bind-play.bin".
std::filesystem::path remote_bind_path();

class RemoteBindStore {
public:
    // Pending records survive a refresh only while younger than this.
    static constexpr std::uint64_t pending_life_ms = 120000;

    // Loads the file at path and prunes what expired (saving when anything was
    // dropped). An unusable file leaves the store empty and the file as it is.
    void refresh(const std::filesystem::path& path);

    // True when kid is not empty, equals the store's id and a record with that
    // id exists.
    bool has_bind(std::string_view kid) const;

    // Replaces the content with the file's: true for a valid or a missing
    // file, false otherwise (the store is then empty).
    bool parse(const std::filesystem::path& path);

    // Drops pending records whose deadline is not after now_tick and saves
    // when it dropped any; the pruned content is kept either way.
    void prune(std::uint64_t now_tick);

    // Writes content to the store's path (temporary file, then replace). On
    // success the content becomes the store's. False when the path is empty
    // or any step fails (no temporary file is left behind).
    bool save(const RemoteBindContent& content);

    // The file text of content (before protection).
    static std::string serialize(const RemoteBindContent& content);
    // Reads a file text; false when any line does not match.
    static bool parse_text(std::string_view text, RemoteBindContent& out);

    // A copy of the content and the path (for tests and diagnostics).
    RemoteBindContent content() const;
    std::filesystem::path path() const;

private:
    bool parse_locked(const std::filesystem::path& path);
    void prune_locked(std::uint64_t now_tick);
    bool save_locked(const RemoteBindContent& content);

    mutable std::mutex mu_;
    RemoteBindContent content_;
    std::filesystem::path path_;
};

// The process-wide store the sender consults at start.
RemoteBindStore& remote_bind_store();

// What the sender prints (on standard error, then exits with code 7) when its
// pairing was made by invite.
inline constexpr std::string_view invite_refusal_text =
    "This pairing was made by invite, which this version does not have. Forget the streaming PC "
    "and pair again with its code.";

// The start-up check: refreshes the process-wide store from remote_bind_path
// and answers whether it marks the pairing id as bound.
bool pairing_bound_by_invite(std::string_view kid);

}  // namespace qvlink

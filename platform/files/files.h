#pragma once
// This folder is the file service: files and their sharing, the known
// folders, private folders and raw descriptor reads and writes.
//
// Files with the sharing rules the product code was designed around.
//
// An open names the access it wants (read, write, append, delete, attributes)
// and what it lets others do at the same time (share read, write, delete). An
// open that conflicts with one already in force fails with
// Err::sharing_violation, between processes and within one process alike
// (every open is its own holder). Renaming or deleting a file needs delete
// access, so it fails while someone holds the file without delete sharing.
//
// Other rules kept:
// - "file not found" (the name is missing) and "path not found" (a folder on
//   the way is missing) are told apart;
// - a symbolic link is a reparse point: opens follow it unless
//   open_reparse_point is given, attribute queries never follow it;
// - a file without the owner's write bit is read-only: it cannot be opened for
//   writing, replaced or deleted (access denied), whoever the caller is;
// - times are file times: 100 ns units since 1601-01-01 UTC;
// - files are created 0600 and folders 0700 (per-user data).
//
// Fault points (platform/fault.h), keyed by the path as given
// (path.string()):
//   files.open.denied:<path>      open fails with access denied
//   files.open.sharing:<path>     open fails with a sharing violation
//   files.write.short:<path>      a write stores half the bytes and reports it
//   files.write.fail:<path>       a write fails (disk full)
//   files.read.fail:<path>        a read fails (i/o error)
//   files.flush.fail:<path>       flush fails (i/o error)
//   files.move.denied:<path>      a move from or to the path is denied
//   files.delete.denied:<path>    deleting the path is denied
//   files.mkdir.denied:<path>     creating the folder is denied
//   files.attributes.fail:<path>  attributes cannot be read (access denied)
//   files.settime.fail:<path>     setting the file's times fails (access denied)
//   files.list.fail:<folder>      listing the folder fails (access denied)
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvplat {

namespace file_access {
inline constexpr unsigned none = 0;
inline constexpr unsigned read = 1;        // read data
inline constexpr unsigned write = 2;       // write data anywhere
inline constexpr unsigned append = 4;      // write data at the end only
inline constexpr unsigned remove = 8;      // delete or rename (Windows DELETE)
inline constexpr unsigned attributes = 16; // read and set attributes and times
}  // namespace file_access

namespace file_share {
inline constexpr unsigned none = 0;
inline constexpr unsigned read = 1;
inline constexpr unsigned write = 2;
inline constexpr unsigned remove = 4;
inline constexpr unsigned all = read | write | remove;
}  // namespace file_share

enum class Disposition {
    create_new,         // fail with file_exists when the name exists
    create_always,      // create, or empty an existing file
    open_always,        // open, or create when missing
    open_existing,      // fail with file_not_found when missing
    truncate_existing,  // open an existing file and empty it
};

namespace open_flag {
inline constexpr unsigned none = 0;
inline constexpr unsigned open_reparse_point = 1;  // a symbolic link is opened itself, not followed
inline constexpr unsigned delete_on_close = 2;     // the name is removed when this holder closes
inline constexpr unsigned write_through = 4;       // every write reaches the disk before it returns
inline constexpr unsigned hidden = 8;              // accepted for fidelity; no effect here
inline constexpr unsigned directory = 16;          // allow opening a folder (attributes only)
// A missing file gives file_not_found whether or not its folder exists: for
// callers that treat both alike, saving the look at the folder.
inline constexpr unsigned missing_as_one = 32;
}  // namespace open_flag

struct OpenOptions {
    unsigned access = file_access::read;
    unsigned share = file_share::read;
    Disposition disposition = Disposition::open_existing;
    unsigned flags = open_flag::none;
};

// Identity of a file: stays the same while the file exists, whatever its name,
// and is not given to a file made later (index plus generation).
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t generation = 0;
    bool operator==(const FileId&) const = default;
};

struct FileInfo {
    bool directory = false;
    bool reparse_point = false;
    bool read_only = false;
    std::uint64_t size = 0;
    std::uint64_t write_time = 0;  // file time
    std::uint64_t change_time = 0;  // file time of the last change to the contents or the attributes
    FileId id;
};

// An open file. Move-only; closing releases the holder's sharing claims (and
// removes the name first when opened with delete_on_close).
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    void close();

    // One read of at most `size` bytes at the current position; got = 0 at the end.
    Err read(void* buffer, std::size_t size, std::size_t& got);
    // One write of the bytes; `written` tells how many were stored.
    Err write(std::string_view bytes, std::size_t& written);
    Err read_at(std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got);
    Err write_at(std::uint64_t offset, std::string_view bytes, std::size_t& written);
    Err seek(std::uint64_t offset);
    Err set_size(std::uint64_t size);
    // Flushes data and metadata to the disk.
    Err flush();

    Err info(FileInfo& out) const;
    Err size(std::uint64_t& out) const;
    // Sets the last-write time; the last-access time is left alone.
    Err set_write_time(std::uint64_t file_time);

    const std::filesystem::path& path() const { return path_; }
    // The descriptor, for other parts of the platform layer (child stdio).
    int native_fd() const { return fd_; }

private:
    friend Err open_file(const std::filesystem::path&, const OpenOptions&, File&);
    friend Err sealed_copy(File& source, File& out);  // platform/installer/sealed_copy.h
    int fd_ = -1;
    bool link_ = false;  // opened a symbolic link itself (no data access)
    bool delete_on_close_ = false;
    bool write_through_ = false;
    unsigned access_ = 0;
    std::filesystem::path path_;
};

// Opens or creates a file. On failure `out` is left closed.
Err open_file(const std::filesystem::path& path, const OpenOptions& options, File& out);

namespace move_flag {
inline constexpr unsigned none = 0;
inline constexpr unsigned replace_existing = 1;
inline constexpr unsigned write_through = 2;  // file and folder flushed before returning
}  // namespace move_flag

// Renames a file (or folder). Without replace_existing an existing target gives
// already_exists. Errors: sharing_violation when the source is held without
// delete sharing; access_denied when the target is a folder, read-only or held
// without delete sharing.
Err move_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);

// Deletes a file (a symbolic link itself, never its target).
Err delete_file(const std::filesystem::path& path);

// Creates one folder (mode 0700); already_exists when the name exists.
Err create_directory(const std::filesystem::path& path);
Err remove_directory(const std::filesystem::path& path);

// How a missing name is answered: file_not_found or path_not_found as its
// folder exists or not, or file_not_found either way (no look at the folder).
enum class Missing { told_apart, as_one };

// Attributes of the name itself (a symbolic link is not followed).
Err get_attributes(const std::filesystem::path& path, FileInfo& out, Missing missing = Missing::told_apart);

// Sets or clears the read-only attribute.
Err set_read_only(const std::filesystem::path& path, bool read_only);

struct DirEntry {
    std::string name;
    FileInfo info;  // of the entry itself (links not followed)
};

// Entries of `folder` whose names match `pattern` (Windows wildcards: '*' any
// run, '?' one character, ASCII letters compared without case; "*" and "*.*"
// match everything), without "." and "..", sorted by name. Errors:
// path_not_found for a missing folder, file_not_found when nothing matches.
Err list_directory(const std::filesystem::path& folder, std::string_view pattern,
                   std::vector<DirEntry>& out);

// Whether a name matches a Windows wildcard pattern (as list_directory uses it).
bool wildcard_match(std::string_view pattern, std::string_view name);

// The real wall clock as the file system stamps file times with it: never
// pinned by the tests' wall-clock override.
std::uint64_t file_system_time_now();

}  // namespace qvplat

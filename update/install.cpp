// An install: the offered update is checked again, downloaded into a fresh
// private folder, copied into a sealed memory file, verified through that
// copy (size, SHA-256 from the signed feed, publisher signature, version
// block), and started from that same copy; then the tray quits so the
// installer can replace it.
// Nothing runs before every check has passed.
#include <chrono>
#include <thread>

#include "common/bytes/hex.h"
#include "common/bytes/sha256.h"
#include "common/text/text_parse.h"
#include "common/time.h"
#include "platform/files/files.h"
#include "platform/installer/launch.h"
#include "platform/installer/sealed_copy.h"
#include "platform/keys/random.h"
#include "update/fetch.h"
#include "update/installer_checks.h"
#include "update/updater.h"

namespace qvupdate {
namespace {

constexpr std::size_t kPiece = 65536;

bool is_link(const std::filesystem::path& p) {
    qvplat::FileInfo info;
    return qvplat::get_attributes(p, info) != qvplat::Err::ok || info.reparse_point;
}

bool make_folder(const std::filesystem::path& p) {
    const qvplat::Err e = qvplat::create_directory(p);
    return e == qvplat::Err::ok || e == qvplat::Err::already_exists;
}

// Earlier attempts: files go, folders are emptied of their files and removed
// (a folder still holding folders stays). Links are never followed or removed.
void empty_update_folder(const std::filesystem::path& folder) {
    std::vector<qvplat::DirEntry> entries;
    if (qvplat::list_directory(folder, "*", entries) != qvplat::Err::ok) return;
    for (const auto& e : entries) {
        const auto path = folder / e.name;
        if (e.info.reparse_point) continue;
        if (!e.info.directory) {
            (void)qvplat::delete_file(path);
            continue;
        }
        std::vector<qvplat::DirEntry> inner;
        if (qvplat::list_directory(path, "*", inner) == qvplat::Err::ok)
            for (const auto& f : inner)
                if (!f.info.directory) (void)qvplat::delete_file(path / f.name);
        (void)qvplat::remove_directory(path);
    }
}

// The sealed copy hashed from its start, piece by piece.
bool rehash_matches(qvplat::File& f, const FeedRecord& feed) {
    if (f.seek(0) != qvplat::Err::ok) return false;
    qv::Sha256 h;
    std::string piece(kPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (f.read(piece.data(), piece.size(), got) != qvplat::Err::ok) return false;
        if (got == 0) break;
        total += got;
        h.update(piece.data(), got);
    }
    return total == feed.size && h.finish_hex() == feed.sha256;
}

}  // namespace

void Updater::discard_download(const std::filesystem::path& installer, const std::filesystem::path& folder,
                               const std::string& reason, const std::string& message) {
    (void)qvplat::delete_file(installer);
    (void)qvplat::remove_directory(folder);
    set_state("available", reason, message);
}

void Updater::install() {
    if (auto why = safety_reason()) return set_state("deferred", *why, "");
    std::string offered, offered_hash;
    {
        std::lock_guard lock(lock_);
        offered = latest_;
        offered_hash = accepted_.sha256;
    }
    if (!check()) return;
    FeedRecord feed;
    {
        std::lock_guard lock(lock_);
        feed = accepted_;
    }
    if (offered.empty() || qv::compare_versions(feed.version.c_str(), offered.c_str()) < 0)
        return set_state("available", "none", "");
    if (feed.version != offered || feed.sha256 != offered_hash)
        return set_state("available", "changed", "A different update was found. Check it, then press Update again.");

    const std::filesystem::path update_folder = data_folder_ / "update";
    if (!make_folder(data_folder_) || !make_folder(update_folder) || is_link(data_folder_) || is_link(update_folder))
        return set_state("available", "launch_failed", "the update folder is a link");
    empty_update_folder(update_folder);
    unsigned char rnd[8];
    if (!qvplat::random_bytes(rnd, sizeof rnd)) return set_state("available", "launch_failed", "no random numbers");
    const std::filesystem::path folder = update_folder / qv::hex_lower(rnd, sizeof rnd);
    if (qvplat::create_directory(folder) != qvplat::Err::ok)
        return set_state("available", "launch_failed", "couldn't make a private download folder");
    const std::filesystem::path installer = folder / kInstallerName;
    {
        std::lock_guard lock(lock_);
        state_ = "downloading";
        reason_ = "none";
        message_.clear();
        downloaded_.store(0);
        download_size_ = static_cast<std::int64_t>(feed.size);
        private_folder_ = folder;
    }

    // Downloaded into a new file only this user can read (0600 in a 0700 folder).
    std::string error;
    bool fetched = false;
    qv::Sha256 hash;
    {
        qvplat::File out;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::write;
        o.share = qvplat::file_share::none;
        o.disposition = qvplat::Disposition::create_new;
        if (qvplat::open_file(installer, o, out) == qvplat::Err::ok) {
            FetchSinks sinks;
            sinks.file = &out;
            sinks.hash = &hash;
            sinks.progress = &downloaded_;
            fetched = fetch_https(feed.url, sinks, feed.size, error, 30000);
            out.close();
        }
    }
    if (!fetched) return discard_download(installer, folder, "download_failed", error.empty() ? "couldn't save the download" : error);
    if (downloaded_.load() != static_cast<std::int64_t>(feed.size))
        return discard_download(installer, folder, "bad_package", "the download has the wrong size");
    if (hash.finish_hex() != feed.sha256)
        return discard_download(installer, folder, "bad_package", "the download doesn't match the signed update list");
    set_state("downloading", "verifying", "");

    // While this descriptor is held the file cannot be renamed or deleted.
    // Keeping writers out of it is not in our power (another program's write
    // is not bound by our sharing rules), so every check and the launch go
    // through a sealed copy instead: nothing can change it after it is made,
    // and a change made before is caught by the hash.
    qvplat::File held;
    qvplat::OpenOptions ro;
    ro.access = qvplat::file_access::read;
    ro.share = qvplat::file_share::read;
    if (qvplat::open_file(installer, ro, held) != qvplat::Err::ok)
        return discard_download(installer, folder, "bad_package", "couldn't reopen the download");
    qvplat::File sealed;
    auto drop = [&](const std::string& reason, const std::string& message) {
        sealed.close();
        held.close();
        discard_download(installer, folder, reason, message);
    };
    if (qvplat::sealed_copy(held, sealed) != qvplat::Err::ok) return drop("bad_package", "couldn't reopen the download");
    if (!rehash_matches(sealed, feed)) return drop("bad_package", "the saved download changed");
    if (!check_publisher(installer, error, sealed) ||
        !check_installer_version(installer, kind_ == 0, feed.version, error, sealed))
        return drop("bad_package", error);
    if (qv::unix_now() >= feed.expires_unix) {
        drop("bad_feed", "");
        return set_state("untrusted", "bad_feed", "the update list expired during the download");
    }
    if (auto why = safety_reason()) {
        drop(*why, "");
        return set_state("deferred", *why, "");
    }

    const std::vector<std::string> argv = {installer.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                           "/WAITAPP=60", "/RELAUNCH=1", "/LOG=" + (folder / "setup.log").string()};
    const bool jobbed = qvplat::in_job();
    bool started = false;
    if (jobbed) started = qvplat::launch_from_file(sealed, argv, folder, true) == qvplat::Err::ok;
    if (!started) started = qvplat::launch_from_file(sealed, argv, folder, false) == qvplat::Err::ok;
    if (!started) {
        return set_state("available", "launch_failed",
                         jobbed ? "Quorvane in OBS is too old to update itself: close OBS and run Quorvane-Setup.exe"
                                : "the installer didn't start");
    }
    set_state("installing", "restarting", "");
    if (quit_hook_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        quit_hook_();
    }
    sealed.close();
    held.close();
}

}  // namespace qvupdate

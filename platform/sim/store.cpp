#include "platform/sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/system/system_look.h"
#include "platform/unique_fd.h"

namespace qvplat::sim {
namespace fs = std::filesystem;

namespace {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Stat of a file; nullopt when it does not exist or cannot be read.
std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

bool read_whole(const fs::path& p, std::string& out) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Parsed JSON files, keyed by path and re-read when the file changes.
struct CachedFile {
    FileStamp stamp;
    Json doc;
    bool valid = false;
};

// The signature a SystemLook on this thread keeps, and how deep the looks nest.
thread_local int t_look_depth = 0;
thread_local std::optional<std::string> t_look_signature;

// The thread's own change is seen at its next query, look or not.
void forget_look_signature() { t_look_signature.reset(); }

// The signature as the files stand now.
std::string current_signature();

std::mutex g_cache_mu;
std::map<std::string, CachedFile> g_cache;

// Reads and parses a JSON file through the cache. nullopt when the file does
// not exist; a file that does not parse gives nullopt and, when `error` is
// given, a text saying so there.
std::optional<Json> load_json(const fs::path& p, std::string* error = nullptr) {
    auto broken = [&] {
        if (error != nullptr) *error = p.string() + " is not valid JSON";
        return std::nullopt;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto st = stamp_of(p);
        if (!st) return std::nullopt;
        {
            std::lock_guard lk(g_cache_mu);
            auto it = g_cache.find(p.string());
            if (it != g_cache.end() && it->second.stamp == *st) {
                if (!it->second.valid) return broken();
                return it->second.doc;
            }
        }
        std::string text;
        if (!read_whole(p, text)) continue;
        auto after = stamp_of(p);
        if (!after || !(*after == *st)) continue;  // replaced while reading
        CachedFile entry;
        entry.stamp = *st;
        entry.doc = Json::parse(text, nullptr, false);
        entry.valid = !entry.doc.is_discarded();
        std::lock_guard lk(g_cache_mu);
        g_cache[p.string()] = entry;
        if (!entry.valid) return broken();
        return entry.doc;
    }
    return std::nullopt;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& sections() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> s = {
        {"desktop", {"adapters", "windows", "foreground"}},
        {"processes", {"processes"}},
        {"services", {"services"}},
        {"registry", {"registry"}},
        {"devices", {"audio", "cameras", "mf_fails"}},
        {"capture", {"pointer", "capture"}},
    };
    return s;
}

bool known_section(std::string_view name) {
    if (name == "system") return true;
    for (auto& [n, m] : sections())
        if (n == name) return true;
    return false;
}

// In-process state when no machine folder is set, and its lock.
std::mutex g_mem_mu;
std::map<std::string, Json> g_mem_state;
unsigned long long g_mem_generation = 0;

Json pick_members(const Json& doc, std::string_view section) {
    Json out = Json::object();
    if (!doc.is_object()) return out;
    auto members = section_members(section);
    if (section == "system") {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            bool owned = false;
            for (auto& [n, m] : sections())
                for (auto& k : m)
                    if (k == it.key()) owned = true;
            if (!owned) out[it.key()] = it.value();
        }
        return out;
    }
    for (auto& k : members)
        if (doc.contains(k)) out[k] = doc[k];
    return out;
}

fs::path state_file(const fs::path& root, std::string_view section) {
    return root / "state" / (std::string(section) + ".json");
}

// Writes a state file through a temporary file and a rename. Readers know a
// file by its stamp (inode, size, times); file times tick only once per
// scheduler tick and a freed inode number comes back, so two quick writes of
// the same size could look alike. Each write therefore gets a modification
// time strictly after the previous one's, to the nanosecond. Called under the
// state lock.
Err write_atomic(const fs::path& target, const std::string& text) {
    fs::path tmp = target;
    tmp += ".tmp." + std::to_string(::getpid());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) return err_from_errno(errno);
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            Err e = err_from_errno(errno);
            ::unlink(tmp.c_str());
            return e;
        }
        off += static_cast<std::size_t>(n);
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long mtime = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    if (auto prev = stamp_of(target); prev && prev->mtime_ns >= mtime) mtime = prev->mtime_ns + 1;
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(mtime / 1000000000LL), static_cast<long>(mtime % 1000000000LL)}};
    if (::futimens(fd.get(), times) != 0) {
        Err e = err_from_errno(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Err e = err_from_errno(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return Err::ok;
}

// Runs fn holding <root>/state/.lock (flock, shared by every process using
// the machine); the lock goes when the descriptor closes.
Err under_folder_lock(const fs::path& root, const std::function<Err()>& fn) {
    std::error_code ec;
    fs::create_directories(root / "state", ec);
    if (ec) return err_from_errno(ec.value());
    fs::path lock_path = root / "state" / ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.ok()) return err_from_errno(errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return err_from_errno(errno);
    }
    return fn();
}

// Runs fn holding <root>/state/.lock shared: no update of several sections
// is seen half done. Without a lock file the read goes ahead unlocked.
template <class Fn>
auto under_folder_read_lock(const fs::path& root, Fn fn) {
    std::error_code ec;
    fs::create_directories(root / "state", ec);
    UniqueFd lock(::open((root / "state" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.ok()) {
        while (::flock(lock.get(), LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    return fn();
}

// The seed, or an error when machine.json exists but does not parse.
std::optional<Json> seed_checked(std::string& error) {
    auto root = folder();
    if (root) {
        auto doc = load_json(*root / "machine.json", &error);
        if (!error.empty()) return std::nullopt;
        if (doc && !doc->is_object()) {
            error = (*root / "machine.json").string() + " is not a JSON object";
            return std::nullopt;
        }
        if (doc) return *doc;
    }
    return default_machine();
}

}  // namespace

std::optional<fs::path> folder() {
    const char* v = std::getenv("QUORVANE_SIM");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

Json seed() {
    auto root = folder();
    if (root) {
        auto doc = load_json(*root / "machine.json");
        if (doc && doc->is_object()) return *doc;
    }
    return default_machine();
}

const std::vector<std::string>& section_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (auto& [s, m] : sections()) n.push_back(s);
        n.push_back("system");
        return n;
    }();
    return names;
}

std::vector<std::string> section_members(std::string_view section) {
    for (auto& [n, m] : sections())
        if (n == section) return m;
    return {};
}

Json section(std::string_view name) {
    auto root = folder();
    if (root) {
        auto doc = load_json(state_file(*root, name));
        if (doc && doc->is_object()) return *doc;
    } else {
        std::lock_guard lk(g_mem_mu);
        auto it = g_mem_state.find(std::string(name));
        if (it != g_mem_state.end()) return it->second;
    }
    return pick_members(seed(), name);
}

Json current() {
    std::string error;
    auto doc = current_checked(error);
    return doc ? *doc : Json(Json::object());
}

std::optional<Json> current_checked(std::string& error) {
    error.clear();
    auto build = [&]() -> std::optional<Json> {
        auto base = seed_checked(error);
        if (!base) return std::nullopt;
        Json doc = Json::object();
        auto root = folder();
        for (auto& name : section_names()) {
            Json part;
            if (root) {
                auto st = load_json(state_file(*root, name), &error);
                if (!error.empty()) return std::nullopt;
                part = st && st->is_object() ? *st : pick_members(*base, name);
            } else {
                auto it = g_mem_state.find(name);
                part = it != g_mem_state.end() ? it->second : pick_members(*base, name);
            }
            for (auto it = part.begin(); it != part.end(); ++it) doc[it.key()] = it.value();
        }
        return doc;
    };
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        return build();
    }
    return under_folder_read_lock(*root, build);
}

Err update(std::string_view name, const std::function<void(Json&)>& change) {
    return update_sections({std::string(name)}, [&](std::vector<Json>& docs) { change(docs[0]); });
}

Err update_sections(const std::vector<std::string>& names, const std::function<void(std::vector<Json>&)>& change) {
    forget_look_signature();
    for (auto& name : names)
        if (!known_section(name)) return Err::invalid_parameter;
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        std::vector<Json> docs;
        for (auto& name : names) {
            auto it = g_mem_state.find(name);
            docs.push_back(it != g_mem_state.end() ? it->second : pick_members(seed(), name));
        }
        change(docs);
        for (std::size_t i = 0; i < names.size(); ++i) g_mem_state[names[i]] = std::move(docs[i]);
        ++g_mem_generation;
        return Err::ok;
    }
    return under_folder_lock(*root, [&] {
        std::vector<Json> docs;
        for (auto& name : names) docs.push_back(section(name));
        change(docs);
        for (auto& doc : docs)
            if (!doc.is_object()) return Err::invalid_parameter;
        for (std::size_t i = 0; i < names.size(); ++i) {
            Err e = write_atomic(state_file(*root, names[i]),
                                 docs[i].dump(1, ' ', false, Json::error_handler_t::replace));
            if (e != Err::ok) return e;
        }
        return Err::ok;
    });
}

Err with_state_lock(const std::function<Err()>& fn) {
    auto root = folder();
    if (!root) {
        static std::mutex mu;
        std::lock_guard lk(mu);
        return fn();
    }
    return under_folder_lock(*root, fn);
}

std::string signature() {
    if (t_look_depth > 0 && t_look_signature) return *t_look_signature;
    std::string sig = current_signature();
    if (t_look_depth > 0) t_look_signature = sig;
    return sig;
}

bool signature_kept() { return t_look_depth > 0 && t_look_signature.has_value(); }

namespace {

// The state files one thread last found missing, with the state folder's
// times then.
struct MissingSections {
    std::string root;
    struct stat folder {};
    bool settled = false;
    std::vector<bool> missing;
};
thread_local MissingSections t_missing;

constexpr long long default_folder_settle_ns = 2'000'000'000LL;
std::atomic<long long> g_folder_settle_ns{default_folder_settle_ns};

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

bool same_times(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && ns_of(a.st_mtim) == ns_of(b.st_mtim) &&
           ns_of(a.st_ctim) == ns_of(b.st_ctim);
}

// File times come from a coarse clock: an entry made in the same tick as the
// folder's last change could leave its times as they were.
bool folder_settled(const struct stat& dir) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long newest = std::max(ns_of(dir.st_mtim), ns_of(dir.st_ctim));
    return ns_of(now) - newest >= g_folder_settle_ns.load(std::memory_order_relaxed);
}

// Built from plain texts: the state poll asks for it first in every look,
// and path objects cost more than the stat calls.
std::string current_signature() {
    const char* v = std::getenv("QUORVANE_SIM");
    if (v == nullptr || *v == '\0') {
        std::lock_guard lk(g_mem_mu);
        return "mem:" + std::to_string(g_mem_generation);
    }
    const std::string root(v);
    std::string sig = root;
    sig.reserve(root.size() + 8 * 96);
    std::string file;
    auto number = [&](long long n) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        sig.append(buf, r.ptr);
    };
    auto add = [&](std::string_view tail) {
        file.assign(root);
        file += tail;
        sig += '|';
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return;
        number(static_cast<long long>(st.st_dev));
        sig += ':';
        number(static_cast<long long>(st.st_ino));
        sig += ':';
        number(static_cast<long long>(st.st_size));
        sig += ':';
        number(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
        sig += ':';
        number(static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec);
    };
    add("/machine.json");
    // Most state files do not exist; while the folder stands as it was when
    // they were found missing (no entry made, renamed or removed since, and
    // it had settled then), they still are, and are not asked again. Files
    // that exist are always asked: a change in place leaves the folder alone.
    MissingSections& known = t_missing;
    file.assign(root);
    file += "/state";
    struct stat dir {};
    const bool have_dir = ::stat(file.c_str(), &dir) == 0;
    const bool trusted = have_dir && known.settled && known.root == root && same_times(known.folder, dir);
    const auto& names = section_names();
    if (!trusted) known.missing.assign(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (trusted && known.missing[i]) {
            sig += '|';
            continue;
        }
        const std::size_t before = sig.size();
        add("/state/" + names[i] + ".json");
        known.missing[i] = sig.size() == before + 1;
    }
    known.root = root;
    known.folder = dir;
    known.settled = have_dir && folder_settled(dir);
    return sig;
}

}  // namespace

void set_state_folder_settle_ns(long long ns) {
    g_folder_settle_ns.store(ns < 0 ? default_folder_settle_ns : ns, std::memory_order_relaxed);
}

Err reset_state() {
    forget_look_signature();
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        g_mem_state.clear();
        ++g_mem_generation;
        return Err::ok;
    }
    std::error_code ec;
    for (auto& name : section_names()) {
        fs::remove(state_file(*root, name), ec);
        if (ec) return err_from_errno(ec.value());
    }
    return Err::ok;
}

}  // namespace qvplat::sim

namespace qvplat {

namespace {
thread_local std::uint64_t t_look_number = 0;  // of the current outermost look
thread_local std::uint64_t t_looks_made = 0;
}  // namespace

SystemLook::SystemLook() {
    if (sim::t_look_depth++ == 0) t_look_number = ++t_looks_made;
}

SystemLook::~SystemLook() {
    if (--sim::t_look_depth == 0) {
        sim::forget_look_signature();
        t_look_number = 0;
    }
}

std::uint64_t current_system_look() { return t_look_number; }

}  // namespace qvplat

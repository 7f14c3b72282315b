/*
 * Routes the waiting-screen picture requests: it checks body size, path and method in that order,
 * then answers reads from the cache folder or hands an action to its own function. Reads take no
 * lock, so they still answer while an action runs.
 */
#include "remote/picture/picture_api.h"

#include <mutex>

#include "common/files/data_folder.h"
#include "remote/api_errors.h"
#include "remote/picture/picture_cache.h"
#include "remote/picture/picture_pick.h"
#include "remote/picture/picture_transfer.h"

namespace qvremote {
namespace {

std::mutex brbpic_lock;

}  // namespace

std::string brbpic_api(const std::string& method, const std::string& path, const std::string& body, int& status) {
    status = 200;
    if (body.size() >= 1025) {
        status = 413;
        return api_error_word("too-big");
    }
    const std::string prefix = "/api/brbpic/";
    // A path outside the prefix gives an empty op, which falls through to the 404.
    const std::string op = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : std::string();
    if (op == "status" || op == "thumb") {
        if (method != "GET") {
            status = 405;
            return api_error_word("method");
        }
        const std::filesystem::path folder = qv::data_folder_path();
        BrbPicMeta meta;
        // The thumbnail too is served only when the cached JPEG matches its record.
        const bool have = !folder.empty() && brb_cache_read(folder, meta);
        if (op == "status") return std::string("{\"ok\":true,\"have\":") + (have ? "true," : "false,") + brb_meta_members(meta) + "}";
        return "{\"ok\":true,\"thumb\":\"" + (have ? brb_thumb_data_url(folder) : std::string()) + "\"}";
    }
    if (op == "pick" || op == "send" || op == "clear") {
        if (method != "POST") {
            status = 405;
            return api_error_word("method");
        }
        // Held until the action returns; try_to_lock makes a second request return instead of
        // queueing, with status still 200.
        std::unique_lock<std::mutex> lock(brbpic_lock, std::try_to_lock);
        if (!lock.owns_lock()) return api_error_word("busy");
        if (op == "pick") return brb_pick_picture();
        if (op == "send") return qvbrbpicapi::send_api();
        return qvbrbpicapi::clear_api();
    }
    status = 404;
    return api_error_word("unknown");
}

}  // namespace qvremote

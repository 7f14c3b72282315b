/*
 * Keeps and checks the send-sound choice, and builds the replies on missing roles and playback
 * devices. A posted choice must pass the app-list rules before it is saved, and a loaded one is
 * checked by the same rules again, so a bad list in the file does not reach callers. Loading goes
 * through the shared file cache. The role and device lists are worked out afresh on each call and
 * keep no state.
 */
#include "tray/sound/send_sound.h"

#include <array>
#include <mutex>
#include <vector>

#include "common/files/atomic_write.h"
#include "common/files/file_cache.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/text/text_parse.h"
#include "platform/audio/com_scope.h"
#include "platform/audio/sound_capture.h"
#include "tray/sound/sound_files.h"

namespace qv {

namespace {

bool valid_item(std::string_view item) {
    // Five bytes is the shortest name, one character before .exe.
    if (item.size() < 5 || item.size() > 64) return false;
    for (unsigned char c : item) {
        if (c < 32 || c == 127) return false;
        if (std::string_view("\"\\/:*?<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return equals_nocase(item.substr(item.size() - 4), ".exe");
}

qvweb::ApiReply json_reply(int status, std::string body) { return {status, "", std::move(body), ""}; }

}  // namespace

bool valid_app_list(std::string_view list) {
    if (list.empty()) return true;
    int items = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = list.find(',', at);
        const std::string_view item = list.substr(at, comma == std::string_view::npos ? list.npos : comma - at);
        // A leading, trailing or doubled comma yields an empty item, which is refused here.
        if (++items > 6 || !valid_item(item)) return false;
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

SendSound load_send_sound(const std::filesystem::path& folder) {
    SendSound s;
    std::string text;
    // A full list is 6 * 64 + 5 = 389 bytes, well inside the 1023 read.
    const std::filesystem::path file = folder / "send-sound.txt";
    // Read on every state poll; the cache reads it again only once it changed.
    if (!small_file_cache().read(file, [&file](std::string& out) { return read_file_prefix(file, 1023, out); }, text))
        return s;
    s.desktop = !text.empty() && text[0] == '1';
    if (const std::size_t nl = text.find('\n'); nl != std::string::npos) {
        // Takes all the text after the first line, so a further line leaves a line break inside
        // the list and valid_app_list refuses it.
        std::string list = text.substr(nl + 1);
        while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
        if (valid_app_list(list)) s.apps = std::move(list);
    }
    return s;
}

bool save_send_sound(const std::filesystem::path& folder, const SendSound& s) {
    static std::mutex save_lock;
    std::lock_guard guard(save_lock);
    return atomic_write_tmp(folder / "send-sound.txt", std::string(s.desktop ? "1" : "0") + "\n" + s.apps + "\n");
}

qvweb::ApiReply soundpick_api(const std::filesystem::path& folder, std::string_view body) {
    SendSound s;
    s.desktop = json_field_int(body, "desktop") == 1;
    s.apps = json_field_str(body, "apps");
    // Counted before the rules are checked, so too many apps get their own message: a.exe,b.exe
    // has one comma and counts as 2.
    std::size_t count = s.apps.empty() ? 0 : 1;
    for (char c : s.apps) count += c == ',' ? 1 : 0;
    if (count > 6) return json_reply(400, "{\"error\":\"Up to 6 apps\"}");
    if (!valid_app_list(s.apps)) return json_reply(400, "{\"error\":\"apps\"}");
    if (!save_send_sound(folder, s)) return json_reply(500, "{\"error\":\"save\"}");
    return json_reply(200, "{\"ok\":1}");
}

std::string roles_missing_list(std::string_view status) {
    if (status.size() <= 16) return "[]";
    const std::string_view key = "\"roles_missing\":[";
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) return "[]";
    const std::size_t end = status.find(']', at + key.size());
    if (end == std::string_view::npos) return "[]";
    // Ends the search at the closing bracket, so a role named later in the status is not picked
    // up.
    const std::string_view stretch = status.substr(at, end - at);
    std::string out = "[";
    for (std::string_view role : {"Game", "Chat", "Music", "Alerts"}) {
        // The quotes in the search keep a longer name that contains a role from matching.
        if (stretch.find("\"" + std::string(role) + "\"") == std::string_view::npos) continue;
        if (out.size() > 1) out += ',';
        out += '"';
        out += role;
        out += '"';
    }
    return out + "]";
}

std::string audio_endpoints_json() {
    if (qvplat::open_device_enumerator() != qvplat::hr_ok) return {};
    const std::string default_id = qvplat::default_playback_endpoint("console");
    std::vector<qvplat::PlaybackEndpoint> all;
    if (qvplat::playback_endpoints(all) != qvplat::hr_ok) return {};
    std::string out = "{\"endpoints\":[";
    int n = 0;
    for (const auto& e : all) {
        // Skipped before counting, so inactive devices do not use up the 32 places.
        if (e.state != "active") continue;
        if (n == 32) break;
        if (n++ > 0) out += ',';
        out += "{\"id\":\"" + json_escape(e.id) + "\",\"name\":\"" + json_escape(e.name) + "\",\"default\":";
        // With no default device known, each entry gets 0.
        out += !default_id.empty() && e.id == default_id ? '1' : '0';
        out += '}';
    }
    return out + "]}";
}

qvweb::ApiReply audio_endpoints_api() {
    const qvplat::ComScope com;
    // With no active device the text is still an object with an empty list and the status is 200;
    // empty text means a failure.
    std::string text = com.ok() ? audio_endpoints_json() : std::string();
    if (text.empty()) return json_reply(503, "{\"error\":\"Couldn't list your playback devices. Try again.\"}");
    return json_reply(200, std::move(text));
}

}  // namespace qv

#pragma once
// The tray's sound choices outside keep-off: the window-capture send-sound
// setting (send-sound.txt), the app-list rules, the playback-device list for
// the sound-channel roles and the roles the sender could not find.
#include <filesystem>
#include <string>
#include <string_view>

#include "web/api_slots.h"

namespace qv {

using qvweb::SendSound;

// The empty text, or 1 to 6 program names separated by single commas; each
// 5..64 bytes, no control byte, no 127, none of "\/:*?<>|, ending ".exe" in any case.
bool valid_app_list(std::string_view list);

// send-sound.txt of the folder: "<0|1>\n<list>\n". Missing or unreadable gives
// the defaults; a list that breaks the rules is dropped, the flag kept.
SendSound load_send_sound(const std::filesystem::path& folder);
// Replaces the file whole. Saves in one process are serialised: they share the
// temporary file beside the target.
bool save_send_sound(const std::filesystem::path& folder, const SendSound& s);

// POST /api/soundpick: {"desktop":0|1,"apps":"a.exe,b.exe"}.
qvweb::ApiReply soundpick_api(const std::filesystem::path& folder, std::string_view body);

// The roles the status's "roles_missing" array names, in the order Game,
// Chat, Music, Alerts; "[]" when there is none.
std::string roles_missing_list(std::string_view status);

// {"endpoints":[{"id":...,"name":...,"default":0|1},...]} for the first 32
// active playback devices; "" when the devices cannot be listed.
std::string audio_endpoints_json();
// GET /api/audio-endpoints.
qvweb::ApiReply audio_endpoints_api();

}  // namespace qv

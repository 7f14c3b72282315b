#pragma once
// Per-user protection of secrets at rest.
//
// protect_data encrypts bytes so that only the same user can open them again:
// AES-256-GCM under a 32-byte key kept in a per-user key file (mode 0600,
// created on first use). The blob carries the user id, the key id and the
// description in its header; the header, description included, is
// authenticated with the ciphertext, so a changed description, a blob of
// another user or one made under another key fails to open.
//
// Key file: <roaming application data>/Quorvane/protect.key, that is
// $APPDATA, else $XDG_CONFIG_HOME, else ~/.config (platform/files/known_folders.h).
// It lives apart from the data folder, so a copied data folder does not
// carry the key that opens its secrets.
//
// Fault points (platform/fault.h): "protect.protect" makes protect_data fail,
// "protect.unprotect" makes unprotect_data fail.
#include <filesystem>
#include <string>
#include <string_view>

namespace qvplat {

// Longest description a blob can carry.
constexpr std::size_t protect_description_max = 1024;

// Encrypts `plain` for the current user into `blob` (replacing its content).
// False when the key cannot be read or made, the description is too long or
// the cipher fails; `blob` is then empty.
bool protect_data(std::string_view plain, std::string_view description, std::string& blob);

// Opens a blob made by protect_data for the current user. On success `plain`
// holds the bytes (the caller wipes them when done) and `description`, when
// given, the description stored with them. False for a damaged or foreign
// blob or an unreadable key; `plain` is then empty.
bool unprotect_data(std::string_view blob, std::string& plain, std::string* description = nullptr);

// The current user's key file; empty when no home folder is known.
std::filesystem::path protect_key_path();

}  // namespace qvplat

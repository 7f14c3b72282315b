#pragma once
// The tray's camera bookkeeping: the camera session (an id made once per
// tray run, an epoch that every camera-ending event raises, and the
// Streaming PC it was last seen with), the short-lived grants that let a
// "Show camera" press start a camera preview, and the camera-off request for
// the running sender. No camera picture is captured in this build; the
// bookkeeping runs all the same.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "link/pairing.h"
#include "tray/preview/preview_host.h"
#include "web/api_slots.h"

namespace qvpvhost {

// 16 random bytes as 32 lower-case hex digits; empty when the system random
// source fails.
std::string random_hex_token();

class CamSession {
public:
    // Session start: a new id, epoch 1, no peer.
    void start();
    // Epoch + 1, skipping 0.
    void epoch_bump();
    // The state answer's members, each after a comma: "cam_session",
    // "cam_epoch" and "cam_peer". A new peer raises the epoch unless none was
    // seen before.
    std::string json(const qvlink::Pairing& pairing, bool cloud_selected);

    std::string id();
    std::uint32_t epoch();
    void set_epoch(std::uint32_t e);

private:
    std::mutex mu_;
    std::string id_;
    std::uint32_t epoch_ = 1;
    std::string peer_;
};

CamSession& cam_session();
inline void camera_epoch_bump() { cam_session().epoch_bump(); }

// The grant check of a sources request (host lock held): the token and
// camera match, and the grant is in use or at most 10 s old (its first use
// puts it in use).
bool preview_grant_check(PreviewGrant& grant, std::string_view camera_id, std::string_view token, std::uint64_t now);

// POST /api/camera-preview: a new grant for the body's "camera".
qvweb::ApiReply camera_preview_grant_api(PreviewHost& host, std::string_view body,
                                         const std::function<std::string()>& token = random_hex_token);

// Writes the running sender's instance to camera-off-request.txt in folder;
// raises the epoch whatever happens. False without an instance or when the
// file cannot be written.
bool camera_off_request(CamSession& session, const std::string& instance, const std::filesystem::path& folder);

}  // namespace qvpvhost

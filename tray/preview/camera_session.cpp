/*
 * Keeps the camera session and preview grants that other tray code consults. CamSession guards its
 * id, epoch and peer with its own mutex, and json() both reports them and notices a change of
 * peer. A grant passes through two steps: camera_preview_grant_api() stores it in the preview
 * host's shared state, then preview_grant_check() puts it in use, which PreviewHost::ensure()
 * requires before it shows a camera.
 */
#include "tray/preview/camera_session.h"

#include "common/files/atomic_write.h"
#include "common/json/json_fields.h"
#include "tray/tray_main.h"
#include "tray/preview/preview_routes.h"

namespace qvpvhost {

namespace {

// 1 to max characters of A-Z, a-z, 0-9, '-' and '_'.
bool id_chars_ok(std::string_view t, std::size_t max) {
    if (t.empty() || t.size() > max) return false;
    for (char c : t)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool camera_hex(std::string_view id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string random_hex_token() { return qv::random_token(); }

void CamSession::start() {
    const std::string id = random_hex_token().substr(0, 32);
    std::lock_guard lk(mu_);
    id_ = id;
    epoch_ = 1;
    peer_.clear();
}

void CamSession::epoch_bump() {
    std::lock_guard lk(mu_);
    // The epoch after 4294967295 is 1, because the unsigned increment wraps to 0 and 0 is skipped.
    if (++epoch_ == 0) epoch_ = 1;
}

std::string CamSession::json(const qvlink::Pairing& pairing, bool cloud_selected) {
    std::string candidate;
    // The kid goes into the JSON unescaped, so one with a quote or other odd character counts as
    // no peer.
    if (!cloud_selected && pairing.paired && id_chars_ok(pairing.kid, 64))
        candidate = pairing.kid;
    std::lock_guard lk(mu_);
    if (candidate != peer_) {
        // Losing a peer also counts as a change: from epoch 1, peers "", "a", "b", "" give epochs
        // 1, 1, 2, 3, and a later "a" stays at 3.
        if (!peer_.empty() && ++epoch_ == 0) epoch_ = 1;
        peer_ = candidate;
    }
    return ",\"cam_session\":\"" + id_ + "\",\"cam_epoch\":" + std::to_string(epoch_) + ",\"cam_peer\":\"" + peer_ +
           "\"";
}

std::string CamSession::id() {
    std::lock_guard lk(mu_);
    return id_;
}

std::uint32_t CamSession::epoch() {
    std::lock_guard lk(mu_);
    return epoch_;
}

void CamSession::set_epoch(std::uint32_t e) {
    std::lock_guard lk(mu_);
    epoch_ = e;
}

CamSession& cam_session() {
    static CamSession s;
    return s;
}

bool preview_grant_check(PreviewGrant& grant, std::string_view camera_id, std::string_view token, std::uint64_t now) {
    if (grant.token.empty() || grant.token != token || grant.camera_id != camera_id) return false;
    // Once in use, a grant no longer ages; it lasts until the host clears it or a new one replaces
    // it.
    if (grant.in_use) return true;
    // A grant issued at tick 5000 can first be used up to tick 15000, but not at 15001.
    if (now < grant.issued || now - grant.issued > 10000) return false;
    grant.in_use = true;
    return true;
}

qvweb::ApiReply camera_preview_grant_api(PreviewHost& host, std::string_view body,
                                         const std::function<std::string()>& token) {
    const std::string camera = qv::json_field_str(body, "camera");
    if (!camera_hex(camera)) return {400, "", "{\"error\":\"device\"}", ""};
    // This must come before host.lock(), since pause_reason() takes the same non-recursive mutex.
    const std::string reason = host.pause_reason();
    if (!reason.empty()) return preview_paused_json(reason);
    const std::string t = token();
    auto lk = host.lock();
    PreviewShared& s = host.shared();
    // An empty token from a failed random source ends in the 500 answer and leaves the earlier
    // grant untouched.
    if (id_chars_ok(t, 32) && !camera.empty() && camera.size() <= 72) {
        s.grant.clear();
        s.grant.token = t;
        s.grant.camera_id = camera;
        s.grant.issued = host.now();
        return {200, "", "{\"grant\":\"" + t + "\"}", ""};
    }
    return {500, "", "{\"error\":\"Quorvane could not start the camera preview.\"}", ""};
}

bool camera_off_request(CamSession& session, const std::string& instance, const std::filesystem::path& folder) {
    session.epoch_bump();
    if (instance.empty()) return false;
    return qv::atomic_write(folder / "camera-off-request.txt", instance + "\n");
}

}  // namespace qvpvhost

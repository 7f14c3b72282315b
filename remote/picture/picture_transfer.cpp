/*
 * Uploads a cached JPEG to the paired PC in numbered chunks, or asks that PC to drop its picture,
 * over a session opened for that one job. The session function owns the connection and lends its
 * worker a request function, through which the transfer sends begin, chunks and end without
 * knowing about sockets. The session's number describes the link and the TransferResult describes
 * the exchange; the API functions turn both into a reply body. The hash returned by an upload is
 * stored in the cache record, where a later clear uses it to decide whether a failure matters.
 */
#include "remote/picture/picture_transfer.h"

#include <cstdio>

#include "common/files/atomic_write.h"
#include "common/bytes/base64.h"
#include "common/files/data_folder.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "common/time.h"
#include "link/conn.h"
#include "link/handshake.h"
#include "link/pair_file.h"
#include "link/session.h"
#include "platform/system/clock.h"
#include "remote/api_errors.h"
#include "remote/picture/picture_cache.h"

namespace qvremote {
namespace {

bool lower_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TransferResult from_why(const std::string& why) {
    TransferResult r;
    transfer_result_from_why(why, r);
    return r;
}

}  // namespace

bool brbpic_reply_ok(std::string_view reply, std::string& why) {
    why.clear();
    std::uint64_t ok = 0;
    const bool has_ok = qv::json_field_uint_strict(reply, "ok", ok);
    if (has_ok && ok == 1) return true;
    // The reply's word is looked for only when "ok" could be read. A missing or unreadable word
    // becomes "reply", which counts as a link problem (code 2), while a word such as "busy" counts
    // as a refusal (code 3).
    if (has_ok && !qv::json_field_str_strict(reply, "why", why, 24)) why.clear();
    if (why.empty()) why = "reply";
    return false;
}

void transfer_result_from_why(const std::string& why, TransferResult& out) {
    out.code = why == "reply" || why == "link" ? 2 : 3;
    out.why = why;
}

std::string brbpic_upload_id(const std::string& hash, std::uint64_t tick_ms) {
    // Eight hex digits and the terminator. A hash starting 12ab34cd at tick 0x1000000FF gives
    // 12ab34cd000000ff, so the same picture gets a different id at another tick.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(tick_ms & 0xFFFFFFFFu));
    return hash.substr(0, 8) + digits;
}

TransferResult brbpic_transfer(std::string_view jpeg, std::uint32_t width, std::uint32_t height,
                               const std::string& id, const PicRequest& request) {
    const std::string hash = qv::sha256_hex(jpeg);
    // Checked before the first request, so a picture of the wrong size causes no traffic.
    if (jpeg.empty() || jpeg.size() > brbpic_send_max) {
        TransferResult r;
        r.code = 3;
        r.why = "size";
        return r;
    }
    std::string reply, why;
    const std::string begin = "{\"t\":\"brbpic.begin\",\"id\":\"" + id + "\",\"bytes\":" + std::to_string(jpeg.size()) +
                              ",\"sha256\":\"" + hash + "\",\"w\":" + std::to_string(width) +
                              ",\"h\":" + std::to_string(height) + "}";
    if (!request(begin, reply)) return from_why("link");
    if (!brbpic_reply_ok(reply, why)) return from_why(why);
    // 100000 bytes go out as parts of 49152, 49152 and 1696, numbered 0 to 2. Each part is encoded
    // on its own; a full one is divisible by 3 and so needs no base64 padding. The next part waits
    // for the previous one's ok.
    for (std::size_t n = 0; n * brbpic_chunk < jpeg.size(); ++n) {
        const std::string_view part = jpeg.substr(n * brbpic_chunk, brbpic_chunk);
        const std::string chunk = "{\"t\":\"brbpic.chunk\",\"id\":\"" + id + "\",\"n\":" + std::to_string(n) +
                                  ",\"data\":\"" + qv::base64_encode(part) + "\"}";
        if (!request(chunk, reply)) return from_why("link");
        if (!brbpic_reply_ok(reply, why)) return from_why(why);
    }
    if (!request("{\"t\":\"brbpic.end\",\"id\":\"" + id + "\"}", reply)) return from_why("link");
    if (!brbpic_reply_ok(reply, why)) return from_why(why);
    std::string pic;
    // send_api puts this hash into its reply body without escaping, so anything but 64 lowercase
    // hex digits is refused.
    if (!qv::json_field_str_strict(reply, "pic", pic, 64) || !lower_hex64(pic)) return from_why("reply");
    TransferResult r;
    r.code = 0;
    r.pic = pic;
    return r;
}

}  // namespace qvremote

namespace qvbrbpicapi {

using qvremote::api_error_word;

int session(const std::function<void(const qvremote::PicRequest&)>& work) {
    qvlink::Pairing pairing = qvlink::current_pairing();
    if (!pairing.valid()) {
        pairing.wipe_secret();
        return 1;
    }
    qvlink::Conn conn;
    qvlink::Sess sess;
    const bool opened = qvlink::open_session(pairing, conn, sess);
    // The secret is wiped as soon as the handshake returns, whether or not it worked.
    pairing.wipe_secret();
    int result = 0;
    if (!opened) {
        result = 3;
    } else if (!sess.v3 && !sess.v4) {
        // Without one of the two sealed link versions the work is not run at all.
        result = 2;
    } else if (pairing.expiry != 0 && qv::unix_now() >= pairing.expiry) {
        // An expiry of 0 means the pairing does not expire; otherwise the expiry second itself
        // already counts as too late.
        result = 3;
    } else {
        // After one failed exchange the two ends may disagree about which reply belongs to which
        // request, so later calls fail at once without touching the connection.
        bool broken = false;
        const qvremote::PicRequest request = [&](const std::string& text, std::string& reply) {
            reply.clear();
            if (broken) return false;
            const std::string line = qvlink::seal(sess, text);
            std::string answer;
            if (line.empty() || !conn.send_line(line) || !conn.recv_line(answer, 12000) ||
                !qvlink::frame_opened(qvlink::open_frame(sess, answer, reply), "picture link")) {
                reply.clear();
                broken = true;
                return false;
            }
            return true;
        };
        // The request function refers to this frame's locals, so work must not keep it. Result 0
        // says only that work ran, not that its exchanges succeeded.
        work(request);
    }
    // Reached after a failed open too, so the socket and session keys are cleaned up on each path
    // past the pairing check.
    qvlink::close_socket(conn.sock);
    sess.wipe();
    return result;
}

std::string send_api() {
    const std::filesystem::path folder = qv::data_folder_path();
    qvremote::BrbPicMeta meta;
    std::string jpeg;
    if (folder.empty() || !qvremote::brb_cache_read(folder, meta, &jpeg)) return api_error_word("none");
    const std::string id = qvremote::brbpic_upload_id(meta.hash, qvplat::tick_count_ms());
    qvremote::TransferResult tr;
    const int s = session([&](const qvremote::PicRequest& request) {
        tr = qvremote::brbpic_transfer(jpeg, meta.w, meta.h, id, request);
    });
    if (s == 1) return api_error_word("unpaired");
    if (s == 2) return api_error_word("not-v3");
    // The session result is tested first, because tr is filled in only when the worker ran.
    if (s == 3 || tr.code == 2) return api_error_word("link");
    if (tr.code == 3) return api_error_word(tr.why == "size" ? "still-big" : "rejected");
    // Remembers what the other PC holds. A failed write is ignored, since the upload itself has
    // succeeded.
    meta.rx = tr.pic;
    (void)qv::atomic_write_tmp(folder / qvremote::brb_meta_file, qvremote::brb_meta_json(meta));
    return "{\"ok\":true,\"hash\":\"" + tr.pic + "\"}";
}

std::string clear_api() {
    const std::filesystem::path folder = qv::data_folder_path();
    qvremote::BrbPicMeta meta;
    if (!folder.empty()) (void)qvremote::brb_cache_read(folder, meta);
    bool asked = false, cleared = false;
    const int s = session([&](const qvremote::PicRequest& request) {
        asked = true;
        std::string reply;
        std::uint64_t ok = 0;
        cleared = request("{\"t\":\"brbpic.clear\"}", reply) && qv::json_field_uint_strict(reply, "ok", ok) && ok == 1;
    });
    // Failures count only if the record says the other PC took a picture. They return before the
    // local delete, so the record survives for another try. A missing pairing or an unsealed link
    // does not stop the local delete.
    if (!meta.rx.empty()) {
        if (s == 3) return api_error_word("link");
        if (s == 0 && asked && !cleared) return api_error_word("rejected");
    }
    if (!folder.empty()) qvremote::brb_cache_delete(folder);
    return "{\"ok\":true}";
}

}  // namespace qvbrbpicapi

/*
 * Runs a picture upload as a small state machine: a begin opens it, chunks add decoded bytes, and
 * an end closes it and promotes the data to the held picture. Upload and held picture are separate
 * fields, so the old picture survives until a new one has passed its hash check or a clear drops
 * it. Every refusal is a normal reply with a reason.
 */
#include "peer/brbpic_responder.h"

#include <cctype>

#include "common/bytes/base64.h"
#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"

namespace qvpeer {
namespace {

constexpr std::size_t chunk_max = 49152;

std::string type_of(const std::string& request) {
    std::string t;
    return qv::json_field_str_strict(request, "t", t, 32) ? t : std::string();
}

}  // namespace

std::string BrbPicResponder::refuse(const std::string& why) {
    if (log_) log_("brbpic-refused " + why);
    return "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"" + why + "\"}";
}

std::optional<std::string> BrbPicResponder::answer(const std::string& request) {
    const std::string t = type_of(request);
    // Held for the whole request, so the log callback runs under it and must not call answer, held
    // or held_bytes.
    std::lock_guard<std::mutex> lock(mu_);
    const std::string ok = "{\"t\":\"" + t + "\",\"ok\":1}";
    if (t == "brbpic.clear") {
        if (!knobs_.refuse.empty()) return refuse(knobs_.refuse);
        held_.clear();
        held_data_.clear();
        open_ = false;
        if (log_) log_("brbpic-cleared");
        return ok;
    }
    std::string id;
    const bool has_id = qv::json_field_str_strict(request, "id", id, 64);
    if (t == "brbpic.begin") {
        std::uint64_t bytes = 0, w = 0, h = 0;
        std::string sha;
        if (!has_id || !qv::json_field_uint_strict(request, "bytes", bytes) ||
            !qv::json_field_str_strict(request, "sha256", sha, 64) || !qv::is_hex64(sha) ||
            !qv::json_field_uint_strict(request, "w", w) || !qv::json_field_uint_strict(request, "h", h))
            return refuse("begin");
        // Fields are checked before the knob, so a malformed begin is answered "begin" even when
        // refusals are configured. No refusal here touches an upload already open.
        if (!knobs_.refuse.empty()) return refuse(knobs_.refuse);
        if (bytes < 1 || bytes > knobs_.max_bytes) return refuse("size");
        id_ = id;
        bytes_ = bytes;
        sha_ = sha;
        next_ = 0;
        data_.clear();
        open_ = true;
        if (log_) log_("brbpic-begin " + id + " bytes " + std::to_string(bytes) + " " + std::to_string(w) + "x" +
                       std::to_string(h));
        return ok;
    }
    if (t == "brbpic.chunk") {
        std::uint64_t n = 0;
        std::string part;
        if (!open_ || !has_id || id != id_) return refuse("id");
        if (!qv::json_field_uint_strict(request, "n", n) || n != next_) return refuse("order");
        // For 100000 announced bytes, chunks of 49152, 49152 and 1696 fit, and one more byte is
        // refused. A refused chunk leaves next_ alone, so the same number can be sent again.
        if (!qv::base64_decode_max(qv::json_field_str_full(request, "data"), part, chunk_max) || part.empty() ||
            data_.size() + part.size() > bytes_)
            return refuse("chunk");
        data_ += part;
        ++next_;
        return ok;
    }
    if (t == "brbpic.end") {
        if (!open_ || !has_id || id != id_) return refuse("id");
        // Closed before the check, so after a mismatch the sender has to begin again.
        open_ = false;
        if (data_.size() != bytes_ || qv::sha256_hex(data_) != sha_) return refuse("hash");
        held_ = sha_;
        held_data_ = std::move(data_);
        // A moved-from string has an unspecified value; clearing makes it empty.
        data_.clear();
        if (log_) log_("brbpic-held " + held_ + " bytes " + std::to_string(held_data_.size()) + " chunks " +
                       std::to_string(next_));
        // Only this copy changes case; held_ stays as announced.
        std::string pic = held_;
        if (knobs_.upper_case_hash)
            for (char& c : pic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "{\"t\":\"brbpic.end\",\"ok\":1,\"pic\":\"" + pic + "\"}";
    }
    return std::nullopt;
}

std::string BrbPicResponder::held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

std::string BrbPicResponder::held_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_data_;
}

}  // namespace qvpeer

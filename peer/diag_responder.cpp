/*
 * Builds the reply to diag.collect: an archive of fixed entries is zipped, cut into numbered
 * Base64 chunks and closed by a line with its SHA-256. The chosen knob spoils one thing, either in
 * the entry list before zipping or in the chunk lines afterwards. A knob stays in force until
 * set_knob changes it, and mu_ guards it together with the added log text and the request count.
 */
#include "peer/diag_responder.h"

#include <algorithm>
#include <cctype>

#include "common/bytes/base64.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"

namespace qvpeer {
namespace {

// The fill letter makes dumps differ from each other; the signature and the zeroed bytes 24 to 31
// are the same in each.
std::string dump(char fill) {
    std::string d(64, fill);
    d.replace(0, 4, "MDMP");
    std::fill(d.begin() + 24, d.begin() + 32, '\0');
    return d;
}

std::string chunk_line(long long i, const std::string& b64) {
    return "{\"t\":\"diag.chunk\",\"i\":" + std::to_string(i) + ",\"b64\":\"" + b64 + "\"}\n";
}

}  // namespace

DiagResponder::DiagResponder() = default;

std::vector<qvdiag::ReportEntry> DiagResponder::good_entries() {
    return {
        {"live/system.json", "{\"obs\":\"30.1\",\"host\":\"STUDIO\"}\n"},
        {"live/settings.json", "{\"latency_ms\":120}\n"},
        {"live/stats.csv", "unix_s,fps_in\n1797000000,60\n"},
        {"live/logs/receiver.log", "receiver started\nlistening on 9010\n"},
        {"live/crash/dumps-on-live-pc.txt", "none\n"},
    };
}

// An empty knob is accepted and brings back the good answer; an unknown name leaves the current
// knob in force.
bool DiagResponder::set_knob(const std::string& knob) {
    if (!knob.empty() && std::find_if(std::begin(diag_knob_names), std::end(diag_knob_names),
                                      [&](const char* n) { return knob == n; }) == std::end(diag_knob_names))
        return false;
    std::lock_guard lock(mu_);
    knob_ = knob;
    return true;
}

void DiagResponder::add_log_text(const std::string& text) {
    std::lock_guard lock(mu_);
    log_text_ += text;
}

int DiagResponder::collected() const {
    std::lock_guard lock(mu_);
    return collected_;
}

// Reads knob_ and log_text_ without locking, so the caller must hold mu_, as answer() does.
std::vector<qvdiag::ReportEntry> DiagResponder::entries() const {
    std::vector<qvdiag::ReportEntry> e = good_entries();
    // Positions 3 and 1 refer to the order in good_entries(). The log text goes in before
    // "missing" erases entry 1, which would shift the log to position 2.
    e[3].data += log_text_;
    if (knob_ == "bad-name") e.push_back({"live/other.txt", "x"});
    if (knob_ == "dup-name") e.push_back({"live/stats.csv", "again"});
    if (knob_ == "missing") e.erase(e.begin() + 1);
    if (knob_ == "big-log") e.push_back({"live/logs/obs.log", std::string(2097153, 'o')});
    if (knob_ == "limit") e.push_back({"live/limit.txt", "\nThe 5 MB report limit trimmed or omitted some logs or crash dumps.\n"});
    if (knob_ == "three-dumps")
        for (char c : {'a', 'b', 'c'}) e.push_back({std::string("live/crash/crash-") + c + ".dmp", dump(c)});
    return e;
}

std::optional<std::string> DiagResponder::answer(const std::string& request) {
    if (qv::json_field_str(request, "t") != "diag.collect") return std::nullopt;
    std::lock_guard lock(mu_);
    // Counted before the knobs are tried, so silent and refused requests count too.
    ++collected_;
    if (knob_ == "silence") return std::nullopt;
    if (knob_ == "refuse") return std::string("{\"t\":\"diag.refused\"}");
    const std::string zip = qvdiag::zip_write(entries(), qvdiag::zip_fixed_date, qvdiag::zip_fixed_time);
    // Three chunks or more for a small archive; 32 KiB each for a large one.
    std::size_t piece = std::min<std::size_t>(32768, (zip.size() + 2) / 3);
    // A zip of 1000 bytes gives pieces of 6, so 167 chunks; the minimum of 1 keeps the loop moving
    // for a tiny zip.
    if (knob_ == "chunk154") piece = std::max<std::size_t>(1, zip.size() / 160);
    std::string out;
    long long i = knob_ == "order" ? 1 : 0;
    for (std::size_t at = 0; at < zip.size(); at += piece) {
        out += chunk_line(i, qv::base64_encode(std::string_view(zip).substr(at, piece)));
        if (knob_ == "repeat" && i == 0) out += chunk_line(0, qv::base64_encode(std::string_view(zip).substr(at, piece)));
        ++i;
    }
    // The extra chunk takes the next free number, so its content is the only thing wrong with it.
    if (knob_ == "empty") out += chunk_line(i, "");
    if (knob_ == "bad-b64") out += chunk_line(i, "!!!!");
    if (knob_ == "oversized") out += chunk_line(i, qv::base64_encode(std::string(32769, 'x')));
    std::string hash = qv::sha256_hex(zip);
    if (knob_ == "upper-hash")
        for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += "{\"t\":\"diag.end\",\"sha256\":\"" + hash + "\"}";
    return out;
}

void DiagResponder::install(Peer& peer, std::function<void(const std::string&)> log) {
    // The handler keeps a bare this, so the responder must outlive its use by the peer.
    peer.set_handler("diag.collect", [this, log](const std::string& request) {
        if (log) log(request);
        return answer(request);
    });
}

}  // namespace qvpeer

/*
 * Builds the JSON bodies for the hosted service, makes the calls and turns its answers into a
 * status and a sentence the user can read. A report takes two requests in a fixed order: the first
 * announces the archive's size and hash and receives an id and an upload address, the second puts
 * the archive at that address. Feedback is a single request. What the service returns is checked
 * for shape and place before it is used.
 */
#include "diag/hosted/uploads.h"

#include "common/json/json_quote.h"
#include "common/bytes/sha256.h"

namespace qvdiag {
namespace {

constexpr std::string_view json_header = "Content-Type: application/json";
constexpr std::string_view unreachable = "Couldn't reach Quorvane. Check your internet and try again.";

// The id goes into the JSON bodies without quoting, so only 64 lower-case hex digits pass;
// anything else is left out of the body.
bool is_pc_id(std::string_view id) {
    if (id.size() != 64) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The signed upload address must stay on the report function's own host,
// port and scheme, under the storage's signed-upload path.
bool upload_url_trusted(const ServiceUrl& put, const ServiceUrl& report) {
    // The report address was already required to be https, so an equal scheme makes the upload
    // https too. The hosts are compared exactly, including letter case.
    return put.ok && put.https == report.https && put.host == report.host && put.port == report.port &&
           put.path.starts_with("/storage/v1/object/upload/sign/");
}

}  // namespace

// With the default empty `extra`, the search finds nothing and only letters and digits pass.
bool is_token_text(std::string_view text, std::size_t shortest, std::size_t longest, std::string_view extra) {
    if (text.size() < shortest || text.size() > longest) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// `sha256` is inserted as it stands, so the caller must pass plain hex. An invalid PC id is
// omitted and doesn't fail the request.
std::string report_request_body(std::size_t bytes, std::string_view sha256, std::string_view version,
                                std::string_view pc_id) {
    std::string b = "{\"consent\":true,\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + std::string(sha256) +
                    "\",\"version\":" + qv::json_quote(version);
    if (is_pc_id(pc_id)) b += ",\"pc_id\":\"" + std::string(pc_id) + "\"";
    return b + "}";
}

// Optional members are left out when empty or unfit, so a bad report id or an overlong contact
// still lets the words through.
std::string feedback_request_body(std::string_view rating, std::string_view text, std::string_view version,
                                  std::string_view pc_id, std::string_view report_id, std::string_view contact) {
    std::string b = "{\"source\":\"app\",\"version\":" + qv::json_quote(version) + ",\"rating\":" + qv::json_quote(rating);
    if (!text.empty()) b += ",\"text\":" + qv::json_quote(text);
    if (is_token_text(report_id, 4, 64, "-_")) b += ",\"bundle_id\":" + qv::json_quote(report_id);
    if (is_pc_id(pc_id)) b += ",\"pc_id\":\"" + std::string(pc_id) + "\"";
    if (!contact.empty() && contact.size() <= 254) b += ",\"contact\":" + qv::json_quote(contact);
    return b + ",\"consent\":true}";
}

UploadResult report_upload(std::string_view archive, std::string_view version, std::string_view pc_id) {
    // The size checks come before any network use, so an empty archive or one over 5,000,000 bytes
    // never asks the service for an id.
    if (archive.empty()) return upload_failure(500, "The report is empty.");
    if (archive.size() > report_upload_max)
        return upload_failure(413, "The report is bigger than 5 MB, so it can't be sent. Save it instead.");
    const ServiceUrl report = parse_service_url(service_base_url() + "/report");
    if (!service_url_allowed(report)) return upload_failure(500, "The report service address is not allowed.");

    // The size and hash describe exactly the bytes put below, so the archive must not change
    // between the two requests.
    const std::string body = report_request_body(archive.size(), qv::sha256_hex(archive), version, pc_id);
    const HttpsReply asked = https_request("POST", report, json_header, body);
    // Status 0 means no usable answer came. Only 429 is passed on as it is; other refusals become
    // 502 with a general message, and the service's own text isn't shown.
    if (asked.status == 0) return upload_failure(502, unreachable);
    if (asked.status == 429)
        return upload_failure(429, "Too many reports from this PC today. Save the report instead and send it on Discord.");
    if (asked.status != 200)
        return upload_failure(502, "The report couldn't be sent. Save it instead and send it on Discord.");

    const std::string id = reply_field_str(asked.body, "id");
    const std::string upload_url = reply_field_str(asked.body, "upload_url");
    // The id is later shown in messages and sent back by the page, so it has to fit the same 4 to
    // 16 letters and digits that the retry accepts.
    if (!is_token_text(id, 4, 16)) return upload_failure(502, "Quorvane answered something unexpected.");
    const ServiceUrl put = parse_service_url(upload_url);
    if (upload_url.empty() || !upload_url_trusted(put, report))
        return upload_failure(502, "Quorvane gave an upload address the app doesn't trust.");

    const HttpsReply stored = https_request("PUT", put, "Content-Type: application/zip\r\nx-upsert: false", archive);
    // The id is returned only once the archive is stored. A failure here yields no id, so a retry
    // starts with a new report request.
    if (stored.status != 200) return upload_failure(502, "The upload didn't finish. Try again, or save the report instead.");
    UploadResult r;
    r.ok = true;
    r.status = 200;
    r.id = id;
    return r;
}

// `id` stays empty on success, since a caller that named a report already knows it.
UploadResult feedback_post(std::string_view rating, std::string_view text, std::string_view version,
                           std::string_view pc_id, std::string_view report_id, std::string_view contact) {
    const ServiceUrl url = parse_service_url(service_base_url() + "/feedback");
    if (!service_url_allowed(url)) return upload_failure(500, "The feedback service address is not allowed.");
    const HttpsReply got =
        https_request("POST", url, json_header, feedback_request_body(rating, text, version, pc_id, report_id, contact));
    if (got.status == 200) {
        UploadResult r;
        r.ok = true;
        r.status = 200;
        return r;
    }
    if (got.status == 0) return upload_failure(502, unreachable);
    if (got.status == 429) return upload_failure(429, "Too many reports from this PC today. Thanks, we have plenty!");
    return upload_failure(502, "Quorvane couldn't take your feedback right now. Try again later.");
}

}  // namespace qvdiag

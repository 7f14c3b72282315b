#pragma once
// The two calls to the hosted service, made only with the user's consent:
// a diagnostic report (ask the report function for an id and a signed
// upload address, then put the archive there), and the feedback form,
// optionally naming an uploaded report. Nothing is retried or logged here.
#include <string>
#include <string_view>

#include "diag/hosted/service.h"

namespace qvdiag {

inline constexpr std::size_t report_upload_max = 5000000;

// On success `id` is the service's report id.
UploadResult report_upload(std::string_view archive, std::string_view version, std::string_view pc_id);
UploadResult feedback_post(std::string_view rating, std::string_view text, std::string_view version,
                           std::string_view pc_id, std::string_view report_id, std::string_view contact);

// Length in [shortest, longest] and every byte a digit, an ASCII letter or
// one of `extra`.
bool is_token_text(std::string_view text, std::size_t shortest, std::size_t longest, std::string_view extra = {});

// The request bodies, exposed for tests.
std::string report_request_body(std::size_t bytes, std::string_view sha256, std::string_view version,
                                std::string_view pc_id);
std::string feedback_request_body(std::string_view rating, std::string_view text, std::string_view version,
                                  std::string_view pc_id, std::string_view report_id, std::string_view contact);

}  // namespace qvdiag

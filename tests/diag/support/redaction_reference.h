#pragma once
// The first, std::regex form of the redaction rules, kept to check that the
// RE2 rules give the same output.
#include <string>
#include <string_view>
#include <vector>

namespace qvdiag_ref {

std::string redact_text(std::string_view text);
std::string redact_report_text(std::string_view text);
std::string redact_support_text(const std::vector<std::string>& secrets, std::string_view text);

}  // namespace qvdiag_ref

#pragma once
// The report routes: prepare a report, preview its file list, view one of
// its text files, save it to the Desktop; and the budget that trims it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/prepared_report.h"
#include "diag/zip.h"

namespace qvdiag {

inline constexpr std::uint64_t report_budget = 5000000;
inline constexpr std::string_view limit_note = "\nThe 5 MB report limit trimmed or omitted some logs or crash dumps.\n";

// Gathers a report's files for an id; false when the report must not be made.
using ReportContents = std::function<bool(const std::string& id, std::vector<ReportEntry>& entries)>;

// "/api/diag/bundle" and its "/preview", "/view" and "/save" (any method).
bool is_diag_bundle_path(std::string_view path);

// One report request. `request` is the query for GET and the body for POST.
std::string diag_bundle_api(PreparedReport& report, std::string_view method, std::string_view path,
                            std::string_view request, int& status, const ReportContents& contents);

// Puts "summary.txt" first and checks the list for secrets and the budget
// (trimming it when needed or when the Streaming PC already trimmed).
bool finish_report(std::vector<ReportEntry>& entries, std::string summary, bool trimmed,
                   const std::vector<std::string>& secrets);

// Removes old logs, then cuts current logs at line starts, then removes
// crash dumps from the last one back, until the archive fits the budget.
bool trim_report(std::vector<ReportEntry>& entries, bool& trimmed, std::uint64_t budget);

// The user's temporary folder; empty when there is none.
std::filesystem::path temp_folder();

// Quorvane-report-YYYYMMDD-HHMM-<id>.zip for a local time.
std::string report_file_name(int year, int month, int day, int hour, int minute, std::string_view id);

}  // namespace qvdiag

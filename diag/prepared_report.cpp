/*
 * Reads the temporary archive back whole and hands it out only when every expected byte arrived;
 * all callers share one report, a static local constructed on first use.
 */
#include "diag/prepared_report.h"

namespace qvdiag {

bool PreparedReport::read_archive(std::string& out) {
    out.clear();
    const std::uint64_t size = zip_size(entries);
    if (size == 0 || !file.valid() || file.seek(0) != qvplat::Err::ok) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    if (file.read(bytes.data(), bytes.size(), got) != qvplat::Err::ok || got != bytes.size()) return false;
    out = std::move(bytes);
    return true;
}

PreparedReport& prepared_report() {
    static PreparedReport report;
    return report;
}

}  // namespace qvdiag

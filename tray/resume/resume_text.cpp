/*
 * Parses and builds the short texts of the resume files by plain string searches, without touching
 * a file. The readers answer an empty kind, false or -1 for text they do not accept. The kind line
 * links the two halves: armed text needs a known one, and a tombstone carries over the kind of the
 * text it replaces.
 */
#include "tray/resume/resume_text.h"

namespace qvresume {

// The result points into `text` for a known kind, so the caller's buffer must outlive it.
std::string_view resume_kind(std::string_view text) {
    const std::size_t nl = text.find('\n');
    const std::string_view first = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (first == "display-v2" || first == "card") return first;
    return {};
}

bool resume_is_tombstone(std::string_view text) {
    return text.size() >= 9 && text.find("\nstopped\n") != std::string_view::npos;
}

bool resume_display_armed(std::string_view text) { return !resume_kind(text).empty() && !resume_is_tombstone(text); }

std::int64_t resume_gen(std::string_view text) {
    if (text.size() <= 4) return -1;
    const std::size_t at = text.find("\ngen=");
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + 5;
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // At most 15 digits keeps the value below 10^15, so the multiplication cannot overflow.
        if (++digits > 15) return -1;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    // The closing newline shows that the number is whole: "\ngen=123" cut off there gives -1, not
    // 123.
    if (digits == 0 || i >= text.size() || text[i] != '\n') return -1;
    return value;
}

std::string resume_mode_text(std::string_view kind) {
    if (kind == "display-v2" || kind == "card") return std::string(kind) + "\n";
    return {};
}

std::string resume_display_text(bool card, std::int64_t gen) {
    std::string text = card ? "card\n" : "display-v2\n";
    if (gen >= 0) text += "gen=" + std::to_string(gen) + "\n";
    return text;
}

std::string resume_tombstone_text(std::string_view old_text) {
    std::string_view kind = resume_kind(old_text);
    if (kind.empty()) kind = "display-v2";
    return std::string(kind) + "\nstopped\n";
}

}  // namespace qvresume

/*
 * Collects the secret texts of the current, local and cloud pairings, hands them to a privacy
 * check and zeroes them afterwards.
 */
#include "diag/report_secrets.h"

#include "common/text/redact.h"
#include "diag/redaction.h"
#include "link/pair_file.h"
#include "link/pair_redact.h"

namespace qvdiag {

void SecretList::wipe() {
    for (std::string& s : texts_) {
        // The volatile pointer keeps the zeroing from being optimised away as writes that are not
        // read again. Clearing alone would leave the bytes in memory.
        volatile char* p = s.data();
        for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
        s.clear();
    }
    texts_.clear();
}

void collect_report_secrets(SecretList& list) {
    qv::redact_add_pairings();
    qvlink::Pairing pairings[3] = {qvlink::current_pairing(), qvlink::load_pairing(), qvlink::load_cloud_pairing("")};
    if (pairings[0].paired) qv::redact_add(pairings[0].name);
    for (qvlink::Pairing& p : pairings) {
        if (p.paired) qv::add_link_key_redactions(list.texts(), p.secret.data(), p.kid);
        p.wipe_secret();
    }
}

bool privacy_check_now(const std::vector<ReportEntry>& entries) {
    SecretList list;
    collect_report_secrets(list);
    return privacy_check(list.texts(), entries);
}

}  // namespace qvdiag

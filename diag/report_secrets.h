#pragma once
// The secrets a report must never hold: every form of the saved pairings'
// secrets, collected for one check and wiped right after.
#include <string>
#include <vector>

#include "diag/zip.h"

namespace qvdiag {

// An ordered list of secret texts that zeroes every text when it goes.
class SecretList {
public:
    SecretList() = default;
    SecretList(const SecretList&) = delete;
    SecretList& operator=(const SecretList&) = delete;
    ~SecretList() { wipe(); }

    std::vector<std::string>& texts() { return texts_; }
    const std::vector<std::string>& texts() const { return texts_; }
    void wipe();

private:
    std::vector<std::string> texts_;
};

// Adds the paired Streaming PCs' names to the process-wide redaction list and,
// for the current, the saved local and the saved cloud pairing that are
// paired, every form of the secret (raw, hex, key id, SRT passphrase, each
// also upper case) to `list`. The loaded secrets are wiped.
void collect_report_secrets(SecretList& list);

// collect_report_secrets into a list of its own, then privacy_check.
bool privacy_check_now(const std::vector<ReportEntry>& entries);

}  // namespace qvdiag

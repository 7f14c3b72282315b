// The feedback upload's hold on the prepared report: busy, another id, a
// failed privacy check, an unreadable archive, and the archive itself.
#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "diag/hosted/feedback_api.h"
#include "diag/prepared_report.h"
#include "diag/zip.h"
#include "link/crypto.h"
#include "link/pair_file.h"
#include "tests/link/support/link_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;

// Fills the shared prepared report as if one had just been made: the entries, an open archive file
// on disk and a fixed id. The destructor empties it again, and closes the file before env, a
// member, is destroyed after it.
struct Prepared {
    qvtest::LinkEnv env;
    std::string archive;
    explicit Prepared(std::vector<ReportEntry> entries) {
        PreparedReport& r = prepared_report();
        r.entries = std::move(entries);
        // Zipped from r.entries, because the parameter has just been moved from.
        archive = zip_write(r.entries, zip_fixed_date, zip_fixed_time);
        const auto path = env.files.data() / "report.zip";
        qvtest::put(path, archive);
        // A constructor can't use the ASSERT macros, which return from the function, so a failed
        // open is only recorded here.
        EXPECT_EQ(qvplat::open_file(path, {qvplat::file_access::read, qvplat::file_share::all,
                                           qvplat::Disposition::open_existing, qvplat::open_flag::none},
                                    r.file),
                  qvplat::Err::ok);
        r.id = "00112233aabbccdd";
    }
    ~Prepared() {
        PreparedReport& r = prepared_report();
        r.file.close();
        r.entries.clear();
        r.id.clear();
    }
};

TEST(FeedbackReport, HoldOnThePreparedReport) {
    Prepared p({{"tray/app.log", "started\n"}, {"info.json", "{}"}});
    std::string sent;
    // Copies the bytes, since the view is only borrowed for the length of the call.
    const auto send = [&](std::string_view a) { sent = std::string(a); };
    EXPECT_EQ(with_prepared_report("0011223344556677", send), PreparedRead::other_id);
    EXPECT_EQ(with_prepared_report("", send), PreparedRead::other_id);
    {
        // The id is the right one, so only the held lock can cause the refusal. The call must come
        // back at once; waiting for the lock would hang this thread, which holds it.
        std::lock_guard<std::mutex> busy(prepared_report().lock);
        EXPECT_EQ(with_prepared_report("00112233aabbccdd", send), PreparedRead::busy);
    }
    EXPECT_EQ(sent, "");
    EXPECT_EQ(with_prepared_report("00112233aabbccdd", send), PreparedRead::ok);
    EXPECT_EQ(sent, p.archive);

    // The id and the entries still match, so this isolates the failed read of the archive.
    prepared_report().file.close();
    EXPECT_EQ(with_prepared_report("00112233aabbccdd", send), PreparedRead::unreadable);
}

TEST(FeedbackReport, SecretInAnEntryStopsTheUpload) {
    Prepared p(std::vector<ReportEntry>{{"tray/app.log", "x"}});
    std::string record = qvlink::pair_record_text("S", "STUDIO", "192.168.77.2", 47821, 9010, p.env.secret.data());
    ASSERT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
    qvlink::wipe(record.data(), record.size());
    // The entry is added after the archive was written, so the archive on disk doesn't contain it.
    // The check therefore has to look at the entries, and has to recognise the pairing's secret
    // written as hex.
    prepared_report().entries.push_back({"leak.txt", qv::hex_lower(p.env.secret.data(), 32)});
    bool called = false;
    EXPECT_EQ(with_prepared_report("00112233aabbccdd", [&](std::string_view) { called = true; }), PreparedRead::privacy);
    EXPECT_FALSE(called);
    int status = 0;
    // With no hooks supplied, the API goes to the shared prepared report itself, and the same
    // refusal comes out as a status and words for the user.
    EXPECT_EQ(feedback_send_api(R"({"consent":true,"rating":"small","attach":true,"id":"00112233aabbccdd"})", status, {}),
              R"({"error":"The report failed its privacy check. No report was created."})");
    EXPECT_EQ(status, 422);
}

}  // namespace

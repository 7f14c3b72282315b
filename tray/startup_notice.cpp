/*
 * Tells start-up problems once per kind and tests whether the data folder can be written.
 * tell_startup_problem decides under the lock, then prints and shows the box after releasing it,
 * so a box that stays open does not hold up other callers. data_folder_problem tries a probe file
 * and returns a sentence, which it leaves to the caller to show.
 */
#include "tray/startup_notice.h"

#include <mutex>
#include <set>

#include "platform/files/files.h"
#include "platform/gui/dialogs.h"
#include "platform/process/thread_start.h"
#include "tray/tray_print.h"

namespace qv {

namespace {

constexpr const char* kCaption = "Quorvane";
constexpr const char* kProbeName = "tray-write-check.tmp";

struct Told {
    std::mutex lock;
    std::set<StartupProblem> kinds;
    std::function<void(const std::string&)> box;
};

Told& told() {
    static Told t;
    return t;
}

void show_box(const std::string& text) {
    // Copies the text, since the thread can outlive the caller's string.
    const bool started = qvplat::start_detached_thread("startup-notice", [text] {
        (void)qvplat::gui::topmost_message_box(text, kCaption,
                                               qvplat::gui::mb::ok | qvplat::gui::mb::icon_warning);
    });
    // Without a thread the box is shown here, and the caller waits until it is closed.
    if (!started) (void)qvplat::gui::topmost_message_box(text, kCaption, qvplat::gui::mb::ok | qvplat::gui::mb::icon_warning);
}

}  // namespace

bool tell_startup_problem(StartupProblem kind, const std::string& text) {
    std::function<void(const std::string&)> box;
    {
        Told& t = told();
        std::lock_guard lock(t.lock);
        // The folder's own notice already covers a setup file in it that cannot be read.
        if (kind == StartupProblem::prefs_unreadable && t.kinds.count(StartupProblem::data_folder)) return false;
        // A failed insert means this kind was already told.
        if (!t.kinds.insert(kind).second) return false;
        box = t.box;
    }
    tray_print("tray: " + text + "\n");
    if (box)
        box(text);
    else
        show_box(text);
    return true;
}

void reset_startup_problems(std::function<void(const std::string& text)> box) {
    Told& t = told();
    std::lock_guard lock(t.lock);
    t.kinds.clear();
    t.box = std::move(box);
}

std::string data_folder_problem(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / kProbeName;
    // An empty folder is not tried at all, so this value is what the message then reports.
    qvplat::Err e = qvplat::Err::path_not_found;
    {
        // This block closes the file before it is deleted, which its no-sharing open would
        // otherwise prevent.
        qvplat::File f;
        if (!folder.empty())
            e = qvplat::open_file(probe, {qvplat::file_access::write, qvplat::file_share::none,
                                          qvplat::Disposition::create_always, 0},
                                  f);
    }
    if (e == qvplat::Err::ok) {
        (void)qvplat::delete_file(probe);
        return {};
    }
    return "Quorvane can't save files in its folder " + folder.string() + " (" + qvplat::err_text(e) +
           "). Until it can, it keeps none of your setup, can't pair with the streaming PC and can't open its "
           "app. Make sure your Windows account may change that folder, then start Quorvane again.";
}

}  // namespace qv

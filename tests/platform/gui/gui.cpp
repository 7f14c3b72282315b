// The GUI service: message order (posted, then paint, then timer), quitting,
// windows and their journal entries, the notify icon with its fault point and
// balloons, the user's input from the inbox (clicks, menu choices, message-box
// and file-dialog answers, session end) and the quorvane-sim commands.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fault.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/notify_icon.h"
#include "platform/gui/window.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"
#include "platform/process/thread_start.h"

namespace {

using namespace qvplat;
using namespace qvplat::gui;

// Reads the journal afresh on each call and keeps the matching entries in journal order. An entry
// with no kind reads as an empty string instead of throwing.
std::vector<sim::Json> journal_of(const std::string& kind) {
    std::vector<sim::Json> out;
    for (auto& j : sim::journal_read())
        if (j.value("kind", "") == kind) out.push_back(j);
    return out;
}

// The window procedure made here captures this Recorder by pointer, so the Recorder must stay in
// place and outlive every dispatch to its window. A message is recorded before the default
// procedure runs, so messages which that procedure causes in turn are recorded after it.
struct Recorder {
    std::vector<Message> seen;
    WindowHandle make(const std::string& title = "Quorvane") {
        return create_window({"QuorvaneTray", title, 520, 180, [this](WindowHandle w, std::uint32_t m, std::uint64_t wp, std::int64_t lp) {
                                  seen.push_back({w, m, wp, lp});
                                  return default_window_proc(w, m, wp, lp);
                              }});
    }
};

// Takes and dispatches until `message` has been dispatched (or the deadline).
bool pump_until(std::uint32_t message, Recorder& r, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Message m;
    while (std::chrono::steady_clock::now() < end) {
        // A timer keeps get_message from waiting past the deadline.
        if (!get_message(m)) return false;
        dispatch_message(m);
        // Compared after the dispatch, so the awaited message is already in the recorder when this
        // returns true. A quit message ends the loop early with false.
        if (m.message == message) return true;
    }
    (void)r;
    return false;
}

// Icon 1 of the window, calling back with 0x8001.
NotifyIconData icon_with_callback(WindowHandle w) {
    // The flags say which fields count. Only the callback is flagged here, and a test that wants a
    // picture, tooltip or balloon fills those fields and sets the flags itself.
    NotifyIconData d;
    d.window = w;
    d.id = 1;
    d.flags = nif::message;
    d.callback_message = 0x8001;
    return d;
}

// The sources are armed in the reverse of the expected order: timer first, then the paint, then
// the posts. The order seen must therefore come from the queue's own ranking, not from the order
// of the calls.
TEST(Gui, PostedMessagesComeFirstThenOnePaintThenTheTimer) {
    sim::TempMachine machine;
    Recorder r;
    const WindowHandle w = r.make();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(set_timer(w, 1, 20));
    ASSERT_TRUE(invalidate(w));
    ASSERT_TRUE(invalidate(w));
    std::thread t = start_thread("poster", [w] {
        post_message(w, wm::app + 1, 7, 9);
        post_message(w, wm::app + 2);
    });
    // Joining before the first get_message puts both posts in the queue already. Without it the
    // paint could be taken before a post and the order would vary from run to run.
    t.join();
    ASSERT_TRUE(pump_until(wm::timer, r));
    // Two posts, one paint for the two invalidations and one timer tick, at which the pump stops.
    ASSERT_EQ(r.seen.size(), 4u);
    EXPECT_EQ(r.seen[0].message, wm::app + 1);
    EXPECT_EQ(r.seen[0].wparam, 7u);
    EXPECT_EQ(r.seen[0].lparam, 9);
    EXPECT_EQ(r.seen[1].message, wm::app + 2);
    EXPECT_EQ(r.seen[2].message, wm::paint) << "two invalidations give one paint";
    EXPECT_EQ(r.seen[3].message, wm::timer);
    EXPECT_EQ(r.seen[3].wparam, 1u);
    // Late ticks do not pile up: after a long pause one tick comes, then the next a whole interval later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 100 ms pause spans about five 20 ms intervals. One overdue tick is ready at once, and
    // the second pump has to wait for a new interval. Had the missed ticks been queued, both pumps
    // would return almost immediately and the 15 ms lower bound would fail. The bound sits 5 ms
    // under the interval as slack.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until(wm::timer, r));
    ASSERT_TRUE(pump_until(wm::timer, r));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(15));
    EXPECT_TRUE(kill_timer(w, 1));
    // The timer is already gone, so a second kill reports false.
    EXPECT_FALSE(kill_timer(w, 1));
}

TEST(Gui, QuitComesAfterWhatWasPostedBeforeIt) {
    sim::TempMachine machine;
    Recorder r;
    const WindowHandle w = r.make();
    post_message(w, wm::app + 3);
    post_quit_message(4);
    Message m;
    ASSERT_TRUE(get_message(m));
    EXPECT_EQ(m.message, wm::app + 3);
    // The false return marks the quit, yet the message is still filled in: the exit code 4 given
    // to post_quit_message arrives in wparam.
    ASSERT_FALSE(get_message(m));
    EXPECT_EQ(m.message, wm::quit);
    EXPECT_EQ(m.wparam, 4u);
}

TEST(Gui, WindowLifeIsJournaledAndPostsToAClosedWindowAreDropped) {
    sim::TempMachine machine;
    Recorder r;
    const WindowHandle w = r.make();
    EXPECT_FALSE(is_window_visible(w));
    // The return value is the visibility before the call, not success: hidden gives false, the
    // repeated show gives true, and the later hide gives true as well.
    EXPECT_FALSE(show_window(w, true));
    EXPECT_TRUE(show_window(w, true));
    EXPECT_TRUE(set_foreground_window(w));
    EXPECT_TRUE(show_window(w, false));
    ASSERT_TRUE(post_message(w, wm::close));
    Message m;
    ASSERT_TRUE(get_message(m));
    dispatch_message(m);   // the default procedure destroys it
    EXPECT_FALSE(gui::is_window(w));
    ASSERT_FALSE(r.seen.empty());
    // The close message is recorded first, then the default procedure destroys the window, which
    // calls the recorder again with destroy. That nested call makes destroy the last entry.
    EXPECT_EQ(r.seen.back().message, wm::destroy);
    EXPECT_FALSE(post_message(w, wm::app));
    std::vector<std::string> events;
    for (auto& j : journal_of("window")) {
        EXPECT_EQ(j["hwnd"], w);
        events.push_back(j["event"]);
    }
    // The second show changed nothing and leaves no entry, so "show" stands here once although
    // show_window was asked for it twice.
    EXPECT_EQ(events, (std::vector<std::string>{"create", "show", "foreground", "hide", "destroy"}));
}

// Follows one icon through add, modify, a forced failure, a balloon and removal, then compares the
// journal with what should have left a trace.
TEST(Gui, NotifyIconJournalsItsPictureTooltipAndBalloonsAndAFaultFailsModify) {
    sim::TempMachine machine;
    Recorder r;
    const WindowHandle w = r.make();
    NotifyIconData d = icon_with_callback(w);
    ASSERT_TRUE(shell_notify_icon(NotifyOp::add, d));
    EXPECT_FALSE(shell_notify_icon(NotifyOp::add, d)) << "the same icon twice";
    auto icon = std::make_shared<IconImage>();
    icon->name = "TRAY_LIVE";
    icon->size = 16;
    icon->badges = {"camera"};
    // 16 by 16 pixels make 256 values, which must agree with the size set above.
    icon->pixels.assign(256, 0xFFDC2626u);
    d.icon = icon;
    d.tooltip = "THIS PC → Private feed\nSTREAMING PC → LIVE";
    d.flags = nif::icon | nif::tip | nif::message;
    ASSERT_TRUE(shell_notify_icon(NotifyOp::modify, d));
    // The count of 1 makes just the next modify fail, so the balloon further down goes through
    // without clearing the fault.
    fault::set("gui.notify_icon.modify", 1);
    EXPECT_FALSE(shell_notify_icon(NotifyOp::modify, d));
    // The copy keeps the window and id, which name the icon. Its flags hold only the balloon part,
    // so the picture and tooltip still in the copy are not journaled again as an icon change.
    NotifyIconData b = d;
    b.flags = nif::info;
    b.info_title = "Stop not saved yet";
    b.info_text = "Choose Stop feed again in a moment.";
    b.info_icon = BalloonIcon::warning;
    b.info_no_sound = true;
    ASSERT_TRUE(shell_notify_icon(NotifyOp::modify, b));
    ASSERT_TRUE(shell_notify_icon(NotifyOp::remove, d));
    EXPECT_FALSE(shell_notify_icon(NotifyOp::modify, d)) << "no icon any more";

    auto icons = journal_of("tray_icon");
    // Two adds, three modifies and a removal reached the icon while it was there or being made;
    // the refused second add is missing here too.
    ASSERT_EQ(icons.size(), 3u) << "the failed modify and the balloon leave no icon entry";
    EXPECT_EQ(icons[0]["op"], "add");
    EXPECT_EQ(icons[1]["op"], "modify");
    EXPECT_EQ(icons[1]["icon"]["name"], "TRAY_LIVE");
    EXPECT_EQ(icons[1]["icon"]["size"], 16);
    EXPECT_EQ(icons[1]["icon"]["badges"], sim::Json::array({"camera"}));
    EXPECT_EQ(icons[1]["icon"]["hash"], icon_hash(*icon));
    EXPECT_EQ(icons[1]["tooltip"], d.tooltip);
    // The remove operation is journaled under the word "delete".
    EXPECT_EQ(icons[2]["op"], "delete");
    auto balloons = journal_of("balloon");
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0]["title"], "Stop not saved yet");
    EXPECT_EQ(balloons[0]["icon"], "warning");
    EXPECT_EQ(balloons[0]["sound"], false);
    EXPECT_EQ(sim::tray_icon_pid(), 0u) << "the icon was removed";

    // One changed pixel out of 256, with the same name, size and badges, must give another hash,
    // so the hash can tell two pictures apart by content alone.
    IconImage other = *icon;
    other.pixels[5] = 0;
    EXPECT_NE(icon_hash(other), icon_hash(*icon));
}

TEST(Gui, ClicksFromTheInboxReachTheIconsWindowAndCarryTheMenuChoice) {
    sim::TempMachine machine;
    Recorder r;
    const WindowHandle w = r.make();
    NotifyIconData d = icon_with_callback(w);
    ASSERT_TRUE(shell_notify_icon(NotifyOp::add, d));
    // The click commands below name no process, so they depend on the machine's icon belonging to
    // this one. Otherwise their events would not reach this window.
    ASSERT_EQ(sim::tray_icon_pid(), current_process_id());
    // The user's side, as quorvane-sim does it.
    ASSERT_EQ(sim::run_gui_command({"click", "right", "Start sending"}), 0);
    ASSERT_EQ(sim::run_gui_command({"click", "left"}), 0);
    ASSERT_EQ(sim::run_gui_command({"balloon-click"}), 0);
    ASSERT_EQ(sim::run_gui_command({"session-end"}), 0);
    ASSERT_TRUE(set_timer(w, 9, 5000));   // bounds the waits below
    std::vector<std::int64_t> events;
    Message m;
    // Ends after four events, or at the 5 second timer if one never comes, in which case the
    // comparison below fails instead of the test hanging.
    while (events.size() < 4 && get_message(m)) {
        if (m.message == 0x8001) events.push_back(m.lparam);
        if (m.message == wm::endsession) {
            EXPECT_EQ(m.wparam, 1u);
            // A session end has no icon event of its own, so -1 marks its place in the order.
            events.push_back(-1);
        }
        if (m.message == wm::timer) break;
    }
    EXPECT_EQ(events, (std::vector<std::int64_t>{static_cast<std::int64_t>(IconEvent::right_up),
                                                 static_cast<std::int64_t>(IconEvent::left_up),
                                                 static_cast<std::int64_t>(IconEvent::balloon_click), -1}));

    // The third value greys an item and the fifth makes it a separator. The greyed status line and
    // the separator both carry id 0, the same number a dismissed menu returns, so neither can be
    // mistaken for a choice.
    const std::vector<MenuItem> items = {{"THIS PC → Nothing is leaving this PC", 0, true},
                                         {"", 0, false, false, true},
                                         {"Start sending", 10},
                                         {"Start Quorvane with Windows", 5, true, false},
                                         {"Quit", 3}};
    EXPECT_EQ(track_popup_menu(w, items, cursor_pos()), 10u) << "the right click's choice";
    // The choice that came with the right click was used up by the first menu, so the second finds
    // none waiting.
    EXPECT_EQ(track_popup_menu(w, items, cursor_pos()), 0u) << "nothing chosen: dismissed";
    ASSERT_EQ(sim::run_gui_command({"choose", "Start Quorvane with Windows"}), 0);
    ASSERT_EQ(sim::run_gui_command({"choose", "Quit"}), 0);
    // Each menu takes one queued choice. The greyed item's choice is consumed and gives 0, which
    // leaves "Quit" for the next menu, with id 3.
    EXPECT_EQ(track_popup_menu(w, items, cursor_pos()), 0u) << "a greyed item cannot be chosen";
    EXPECT_EQ(track_popup_menu(w, items, cursor_pos()), 3u);
    auto menus = journal_of("menu");
    // Dismissed menus and refused choices are journaled as well, one entry for each call.
    ASSERT_EQ(menus.size(), 4u);
    EXPECT_EQ(menus[0]["chosen"], 10);
    EXPECT_EQ(menus[0]["items"][0], (sim::Json{{"text", "THIS PC → Nothing is leaving this PC"}, {"id", 0}, {"greyed", true}, {"checked", false}}));
    EXPECT_EQ(menus[0]["items"][1], (sim::Json{{"separator", true}}));
    EXPECT_EQ(menus[3]["chosen_text"], "Quit");
}

TEST(Gui, MessageBoxAnswersComeFromTheInboxElseTheSafeButton) {
    sim::TempMachine machine;
    // One box per row: its type, the answers waiting in the inbox, and the button expected. An
    // answer may name a caption or a text the box must match. The text may be a part, as "pairing"
    // is of "Replace the current pairing?".
    struct Case {
        std::uint32_t type;
        std::vector<sim::Json> queued;
        int expected;
    };
    const std::uint32_t yn = mb::yes_no | mb::icon_warning | mb::default_button2;
    // Rows with nothing usable queued show the fallback: No, OK when it is the only button, and
    // Cancel. The OK/Cancel row falls back to Cancel without asking for the second button as
    // default.
    const std::vector<Case> cases = {
        {yn, {}, id::no},
        {mb::ok | mb::icon_warning, {}, id::ok},
        {mb::ok_cancel, {}, id::cancel},
        {yn, {{{"answer", "yes"}}}, id::yes},
        {yn, {{{"answer", "yes"}, {"caption", "Quorvane: Link Stream"}}}, id::no},   // another box's answer waits
        {yn, {{{"answer", "yes"}, {"text", "pairing"}}}, id::yes},
        {yn, {{{"answer", "ok"}}}, id::no},   // no OK button on a Yes/No box
        {mb::ok_cancel, {{{"answer", "ok"}, {"caption", "Quorvane"}}}, id::ok},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new machine for each row keeps an answer left waiting by one row from being taken by
        // the next. It also keeps these boxes out of the outer machine's journal, which is counted
        // below.
        sim::TempMachine fresh;
        for (auto& q : cases[i].queued) ASSERT_EQ(sim::inbox_push("message-box", q), Err::ok);
        EXPECT_EQ(message_box(0, "Replace the current pairing?", "Quorvane", cases[i].type), cases[i].expected) << i;
    }
    // A matching answer is taken past one for another box, which stays.
    ASSERT_EQ(sim::run_gui_command({"answer", "yes", "--caption", "Quorvane: Link Stream"}), 0);
    ASSERT_EQ(sim::run_gui_command({"answer", "yes", "--caption", "Quorvane"}), 0);
    // The box is shown from a second thread, as a server would do it. The join comes before the
    // next box, so the two journal entries have a fixed order.
    std::thread t = start_thread("server", [&] {
        EXPECT_EQ(topmost_message_box("Replace the current pairing?", "Quorvane", yn), id::yes);
    });
    t.join();
    // Takes the answer that was queued first and passed over by the previous box, which shows that
    // skipping did not discard it.
    EXPECT_EQ(message_box(0, "Link Twitch?", "Quorvane: Link Stream", mb::yes_no), id::yes);
    auto boxes = journal_of("message_box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]["text"], "Replace the current pairing?");
    EXPECT_EQ(boxes[0]["caption"], "Quorvane");
    EXPECT_EQ(boxes[0]["answer"], "yes");
    EXPECT_EQ(boxes[0]["topmost"], true);
    // The topmost box may carry flags above the low 16 bits, so only the low half is compared with
    // the type asked for.
    EXPECT_EQ(boxes[0]["type"].get<std::uint32_t>() & 0xFFFF, yn);
}

TEST(Gui, FileDialogTakesAQueuedPathOrIsCancelled) {
    sim::TempMachine machine;
    // With nothing queued the dialog counts as cancelled and returns no value.
    EXPECT_FALSE(open_file_dialog(0, "Choose a picture", "*.png;*.jpg"));
    ASSERT_EQ(sim::run_gui_command({"file-answer", "/tmp/brb.png"}), 0);
    ASSERT_EQ(sim::run_gui_command({"file-answer", "--cancel"}), 0);
    // Answers are taken in the order they were queued: the path first, then the cancel.
    EXPECT_EQ(open_file_dialog(0, "Choose a picture", "*.png;*.jpg"), std::optional<std::string>("/tmp/brb.png"));
    EXPECT_FALSE(open_file_dialog(0, "Choose a picture", "*.png;*.jpg"));
    auto d = journal_of("file_dialog");
    // Cancelled dialogs are journaled too, with a null path.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_TRUE(d[0]["path"].is_null());
    EXPECT_EQ(d[1]["path"], "/tmp/brb.png");
}

TEST(Gui, SimCommandsRefuseWithoutATrayOrWithBadArguments) {
    sim::TempMachine machine;
    // The exit codes differ by cause: 1 when no tray icon is found, 2 for arguments that cannot be
    // used.
    EXPECT_EQ(sim::run_gui_command({"click", "left"}), 1) << "no icon anywhere";
    EXPECT_EQ(sim::run_gui_command({"click", "--pid", "77", "middle"}), 2);
    // A given process id skips the search for an icon, so this succeeds with none on the machine
    // and simply queues the click in that process's inbox.
    EXPECT_EQ(sim::run_gui_command({"click", "--pid", "77", "left"}), 0);
    EXPECT_EQ(sim::inbox_take("gui-77").value(), (sim::Json{{"event", "left"}}));
    EXPECT_EQ(sim::run_gui_command({"answer"}), 2);
    // No value at all, rather than an exit code, tells the caller that the word is not one of the
    // commands handled here.
    EXPECT_FALSE(sim::run_gui_command({"windows"}).has_value());
}

}  // namespace

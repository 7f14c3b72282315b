#pragma once
// Things that ask the user: popup menus, message boxes and the file-open
// dialog. Each is journaled with what it showed and the answer; the answer
// comes from the simulated machine's inbox. All are callable from any thread
// (a message box from a server thread needs no window of its own).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/window.h"

namespace qvplat::gui {

// One popup-menu row. id 0 with separator false is a row that does nothing.
struct MenuItem {
    std::string text;
    std::uint32_t id = 0;
    bool greyed = false;
    bool checked = false;
    bool separator = false;
};

// TrackPopupMenu(TPM_RETURNCMD): the chosen item's id, 0 when dismissed.
// The choice is the "choose" text of the icon click that opened the menu,
// else the next entry of the inbox channel "gui-menu-<pid>" ({"choose":TEXT});
// a text that names no item, or a greyed one, dismisses the menu.
// Journal: kind "menu" with "hwnd", "x", "y", "items" ({"text","id",
// "greyed","checked"} or {"separator":true}) and "chosen".
std::uint32_t track_popup_menu(WindowHandle owner, const std::vector<MenuItem>& items, Point at);

// MessageBox types and answers (the Windows numbers).
namespace mb {
inline constexpr std::uint32_t ok = 0x0;
inline constexpr std::uint32_t ok_cancel = 0x1;
inline constexpr std::uint32_t yes_no_cancel = 0x3;
inline constexpr std::uint32_t yes_no = 0x4;
inline constexpr std::uint32_t icon_error = 0x10;
inline constexpr std::uint32_t icon_question = 0x20;
inline constexpr std::uint32_t icon_warning = 0x30;
inline constexpr std::uint32_t icon_information = 0x40;
inline constexpr std::uint32_t default_button2 = 0x100;
inline constexpr std::uint32_t set_foreground = 0x10000;
inline constexpr std::uint32_t topmost = 0x40000;
}  // namespace mb
namespace id {
inline constexpr int ok = 1;
inline constexpr int cancel = 2;
inline constexpr int yes = 6;
inline constexpr int no = 7;
}  // namespace id

// MessageBox: blocks no thread. The answer is the first entry of the inbox
// channel "message-box" that matches ({"answer":"yes"|"no"|"ok"|"cancel"},
// optionally with "caption" equal to the caption and/or "text" contained in
// the text); an answer the box has no button for counts as none. Without one
// the box takes its safe answer: No for Yes/No boxes, Cancel where there is
// one, else OK. Journal: kind "message_box" with "text", "caption", "type"
// and "answer".
int message_box(WindowHandle owner, const std::string& text, const std::string& caption, std::uint32_t type);

// A message box that comes up above every other window even when asked for
// from a thread without windows: journaled with "topmost":true.
int topmost_message_box(const std::string& text, const std::string& caption, std::uint32_t type);

// GetOpenFileName: the path of the inbox channel "file-dialog" entry
// ({"path":"..."}; {"cancel":true} or nothing: cancelled). Journal: kind
// "file_dialog" with "title", "filter" and "path" (null when cancelled).
std::optional<std::string> open_file_dialog(WindowHandle owner, const std::string& title, const std::string& filter);

// The system's file-open dialog object (IFileOpenDialog), shown modal to an
// owner window. It waits like the real one: until the inbox channel
// "file-dialog" holds an answer ({"path":"..."} chosen, {"cancel":true}
// cancelled, {"fail":true} the dialog could not be shown). Journal: kind
// "file_dialog" with "event" "shown" (and "owner", "title", "types",
// "type_index", "options") when it comes up, then "event" "closed" with
// "path" (null unless chosen) and "result".
struct FileType {
    std::string name;  // "Pictures (PNG, JPG)"
    std::string spec;  // "*.png;*.jpg;*.jpeg"
};
struct FileOpenSpec {
    std::string title;
    std::vector<FileType> types;
    unsigned type_index = 1;           // 1-based, as the dialog counts
    std::vector<std::string> options;  // e.g. "no_change_dir", "file_must_exist"
};
enum class FileOpenResult { chosen, cancelled, failed };
inline constexpr std::uint32_t error_cancelled = 0x800704C7;  // the cancel result of Show
FileOpenResult show_file_open_dialog(WindowHandle owner, const FileOpenSpec& spec, std::string& path);

// An invisible owner for a dialog shown from a thread without windows: a
// pop-up tool window, topmost, of size 0 x 0 at `at` (class "Static", no
// title). Journaled like any window, with "x", "y" and "styles".
WindowHandle create_owner_window(Point at);

}  // namespace qvplat::gui

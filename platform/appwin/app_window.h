#pragma once
// Opening the application window: a browser program started in app mode with
// an address, or an address handed to the default browser.
//
// The browser is a child started from an argument vector (never a shell),
// hidden, with no standard streams. On the desktop it owns one top-level
// window of the browser window class, in front, until it ends. What a person
// would see goes to the journal, with every page key ("k=" in an address)
// replaced by "<redacted>".
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/desktop.h"

namespace qvplat {

// The class of a browser's top-level window.
inline constexpr std::string_view app_window_class = "Chrome_WidgetWin_1";

// The text with the value of every "k=" that starts a query item (after '?'
// or '&') replaced by "<redacted>", up to the next '&', '#', '"', blank or
// end.
std::string redact_page_key(std::string_view text);

// ShellExecute "open" of `program` with `args`. Journal kind "app_window":
// program, args (redacted), child pid and window handle. False when the
// program could not be started (or the fault point "app_window.spawn" is set).
bool launch_app_window(const std::string& program, const std::vector<std::string>& args, const std::string& title,
                       const ScreenRect& rect);

// ShellExecute "open" of an address: it opens as a tab of the default
// browser, which the desktop cannot tell apart. Journal kind "open_url" with
// the address (redacted). False with the fault point "open_url.fail".
bool open_url(const std::string& url);

}  // namespace qvplat

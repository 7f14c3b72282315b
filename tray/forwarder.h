#pragma once
// The start-sending forwarder: a tray started with --start-sending first hands
// the Start to a tray of this user that already runs, over its local API
// (port and page key from the data folder, the API token from its page).
#include <string>
#include <string_view>

namespace qv {

// What became of a Start handed to a running tray.
enum class Forwarded {
    no_tray,  // no running tray answered (files missing or malformed, no connection, no page token)
    started,  // the running tray answered the Start with status 200
    refused,  // the running tray answered the Start with another status
};
// Prints "start-sending: " and the status line of every answer to the Start.
Forwarded forward_start_sending();
// The exchange over one loopback connection: true when connected and the
// whole request was sent, whatever came back (at most 1 MiB, 5 s per receive
// unless told otherwise).
bool local_api_exchange(std::string_view port, std::string_view request, std::string& reply,
                        int recv_timeout_ms = 5000);
// The file's first 127 bytes, trailing "\n", "\r" and " " removed; "" when it cannot be read.
std::string read_small_text(const std::string& path);
// The API token of a page reply: the 32 characters after "window.QV_TOKEN='"
// up to the next "'"; "" when missing or of another length.
std::string page_token(std::string_view page);

}  // namespace qv

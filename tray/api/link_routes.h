#pragma once
// The routes about the link to the Streaming PC besides pairing: choosing the
// home or a cloud Streaming PC, the upload-speed result, and the two reads
// that ask the Streaming PC for its preview and its platform list.
#include <string>
#include <string_view>

#include "tray/routes.h"

namespace qv {

RouteReply route_cloud_select(std::string_view body);
RouteReply route_cloud_upload_result(std::string_view body);
RouteReply route_preview_remote();
RouteReply route_dest_get();

// The replies for an answer of ask_streaming_pc (ok false: `text` is the
// error text).
RouteReply preview_reply(bool ok, std::string_view text);
RouteReply dest_reply(bool ok, std::string_view text);

}  // namespace qv

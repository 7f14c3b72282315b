#pragma once
// The tray's handlers for the local API routes it owns, as plain functions of
// (method, body) that answer (status, JSON body). The web server's route
// table calls them through its slots.
#include <string>
#include <string_view>

namespace qv {

struct RouteReply {
    int status = 200;
    std::string body;
};

// GET answers the preferences; POST changes them.
RouteReply route_prefs(std::string_view method, std::string_view body);
// POST only: the camera and microphone choices.
RouteReply route_personal_pick(std::string_view method, std::string_view body);
// Any method; POST with "on" 0 or 1 changes the Run value first.
RouteReply route_autostart(std::string_view method, std::string_view body);

}  // namespace qv

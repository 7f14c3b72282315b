#pragma once
// The Streaming PC's side of the edit link in the stand-in: answers every
// edit.* request from the scene model (peer/edit_scene.h) and keeps the
// layout session's numbering (a resend of the last seq gets the same answer).
//
// Knobs, each armed for the next request of one type (or of any edit type
// with "any") and spent by it:
//   silent        no answer, nothing done
//   soft-timeout  {"t":"edit.refused","v":1,"code":"timeout"}, nothing done
//   seq           {"t":"edit.refused","v":1,"code":"seq"}, nothing done
//   echo-key      the normal answer with the session key added
//   foreign       an answer of another family ({"t":"dest","list":[]})
//   overlong      an edit answer of 65537 bytes
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "peer/edit_scene.h"

namespace qvpeer {

class EditResponder {
public:
    explicit EditResponder(EditModel model = default_edit_model());

    // The answer to one opened edit request from the Gaming PC at peer_addr
    // (IPv4, host order); nullopt: no answer.
    std::optional<std::string> answer(const std::string& request, std::uint32_t peer_addr);
    // False for an unknown knob.
    bool arm(const std::string& knob, const std::string& type);
    // Every request, its key value blanked, goes to the log.
    void set_log(std::function<void(const std::string&)> log);
    EditModel model() const;
    // OBS's output state ("idle", "live", ...); going live ends a layout session.
    void set_state(const std::string& state);

private:
    std::optional<std::string> handle(const std::string& type, const std::string& request, std::uint32_t peer_addr);
    std::string change(const std::string& type, const std::string& request);

    mutable std::mutex mu_;
    EditModel m_;
    std::multimap<std::string, std::string> armed_;  // type -> knob
    std::function<void(const std::string&)> log_;
};

// The request as it may be logged: the value of every "key" member replaced
// by "[key]".
std::string edit_log_text(const std::string& request);

}  // namespace qvpeer

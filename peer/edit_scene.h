#pragma once
// The Streaming-PC stand-in's scene model for the edit link: the OBS run and
// scene collection with a revision counter, scenes with their items and
// boxes, audio sources, the control grant, the outputs, and the one layout
// session. Seeded from JSON; changed only by edit messages.
//
// Seed (every member optional):
//   {"run":"r1","collection":"c1","n":1,"state":"idle","grant":true,
//    "active":true,"vcam_on":false,"ctx":"ctx-1",
//    "canvas":{"w":1920,"h":1080,"fps":60},"program":"<scene uuid>",
//    "scenes":[{"uuid":"…","name":"…","editable":true,"switch":true,
//               "items":[{"id":1,"source":"<36 bytes>","name":"…","kind":"…",
//                         "visible":true,"locked":false,"x":0,"y":0,"sx":1,
//                         "sy":1,"rot":0,"align":5,"w":1920,"h":1080}]}],
//    "audio":[{"uuid":"<36 bytes>","name":"…","kind":"game|mic|music|other",
//              "muted":false,"db":0,"slot":0}]}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvpeer {

struct EditItem {
    std::uint64_t id = 0;
    std::string source;
    std::string name;
    std::string kind;
    bool visible = true;
    bool locked = false;
    double x = 0, y = 0;    // position
    double sx = 1, sy = 1;  // scale
    double rot = 0;
    int align = 5;  // top left
    int w = 0, h = 0;  // the source's size
};

struct EditScene {
    std::string uuid;
    std::string name;
    bool editable = true;
    bool can_switch = true;
    std::vector<EditItem> items;  // bottom first
};

struct EditAudio {
    std::string uuid;
    std::string name;
    std::string kind;  // game, mic, music, other
    bool muted = false;
    int db = 0;
    int slot = 0;
};

struct EditModel {
    std::string run = "r1";
    std::string collection = "c1";
    std::uint64_t n = 1;
    std::string state = "idle";  // idle, live, recording, ...
    bool grant = true;
    bool active = true;  // this Gaming PC is the one served
    bool vcam_on = false;
    std::string ctx = "ctx-1";
    int canvas_w = 1920, canvas_h = 1080, fps = 60;
    std::string program;
    std::vector<EditScene> scenes;
    std::vector<EditAudio> audio;

    // The layout session.
    std::string sid;
    std::string key;
    std::int64_t last_seq = 0;
    std::string last_reply;  // the answer to last_seq, for a resend
    std::optional<EditScene> undo;  // the scene as it was before the last change

    std::string rev() const { return run + "." + collection + "." + std::to_string(n); }
    bool live() const { return state == "live"; }
    EditScene* scene(std::string_view uuid);
    void end_session();
};

// Three scenes (Game, Just chatting, Be right back) and three audio sources.
EditModel default_edit_model();
// Parses a seed over the defaults of an empty model; false with a reason.
bool parse_edit_seed(std::string_view json, EditModel& out, std::string& error);

// Members of the replies.
std::string edit_index_json(const EditModel& m);
std::string edit_items_json(const EditModel& m);
std::string edit_scene_json(const EditModel& m, const EditScene& s);
// The meter rows from `from` (rows of a list whose hash is meta; from 0 when
// meta is another list's).
std::string edit_meters_json(const EditModel& m, std::string_view meta, int from);
// A small JPEG of the scene: a coloured box per visible item.
std::string edit_frame_jpeg(const EditModel& m, const EditScene& s);
// A number as JSON: integers without a fraction.
std::string edit_number(double v);

}  // namespace qvpeer

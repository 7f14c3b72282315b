// Quorvane web application: the scene control panel's logic. It steers OBS
// on the Streaming PC through the tray's /api/edit/* routes, one request at a
// time, and never touches the page: the drawing is qv-edit-view.js. Loads in
// Node for tests (its API, clock and timers are injected).
"use strict";

var QVEdit = (function () {
  // ---- Revisions: "<OBS run>.<scene collection>.<counter>" ----

  function revParts(r) {
    var p = String(r == null ? "" : r).split(".");
    return p.length === 3 ? p : null;
  }

  // a is older than b: another run or collection, a broken revision, or a
  // lower counter.
  function revOlder(a, b) {
    var x = revParts(a), y = revParts(b);
    if (!x || !y || x[0] !== y[0] || x[1] !== y[1]) return true;
    if (x[2] === "" || y[2] === "") return true;
    var n = Number(x[2]), m = Number(y[2]);
    if (!isFinite(n) || !isFinite(m)) return true;
    return n < m;
  }

  function revCollection(r) {
    var p = revParts(r);
    return p ? p[0] + "." + p[1] : "";
  }

  // ---- Meter encodings ----

  // Bit i of 16 hex digits (digit 15 - i/4, bit i mod 4).
  function bit(hex, i) {
    if (!/^[0-9a-fA-F]{16}$/.test(String(hex || "")) || i < 0 || i > 63) return false;
    return ((parseInt(hex.charAt(15 - (i >> 2)), 16) >> (i & 3)) & 1) === 1;
  }

  // Fader values in dB (two hex digits per row, value - 100), or null when
  // the text does not hold exactly two digits per row.
  function faders(fd, rows) {
    fd = String(fd == null ? "" : fd);
    if (fd.length !== rows * 2 || !/^[0-9a-fA-F]*$/.test(fd)) return null;
    var out = [];
    for (var i = 0; i < rows; i++) out.push(parseInt(fd.substr(i * 2, 2), 16) - 100);
    return out;
  }

  function isInt(v) { return typeof v === "number" && Math.floor(v) === v && isFinite(v); }

  // One meter reply as rows the panel can trust; rows that are not six
  // well-formed fields are left out.
  function readMeters(reply, known) {
    var rows = [];
    (Array.isArray(reply && reply.rows) ? reply.rows : []).forEach(function (r) {
      if (!Array.isArray(r) || r.length !== 6) return;
      if (typeof r[0] !== "string" || !/^[0-9a-fA-F-]{36}$/.test(r[0]) || typeof r[1] !== "string") return;
      if (!isInt(r[2]) || r[2] < -1 || r[2] > 15 || !isInt(r[3]) || !isInt(r[4]) || !isInt(r[5])) return;
      rows.push({ uuid: r[0], name: r[1], slot: r[2], active: r[3] === 1, peak: r[4], mag: r[5] });
    });
    var from = isInt(reply && reply.from) ? reply.from : 0;
    var all = (from > 0 && known ? known.slice(0, from) : []).concat(rows);
    var fd = faders(reply && reply.fd, all.length);
    all.forEach(function (r, i) {
      r.muted = bit(reply.mm, i);
      r.globalMuted = bit(reply.gg, i);
      r.db = fd ? fd[i] : null;
    });
    var tk = Array.isArray(reply && reply.tk) ? reply.tk : [];
    var kind = function (i) { return isInt(tk[i]) && tk[i] >= 0 && tk[i] < all.length ? tk[i] : -1; };
    return { meta: String((reply && reply.meta) || ""), total: isInt(reply && reply.total) ? reply.total : all.length,
      rows: all, kinds: { game: kind(0), mic: kind(1), music: kind(2) } };
  }

  // The OBS audio channels a reader shows outside its own page (the main
  // screen's Audio panel, the Settings Game row): null while there is nothing
  // to show (closed, no grant, no meters yet). old: the meters are too old
  // to press on.
  function channels(p) {
    if (!p || p.state !== "open" || !p.index || !p.index.grant || !p.meters || !p.meters.rows.length) return null;
    var k = p.meters.kinds;
    return { old: !p.metersFresh(), rows: p.meters.rows.map(function (r, i) {
      return { uuid: r.uuid, name: r.name, peak: r.peak, muted: r.muted, globalMuted: r.globalMuted, busy: !!p.muting[r.uuid],
        kind: i === k.game ? "game" : i === k.mic ? "mic" : i === k.music ? "music" : "" };
    }) };
  }

  // ---- Refusals ----

  function refusedCode(reply) {
    if (!reply || typeof reply !== "object") return "timeout";
    if (reply.t === "edit.refused") return String(reply.code || "other");
    if (reply.code && reply.t !== "edit.applied") return String(reply.code);
    return "";
  }

  // A failed request as a refusal code.
  function failCode(e) {
    if (e && typeof e.code === "string" && e.code) return e.code;
    if (e && e.body && typeof e.body.code === "string" && e.body.code) return e.body.code;
    var s = e && e.status;
    if (s === 404 || s === 405 || /^40[45]$/.test(String(e && e.message))) return "old_link";
    return "timeout";
  }

  var OUTPUTS = {
    recording: "OBS is recording, so layout is locked. Switching scenes still works.",
    replay: "OBS's replay buffer is on, so layout is locked. Switching scenes still works.",
    vcam: "OBS's virtual camera is on, so layout is locked. Switching scenes still works.",
    projector: "LIVE Studio is showing your scenes, so layout is locked. Switching scenes still works."
  };

  // The sentence for a refusal. o: { name (the Streaming PC), output, by
  // (who is adjusting), undoLeft (steps left to undo) }.
  function sentence(code, o) {
    o = o || {};
    switch (code) {
      case "not_allowed": return "One more step on " + (o.name || "your Streaming PC") + ": in the Quorvane dock in OBS, press Turn on control.";
      case "not_active": return "Your Streaming PC is using another Gaming PC right now. Connect this PC again.";
      case "old_link": return "Update Quorvane on both PCs to control your scenes from here.";
      case "obs_closed": return "Open OBS on your Streaming PC to see your scenes.";
      case "old_plugin": return "Update Quorvane on your Streaming PC to control your scenes from here.";
      case "live": return "You're live, so layout is locked. Switching scenes still works.";
      case "output": return OUTPUTS[o.output] || "OBS is sending your scenes somewhere, so layout is locked. Switching scenes still works.";
      case "starting": return "OBS is starting or stopping an output, so layout is locked for now.";
      case "busy": return o.by ? o.by + " is adjusting the layout right now. Try again when it is done." :
        "Another PC is adjusting the layout right now. Try again when it is done.";
      case "backup_failed": return "Couldn't make a backup of your scenes. Try again.";
      case "session": return "Layout closed because OBS changed. Your changes are in OBS.";
      case "seq": return "This PC and your Streaming PC got out of step. Showing the latest.";
      case "stale": return "This scene changed on your Streaming PC. Showing the latest.";
      case "gone": return "That is no longer in OBS. Showing the latest.";
      case "locked": return "This item is locked in OBS on your Streaming PC.";
      case "too_big": return "This scene is too big to adjust from here. Use OBS on your Streaming PC.";
      case "bad_field": return "That change can't be made from here.";
      case "range": return "That is too far off the screen.";
      case "name_taken": return "That name is already used in OBS.";
      case "kind_missing": return "OBS on your Streaming PC doesn't have that kind of source.";
      case "collection_changed": return "The scene collection was changed on your Streaming PC.";
      case "undo_blocked": return o.undoLeft === 0 ? "Nothing left to undo." : "Can't undo that: it was changed on your Streaming PC.";
      case "rate": return "Too many presses at once. Wait a moment.";
      case "timeout": return "Your Streaming PC didn't answer in time. Checking what changed.";
      case "not_applied": return "OBS didn't make that change. Showing the latest.";
      case "damaged": return "A backup on your Streaming PC is damaged, so nothing was changed.";
      case "not_image": return "That file isn't a picture Quorvane can use.";
      case "remote": return "Scene control works on your home network.";
      case "full": return "Your Streaming PC has no room for more from Quorvane.";
      case "stopped": return "Layout was stopped on your Streaming PC. Your changes are in OBS.";
      default: return "Something went wrong. Close the control panel and open it again.";
    }
  }

  var BUSY_SWITCH = {
    automation: "OBS is switching scenes by itself right now. Check what's on Program, then switch again.",
    transition: "A scene transition is still running. Switch again when it has finished.",
    no_program: "OBS has no Program scene right now. Check OBS on your Streaming PC."
  };

  // Sentences for a refused switch.
  function switchSentence(code, reason, o) {
    switch (code) {
      case "timeout": return "No answer from your Streaming PC. Check what's on Program before you try again.";
      case "stale": return "Your Streaming PC changed first. Check what's on Program, then switch again.";
      case "gone": return "That scene is no longer in OBS. Check what's on Program.";
      case "too_big": return "OBS has too many scenes to switch from here. Use OBS on your Streaming PC.";
      case "not_applied": return "OBS didn't switch. Check what's on Program, then switch again.";
      case "bad_field": return "That switch can't be made from here.";
      case "busy": return BUSY_SWITCH[reason] || BUSY_SWITCH.transition;
      default: return sentence(code, o);
    }
  }

  // Refusals that end a layout session (the changes stay in OBS).
  var ENDS_LAYOUT = ["live", "output", "starting", "collection_changed", "obs_closed", "not_allowed", "session",
    "not_active", "old_link", "old_plugin", "busy"];

  // ---- Geometry: OBS's own item box ----

  function clampScale(s) {
    s = Number(s);
    if (!isFinite(s)) return 1;
    var sign = s < 0 ? -1 : 1;
    return sign * Math.min(100, Math.max(0.01, Math.abs(s)));
  }

  // The item's box on the canvas (position, scale, rotation, alignment,
  // crop, bounds), as the axis-aligned rectangle it covers.
  function itemBox(it) {
    var crop = it.crop || {}, b = it.bounds || {};
    var w = Math.max(0, (Number(it.w) || 0) - (crop.l || 0) - (crop.r || 0));
    var h = Math.max(0, (Number(it.h) || 0) - (crop.t || 0) - (crop.b || 0));
    var sx = clampScale(it.scale ? it.scale.x : 1), sy = clampScale(it.scale ? it.scale.y : 1);
    var bw, bh;
    if (b.type && b.type !== "none") { bw = Math.abs(Number(b.x) || 0); bh = Math.abs(Number(b.y) || 0); }
    else { bw = Math.abs(w * sx); bh = Math.abs(h * sy); }
    var align = Number(it.align) || 0;  // left 1, right 2, top 4, bottom 8; 0 = centre
    var ax = align & 1 ? 0 : align & 2 ? 1 : 0.5;
    var ay = align & 4 ? 0 : align & 8 ? 1 : 0.5;
    var px = it.pos ? Number(it.pos.x) || 0 : 0, py = it.pos ? Number(it.pos.y) || 0 : 0;
    var rot = (Number(it.rot) || 0) * Math.PI / 180;
    // The corners around the anchor, turned about it.
    var pts = [[0, 0], [bw, 0], [0, bh], [bw, bh]].map(function (p) {
      var x = p[0] - ax * bw, y = p[1] - ay * bh;
      return [px + x * Math.cos(rot) - y * Math.sin(rot), py + x * Math.sin(rot) + y * Math.cos(rot)];
    });
    var xs = pts.map(function (p) { return p[0]; }), ys = pts.map(function (p) { return p[1]; });
    var x0 = Math.min.apply(null, xs), y0 = Math.min.apply(null, ys);
    return { x: x0, y: y0, w: Math.max.apply(null, xs) - x0, h: Math.max.apply(null, ys) - y0 };
  }

  // Snapping of a box being dragged: its edges and centre to the canvas's
  // and to other items' edges and centres, within 8 screen pixels (k =
  // screen pixels per canvas pixel). Answers the box's corrected x and y.
  function snap(box, others, canvas, k) {
    var reach = 8 / (k > 0 ? k : 1);
    function lines(len, canvasLen, key, lenKey) {
      var out = [0, canvasLen / 2, canvasLen];
      others.forEach(function (o) { out.push(o[key], o[key] + o[lenKey] / 2, o[key] + o[lenKey]); });
      return out;
    }
    function best(pos, len, targets) {
      var found = null;
      [0, len / 2, len].forEach(function (off) {
        targets.forEach(function (t) {
          var d = t - (pos + off);
          if (Math.abs(d) <= reach && (found === null || Math.abs(d) < Math.abs(found))) found = d;
        });
      });
      return found === null ? pos : pos + found;
    }
    return { x: best(box.x, box.w, lines(box.w, canvas.w, "x", "w")), y: best(box.y, box.h, lines(box.h, canvas.h, "y", "h")) };
  }

  // The position (in the item's own terms) that puts its box at x, y.
  function posForBox(it, x, y) {
    var b = itemBox(it);
    return { x: Math.round(((it.pos ? Number(it.pos.x) || 0 : 0) + (x - b.x)) * 100) / 100,
      y: Math.round(((it.pos ? Number(it.pos.y) || 0 : 0) + (y - b.y)) * 100) / 100 };
  }

  // A JPEG in Base64, checked before it becomes a picture.
  function jpegData(b64) {
    var s = String(b64 || "");
    if (s.length < 8 || s.length % 4 !== 0 || !/^[A-Za-z0-9+/]+={0,2}$/.test(s) || s.slice(0, 4) !== "/9j/") return null;
    return "data:image/jpeg;base64," + s;
  }

  // ---- Sound check ----

  var SC_ACTIVE = ["capturing", "ready", "playing", "busy"];
  var SC_FAIL = "The sound check needs this PC sending, connected to your Streaming PC, and OBS idle there. Check those, then take a new clip.";

  function soundcheckText(s, hadClip) {
    if (!s) return "";
    switch (s.state) {
      case "capturing": return "Capturing five seconds from OBS\u2026";
      case "playing": return "Playing on your Gaming PC.";
      case "ready": return s.play ? "Ready to play once." : s.stop ? "Stop the feed to listen." : "Waiting for the Streaming PC to clear the feed.";
      case "played": return "Sound check finished.";
      case "busy": return "A sound check is open in another window.";
      case "failed": return SC_FAIL;
      case "ended": case "empty": return hadClip ? "Clip cleared. Take a new clip to listen again." : "";
      default: return SC_FAIL;
    }
  }

  // ---- The controller ----

  var T = { index: 2000, meters: 200, watchMeters: 1000, fresh: 800, meterHold: 10000, picture: 500, stale: 6000,
    picOld: 3000, ctlOld: 3000, notice: 10000, allowEvery: 300000, soundcheck: 400 };

  function hex16(random) {
    var s = "";
    for (var i = 0; i < 16; i++) s += "0123456789abcdef".charAt(Math.floor(random() * 16));
    return s;
  }

  // o: { api(path, body) -> Promise, now() -> ms, random() -> [0, 1),
  // watch (the main screen's reduced reader), name() (the Streaming PC's
  // name), changed() (called after every change of what is shown) }.
  function createPanel(o) {
    var api = o.api, now = o.now || Date.now, random = o.random || Math.random;
    var changed = o.changed || function () {};
    var watch = !!o.watch;
    var p = {
      state: "closed", index: null, refused: "", items: null, lost: false, goodAt: -1e12, view: "",
      switching: false, muting: {}, eyeing: {}, volumes: {}, vcamming: false, layout: null,
      picture: null, picAt: -1e12, meters: null, metersAt: -1e12, meterHoldUntil: -1e12,
      queue: [], inFlight: null, gen: 0, note: "", noteAt: 0, askVcamOff: false,
      indexAt: -1e12, picAskAt: -1e12, metersAskAt: -1e12, allowAt: -1e12, drag: null, backoff: 0,
      sc: null, scPage: "", scAt: -1e12, scHad: false
    };
    var nameOf = function () { return (o.name && o.name()) || "your Streaming PC"; };
    var say = function (text) { p.note = text; p.noteAt = now(); };

    // ---- Queue: one request in flight, ever ----
    function push(job) {
      job.gen = p.gen;
      p.queue.push(job);
      pump();
    }
    function pump() {
      if (p.inFlight || !p.queue.length) return;
      var job = p.queue.shift();
      p.inFlight = job;
      var body = typeof job.body === "function" ? job.body() : job.body;
      var settle = function (ok, v) {
        p.inFlight = null;
        if (job.gen === p.gen || job.always) {
          try { job.done(ok, v); } catch (e) { say(sentence("other")); }
        }
        changed();
        pump();
      };
      Promise.resolve().then(function () { return api(job.path, body); })
        .then(function (r) { settle(true, r); }, function (e) { settle(false, e); });
    }
    function queued(kind) { return p.queue.some(function (j) { return j.kind === kind; }) || !!(p.inFlight && p.inFlight.kind === kind); }
    function idleQueue() { return !p.inFlight && !p.queue.length && !p.drag && !p.switching; }
    // The refusal of a settled job: "" when it went through.
    function codeOf(ok, v) { return ok ? refusedCode(v) : failCode(v); }

    // ---- Reading ----
    function stale() { return now() - p.goodAt > T.stale; }
    function metersFresh() { return !!p.meters && now() - p.metersAt <= T.ctlOld; }
    function granted() { return !!(p.index && p.index.grant); }

    function readIndex() {
      p.indexAt = now();
      push({ kind: "index", path: "/api/edit/index", done: function (ok, r) {
        var code = codeOf(ok, r);
        if (code === "timeout" || code === "rate" || code === "seq") {
          p.lost = true;
          if (watch) p.backoff = Math.min(30000, p.backoff ? p.backoff * 2 : 2000);
          return;
        }
        p.backoff = 0;
        if (code) {
          endLayout(code);
          p.index = null; p.refused = code; p.picture = null; p.meters = null;
          return;
        }
        var prev = p.index;
        p.index = r; p.refused = ""; p.lost = false; p.goodAt = now();
        if (!r.grant) {
          endLayout("not_allowed");
          p.picture = null; p.meters = null;
          if (!watch && now() - p.allowAt >= T.allowEvery) { p.allowAt = now(); readPicture(true); }
          return;
        }
        if (prev && (prev.program_scene !== r.program_scene || prev.ctx !== r.ctx)) {
          p.meters = null;
          if (!watch) readItems();
        }
        if (p.layout) {
          if (r.state !== "idle") endLayout(r.state === "live" ? "live" : "output");
          else if (prev && prev.program_scene !== r.program_scene) endLayout("session");
          else if (revCollection(r.rev) !== revCollection(p.layout.rev)) endLayout("collection_changed");
          else if (!r.session) endLayout("stopped");
        }
      } });
    }

    function readPicture(allowOnly) {
      p.picAskAt = now();
      var scene = p.layout ? p.layout.scene : p.view;
      var path = "/api/edit/frame" + (scene && (!p.index || scene !== p.index.program_scene) ? "?scene=" + encodeURIComponent(scene) : "");
      push({ kind: "picture", path: path, done: function (ok, r) {
        if (allowOnly || !ok) return;
        if (r && r.none) {
          if (r.why === "remote") say(sentence("remote"));
          if (r.why === "off") p.picAskAt = now() + 4500;
          return;
        }
        var data = jpegData(r && r.jpg);
        if (!data) return;
        if (p.layout && r.rev && revOlder(r.rev, p.layout.rev)) return;  // made before the last change
        p.picture = data; p.picAt = now();
      } });
    }

    function readMetersNow() {
      p.metersAskAt = now();
      var known = p.meters ? p.meters.rows : null;
      var q = p.meters && p.meters.meta ? "?meta=" + encodeURIComponent(p.meters.meta) + "&from=" + p.meters.rows.length : "";
      push({ kind: "meters", path: "/api/edit/meters" + q, done: function (ok, r) {
        var code = codeOf(ok, r);
        if (code) { p.meterHoldUntil = now() + T.meterHold; return; }
        var m = readMeters(r, r.meta === (p.meters && p.meters.meta) ? known : null);
        p.meters = m; p.metersAt = now();
      } });
    }

    function readItems() {
      push({ kind: "items", path: "/api/edit/items", done: function (ok, r) {
        if (ok && !refusedCode(r) && Array.isArray(r.items)) p.items = { scene: r.scene, name: r.name, rows: r.items };
      } });
    }

    // ---- Opening and the clock ----
    p.open = function () {
      p.gen++;
      p.state = "open";
      p.queue = []; p.note = "";
      // Answers of the last opening are dropped, so its presses no longer wait.
      p.switching = false; p.vcamming = false; p.muting = {}; p.eyeing = {}; p.volumes = {};
      readIndex();
      if (!watch) readItems();
      changed();
    };
    p.close = function () {
      if (p.layout) closeLayout();
      p.gen++;
      p.state = "closed";
      p.queue = p.queue.filter(function (j) { return j.always; });
      p.drag = null;
      p.scClose();
      changed();
    };
    // Runs often (the page's 50 to 250 ms timers); asks what is due.
    p.tick = function () {
      if (p.state !== "open") return;
      var t = now();
      var indexEvery = watch && p.backoff ? p.backoff : T.index;
      if (t - p.indexAt >= indexEvery && !queued("index")) readIndex();
      if (!idleQueue()) return;
      var meterEvery = watch ? T.watchMeters : T.meters;
      if (granted() && t >= p.meterHoldUntil && t - p.metersAskAt >= meterEvery) { readMetersNow(); return; }
      if (!watch && granted() && t - p.picAskAt >= T.picture) readPicture(false);
      if (p.note && t - p.noteAt >= T.notice && watch) p.note = "";
    };

    // ---- Presses: one per kind and source on its way, never re-sent ----
    function ctl() { return p.index ? p.index.ctx : ""; }

    p.switchTo = function (scene) {
      var s = p.index && (p.index.scenes || []).find(function (x) { return x.uuid === scene; });
      if (p.switching) return false;
      var why = !p.index ? "timeout" : !granted() ? "not_allowed" : stale() ? "stale" : p.index.state === "obs_closed" ? "obs_closed" :
        !p.index.ctx || !p.index.program_scene ? "stale" : !s || s.switch === false ? "gone" : s.uuid === p.index.program_scene ? "same" : "";
      if (why === "same") return false;
      if (why) { say(switchSentence(why, "", { name: nameOf() })); changed(); return false; }
      p.switching = true;
      push({ kind: "switch", path: "/api/edit/switch",
        body: { scene: scene, ctx: p.index.ctx, program: p.index.program_scene, req: hex16(random) },
        done: function (ok, r) {
          p.switching = false;
          var code = codeOf(ok, r);
          if (code) say(switchSentence(code, r && r.reason, { name: nameOf() }));
          else if (p.index) {
            // The index shows the new Program at once, so its next read sees no change:
            // the old scene's sources go now and the new ones are read here.
            p.index.program_scene = scene; p.view = ""; p.items = null;
            readIndex();
            if (!watch) readItems();
            return;
          }
          readIndex();
        } });
      return true;
    };

    p.pickView = function (scene) { p.view = scene; p.picture = null; changed(); };

    p.mute = function (source, muted) {
      if (p.muting[source] || !metersFresh() || !granted()) return false;
      p.muting[source] = true;
      push({ kind: "mute", path: "/api/edit/mute", body: { source: source, muted: !!muted, ctx: ctl(), req: hex16(random) },
        done: function (ok, r) {
          delete p.muting[source];
          var code = codeOf(ok, r);
          if (code) say(sentence(code, { name: nameOf() }));
          else if (p.meters) p.meters.rows.forEach(function (row) { if (row.uuid === source) row.muted = !!muted; });
        } });
      return true;
    };

    p.volume = function (scene, source, db) {
      if (p.volumes[source] || !metersFresh() || !granted()) return false;
      db = Math.max(-100, Math.min(20, Math.round(Number(db))));
      p.volumes[source] = true;
      push({ kind: "volume", path: "/api/edit/volume", body: { scene: scene, source: source, db: db, ctx: ctl(), req: hex16(random) },
        done: function (ok, r) {
          delete p.volumes[source];
          var code = codeOf(ok, r);
          if (code) say(sentence(code, { name: nameOf() }));
          else if (p.meters) p.meters.rows.forEach(function (row) { if (row.uuid === source) row.db = db; });
        } });
      return true;
    };

    p.eye = function (scene, item, source, on) {
      var k = scene + "/" + item;
      // Only an item of the Program scene as last read: never one of a scene just switched away from.
      if (p.eyeing[k] || !granted() || !p.items || p.items.scene !== scene) return false;
      p.eyeing[k] = true;
      push({ kind: "eye", path: "/api/edit/eye", body: { scene: scene, item: item, source: source, on: !!on, ctx: ctl(), req: hex16(random) },
        done: function (ok, r) {
          delete p.eyeing[k];
          var code = codeOf(ok, r);
          if (code) { say(sentence(code, { name: nameOf() })); return; }
          if (p.items) p.items.rows.forEach(function (row) { if (row.id === item) row.visible = r.on !== undefined ? !!r.on : !!on; });
        } });
      return true;
    };

    // Turning the virtual camera off asks first (LIVE Studio may be using
    // it): the first call answers "ask", the confirmed one sends.
    p.vcam = function (on, confirmed) {
      if (p.vcamming || !granted()) return false;
      if (!on && !confirmed) { p.askVcamOff = true; changed(); return "ask"; }
      p.askVcamOff = false;
      p.vcamming = true;
      push({ kind: "vcam", path: "/api/edit/vcam", body: { on: !!on, ctx: ctl(), req: hex16(random) },
        done: function (ok, r) {
          p.vcamming = false;
          var code = codeOf(ok, r);
          if (code) say(sentence(code, { name: nameOf() }));
          else if (p.index) p.index.vcam_on = !!on;
        } });
      return true;
    };

    // ---- Adjust layout ----
    p.canAdjust = function () {
      var scene = p.view || (p.index && p.index.program_scene);
      var s = p.index && (p.index.scenes || []).find(function (x) { return x.uuid === scene; });
      return !!(p.index && granted() && !stale() && p.index.state === "idle" && s && s.editable && (!p.index.can || p.index.can.layout !== false));
    };

    // Why Adjust layout is off, in the words of its refusals ("" while it is on).
    p.adjustWhy = function () {
      var idx = p.index, st = idx && idx.state;
      if (!idx || p.canAdjust()) return "";
      if (!granted()) return sentence("not_allowed", { name: nameOf() });
      if (stale()) return "Not up to date: waiting for your Streaming PC to answer.";
      if (st === "live" || st === "starting" || st === "obs_closed") return sentence(st);
      if (st && st !== "idle") return sentence("output", { output: st });
      if (idx.can && idx.can.layout === false) return "Your Streaming PC doesn't allow layout changes from here.";
      return "This scene can't be adjusted from here. Use OBS on your Streaming PC.";
    };

    p.startLayout = function () {
      if (p.layout || queued("open")) return false;
      if (!p.canAdjust()) {
        var st = p.index && p.index.state;
        say(sentence(!granted() ? "not_allowed" : st === "live" ? "live" : st && st !== "idle" ? "output" : "not_allowed", { name: nameOf() }));
        changed();
        return false;
      }
      var scene = p.view || p.index.program_scene;
      push({ kind: "open", path: "/api/edit/open", body: {}, done: function (ok, r) {
        var code = codeOf(ok, r);
        if (code) { say(sentence(code, { name: nameOf() })); return; }
        p.layout = { sid: r.sid, rev: r.rev, scene: scene, items: [], sel: null, canUndo: false, steps: 0 };
        readScene();
      } });
      return true;
    };

    function readScene() {
      if (!p.layout) return;
      var l = p.layout;
      push({ kind: "scene", path: "/api/edit/scene", body: function () { return { sid: l.sid, scene: l.scene }; },
        done: function (ok, r) {
          if (p.layout !== l) return;
          var code = codeOf(ok, r);
          if (code) { endLayout(code); return; }
          l.items = r.items || []; l.rev = r.rev; l.canUndo = !!r.can_undo; l.canvas = r.canvas; l.name = r.name;
        } });
    }

    function afterChange(l, ok, r) {
      if (p.layout !== l) return;
      var code = codeOf(ok, r);
      if (!code) {
        if (r.rev) l.rev = r.rev;
        l.canUndo = !!r.can_undo;
        return;
      }
      if (ENDS_LAYOUT.indexOf(code) >= 0) { endLayout(code); return; }
      say(sentence(code, { name: nameOf(), undoLeft: l.canUndo ? 1 : 0 }));
      readScene();
    }

    // Moves an item to a new position. A held arrow key (o.key) replaces the
    // position of its own job while that job still waits.
    p.move = function (itemId, pos, opt) {
      var l = p.layout;
      if (!l) return false;
      var it = l.items.find(function (x) { return x.id === itemId; });
      if (!it) return false;
      it.pos = { x: pos.x, y: pos.y };
      if (opt && opt.key) {
        var waiting = p.queue.find(function (j) { return j.kind === "move" && j.item === itemId && j.key; });
        if (waiting) { waiting.pos = { x: pos.x, y: pos.y }; changed(); return true; }
      }
      var job = { kind: "move", item: itemId, key: !!(opt && opt.key), pos: { x: pos.x, y: pos.y }, path: "/api/edit/op" };
      job.body = function () {
        return { sid: l.sid, base_rev: l.rev, op: { type: "item.transform", scene: l.scene, item: itemId, pos: job.pos } };
      };
      job.done = function (ok, r) { afterChange(l, ok, r); };
      push(job);
      changed();
      return true;
    };

    // Moves an item one step toward the front (+1) or the back (-1) of its
    // scene (items are listed bottom first). One reorder on its way at a time;
    // the list shows the new order at once and is read again on a refusal.
    p.reorder = function (itemId, step) {
      var l = p.layout;
      if (!l || l.reordering || (step !== 1 && step !== -1)) return false;
      var at = l.items.findIndex(function (x) { return x.id === itemId; });
      var to = at + step;
      if (at < 0 || to < 0 || to >= l.items.length) return false;
      l.items.splice(to, 0, l.items.splice(at, 1)[0]);
      l.reordering = true;
      push({ kind: "reorder", path: "/api/edit/op",
        body: function () { return { sid: l.sid, base_rev: l.rev, op: { type: "item.reorder", scene: l.scene, item: itemId, index: to } }; },
        done: function (ok, r) { l.reordering = false; afterChange(l, ok, r); } });
      changed();
      return true;
    };
    // Where an item may go: { back, front } (false at either end or while a
    // reorder is on its way).
    p.canReorder = function (itemId) {
      var l = p.layout;
      var at = l ? l.items.findIndex(function (x) { return x.id === itemId; }) : -1;
      if (at < 0 || l.reordering) return { back: false, front: false };
      return { back: at > 0, front: at < l.items.length - 1 };
    };

    p.undo = function () {
      var l = p.layout;
      if (!l || queued("undo")) return false;
      push({ kind: "undo", path: "/api/edit/undo", body: function () { return { sid: l.sid, base_rev: l.rev }; },
        done: function (ok, r) {
          if (p.layout !== l) return;
          var code = codeOf(ok, r);
          if (code === "undo_blocked") { say(sentence(code, { undoLeft: l.canUndo ? 1 : 0 })); l.canUndo = false; return; }
          afterChange(l, ok, r);
          readScene();
        } });
      return true;
    };

    function closeLayout() {
      var l = p.layout;
      p.layout = null;
      if (!l) return;
      push({ kind: "close", always: true, path: "/api/edit/close", body: { sid: l.sid, how: "keep" }, done: function () {} });
    }
    function endLayout(code) {
      if (!p.layout) return;
      p.layout = null;
      p.drag = null;
      say(sentence(code, { name: nameOf() }));
    }
    p.doneLayout = function () { closeLayout(); changed(); };

    // Item positions under the pointer: drag in canvas pixels with snapping
    // (k = screen pixels per canvas pixel).
    p.dragStart = function (itemId, at) {
      var l = p.layout;
      var it = l && l.items.find(function (x) { return x.id === itemId; });
      if (!it || it.locked) { if (it && it.locked) { say(sentence("locked")); changed(); } return false; }
      l.sel = itemId;
      p.drag = { item: itemId, from: at, box: itemBox(it), start: it.pos ? { x: it.pos.x, y: it.pos.y } : { x: 0, y: 0 } };
      changed();
      return true;
    };
    p.dragTo = function (at, k, free) {
      var d = p.drag, l = p.layout;
      if (!d || !l) return null;
      var it = l.items.find(function (x) { return x.id === d.item; });
      var box = { x: d.box.x + (at.x - d.from.x), y: d.box.y + (at.y - d.from.y), w: d.box.w, h: d.box.h };
      if (!free) {
        var others = l.items.filter(function (x) { return x.id !== d.item && x.visible !== false; }).map(itemBox);
        var s = snap(box, others, l.canvas || (p.index && p.index.canvas) || { w: 1920, h: 1080 }, k);
        box.x = s.x; box.y = s.y;
      }
      it.pos = posForBox(it, box.x, box.y);
      changed();
      return it.pos;
    };
    p.dragEnd = function () {
      var d = p.drag;
      p.drag = null;
      if (!d || !p.layout) return false;
      var it = p.layout.items.find(function (x) { return x.id === d.item; });
      // A press without a move only selects.
      if (!it || !it.pos || (it.pos.x === d.start.x && it.pos.y === d.start.y)) return false;
      return p.move(d.item, it.pos);
    };
    p.select = function (itemId) { if (p.layout) { p.layout.sel = itemId; changed(); } };

    // ---- Turn control off ----
    p.revoke = function () {
      return Promise.resolve().then(function () { return api("/api/edit/revoke", {}); }).then(function (r) {
        if (!r || r.t !== "edit.revoked") throw new Error("refused");
        endLayout("not_allowed");
        if (p.index) p.index.grant = false;
        p.picture = null; p.meters = null;
        changed();
        return true;
      }).catch(function () { throw new Error("The Streaming PC did not turn control off. Try again."); });
    };

    // ---- Sound check ----
    function scPost(what, page) {
      return Promise.resolve().then(function () { return api("/api/edit/soundcheck/" + what, { page: page }); });
    }
    p.scCapture = function () {
      if (p.scPage) scPost("close", p.scPage).catch(function () {});
      // The tray takes a page id of 32 hex digits (the clip id is its first 16).
      var page = hex16(random) + hex16(random);
      p.scPage = page; p.scHad = true;
      p.sc = { state: "capturing" };
      changed();
      return scPost("begin", page).then(function (r) {
        if (p.scPage === page) { p.sc = r && r.state ? r : { state: "failed" }; p.scAt = now(); changed(); }
      }, function () { if (p.scPage === page) { p.sc = { state: "failed" }; changed(); } });
    };
    p.scTick = function () {
      if (!p.scPage || !p.sc || SC_ACTIVE.indexOf(p.sc.state) < 0 || now() - p.scAt < T.soundcheck) return;
      var page = p.scPage;
      p.scAt = now();
      scPost("status", page).then(function (r) {
        if (p.scPage === page) { p.sc = r && r.state ? r : { state: "failed" }; changed(); }
      }, function () {
        // A failed read ends the clip and closes it on the tray.
        if (p.scPage !== page) return;
        p.sc = { state: "failed" };
        scPost("close", page).catch(function () {});
        p.scPage = "";
        changed();
      });
    };
    p.scPlay = function () {
      if (!p.sc || p.sc.state !== "ready" || !p.sc.play) return false;
      var page = p.scPage;
      scPost("play", page).then(function (r) { if (p.scPage === page && r && r.state) { p.sc = r; changed(); } }, function () {});
      return true;
    };
    // "Stop feed to Streaming PC" from the sound check: done when the reply
    // says the feed no longer needs stopping.
    p.scStopFeed = function () {
      var page = p.scPage;
      return scPost("pause", page).then(function (r) {
        if (r && r.stop === false) return "";
        return " Could not confirm that the feed stopped. Try again.";
      }, function () { return " Could not confirm that the feed stopped. Try again."; });
    };
    p.scClose = function () {
      if (!p.scPage) return;
      var page = p.scPage;
      p.scPage = ""; p.sc = null;
      if (o.closeBeacon) o.closeBeacon(page); else scPost("close", page).catch(function () {});
    };
    p.scText = function () { return soundcheckText(p.sc, p.scHad); };

    // ---- What the view asks ----
    p.isStale = stale;
    p.metersFresh = metersFresh;
    p.pictureOld = function () { return now() - p.picAt > T.picOld; };
    p.sentence = function (code) { return sentence(code, { name: nameOf() }); };
    return p;
  }

  return {
    revOlder: revOlder, revCollection: revCollection, bit: bit, faders: faders, readMeters: readMeters,
    refusedCode: refusedCode, failCode: failCode, sentence: sentence, switchSentence: switchSentence,
    ENDS_LAYOUT: ENDS_LAYOUT, clampScale: clampScale, itemBox: itemBox, snap: snap, posForBox: posForBox,
    jpegData: jpegData, soundcheckText: soundcheckText, createPanel: createPanel, channels: channels, T: T
  };
})();

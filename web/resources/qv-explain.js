// Quorvane web application: the explainers (Go Live check, connection
// diagram, steps strip, sync slider, drop check) as pure models of a context
// built from the state, their drawings, and the rules the Settings forms
// check before they send. No requests, timers or storage of their own; loads
// in Node for tests.
"use strict";

var QVExplain = (function () {
  var GAMING = /^Another (Play|Gaming|gaming) PC/;
  var OBS_DOWN = /OBS isn't open|isn't loaded|not running|OBS stopped answering/;

  // The context every model reads, from the state document.
  function context(st, o) {
    st = st || {};
    o = o || {};
    var x = st.status || {};
    var stale = !!st.stale;
    var l1 = String(x.line1 || "").replace(/^(THIS PC|STREAMING PC|LIVE PC) \u2192 /, "");
    var l2 = String(x.line2 || "").replace(/^(THIS PC|STREAMING PC|LIVE PC) \u2192 /, "");
    var state2 = x.state2 || "unknown";
    if (stale && o.wasLive) state2 = "unreachable";
    return {
      sending: !!(st.running && !stale), paired: !!st.paired, name: st.live_pc || "your streaming PC", line1: l1, line2: l2,
      state2: state2, live: state2 === "live", vmode: o.vmode || (st.prefs && st.prefs.vmode) || "screen",
      feed: /^Private feed/.test(l1) || x.feed === "receiving", hold: x.hold === 1 || x.brb === 1,
      soundOk: x.sound_ok, tone: (st.tone && st.tone.state) || x.tone || "", toneOk: !!(st.tone && st.tone.supported !== false),
      missing: (st.roles_missing || []).length ? String(o.missingNote || "A sound device is missing") : "",
      rx: typeof x.rx_db === "number" ? x.rx_db : null, game: typeof x.game_db === "number" ? x.game_db : null,
      obsClosed: state2 === "unknown" && OBS_DOWN.test(l2), busy: !!o.busy, wasLive: !!o.wasLive,
      avOffset: typeof x.av_offset_ms === "number" ? x.av_offset_ms : null, avSpread: typeof x.av_spread_ms === "number" ? x.av_spread_ms : null
    };
  }

  // ---- Connection diagram: Gaming PC -> Streaming PC -> OBS ----

  function diagram(c) {
    var first;
    // Nothing sent is nothing wrong: the hop is drawn as not checked.
    if (!c.sending && c.state2 !== "unreachable") first = { state: "none", text: "Nothing is leaving this PC." };
    else if (c.state2 === "unreachable") first = { state: "bad", text: "Can't reach your streaming PC. Is it on, with OBS open?" };
    else if (/^Reconnecting/.test(c.line1)) first = { state: "may", text: c.line1 };
    else if (GAMING.test(c.line1)) first = { state: "off", text: c.line1 };
    else if (/isn't getting it yet/.test(c.line1)) first = { state: "may", text: c.line1 };
    else if (/^Private feed/.test(c.line1)) first = { state: "ok", text: "Your game reaches " + c.name + "." };
    else first = { state: "may", text: "Waiting for " + c.name + "\u2026" };
    var second;
    if (first.state !== "ok") second = { state: "none", text: "Not checked yet" };
    else if (c.state2 === "live" || c.state2 === "notlive") second = { state: "ok", text: c.state2 === "live" ? "Live" : "Not live" };
    else if (c.obsClosed) second = { state: "bad", text: "OBS isn't open on " + c.name + "." };
    else second = { state: "may", text: "Can't tell" };
    var words = first.state === "ok" && second.state === "ok"
      ? (c.state2 === "live" ? "Live on your stream." : "Your game reaches OBS. Nobody is watching.") : first.text;
    return { hops: [first, second], words: words };
  }

  // ---- Go Live check: four items and a verdict ----

  var ROW_OFF = "Not sending";

  function goLiveCheck(c) {
    var hop = diagram(c).hops[0];
    var items = [];
    // Link
    if (!c.sending) items.push({ key: "link", state: "off", word: ROW_OFF, text: "Checked when you send", act: c.busy ? "" : "start" });
    else if (hop.state === "ok") items.push({ key: "link", state: "ok", word: "Connected", text: "Connected over your home network" });
    else if (c.state2 === "unreachable") items.push({ key: "link", state: "bad", word: "No link", text: "Can't reach your streaming PC" });
    else if (GAMING.test(c.line1)) items.push({ key: "link", state: "bad", word: "No link", text: c.line1 });
    else items.push({ key: "link", state: "may", word: "Connecting", text: "Connecting to your streaming PC\u2026" });
    // Picture
    if (!c.sending) items.push({ key: "picture", state: "off", word: ROW_OFF, text: "Checked when you send" });
    else if (c.vmode === "card") items.push(c.feed ? { key: "picture", state: "ok", word: "Card", text: "Your capture card has the picture" }
      : { key: "picture", state: "may", word: "Starting", text: "Waiting for your streaming PC\u2026" });
    else if (!c.feed) items.push({ key: "picture", state: "may", word: "Starting", text: "Sending your game to your streaming PC\u2026" });
    else if (c.hold) items.push({ key: "picture", state: "may", word: "No game", text: "Be Right Back until a game is the front window" });
    else items.push({ key: "picture", state: "ok", word: "Arriving", text: "Your streaming PC has your game" });
    // Sound
    if (!c.sending) items.push({ key: "sound", state: "off", word: ROW_OFF, text: "Checked when you send" });
    else if (c.soundOk === 0) items.push({ key: "sound", state: "bad", word: "Silent", text: "Game and apps sound can't start. Viewers hear silence" });
    else if (c.tone === "silent") items.push({ key: "sound", state: "bad", word: "Not heard", text: "Your streaming PC didn't hear the test sound", act: c.toneOk ? "test-tone" : "" });
    else if (c.missing) items.push({ key: "sound", state: "may", word: "Device gone", text: c.missing });
    else if (c.tone === "heard") items.push({ key: "sound", state: "ok", word: "Heard", text: "Your streaming PC heard the test sound" });
    else if (c.rx !== null && c.rx > -60) items.push({ key: "sound", state: "ok", word: "Heard", text: "Your streaming PC hears your game" });
    else if (c.rx === null && c.game !== null && c.game > -60) items.push({ key: "sound", state: "ok", word: "Heard", text: "Game and apps sound is going out" });
    else items.push({ key: "sound", state: "may", word: "Quiet", text: "No game sound yet" });
    // OBS
    if (!c.sending) items.push({ key: "obs", state: "off", word: ROW_OFF, text: "Uses your OBS stream settings" });
    else if (hop.state !== "ok") items.push({ key: "obs", state: "off", word: ROW_OFF, text: "Can't check until your streaming PC answers" });
    else if (c.obsClosed) items.push({ key: "obs", state: "bad", word: "OBS closed", text: "OBS isn't open on " + c.name });
    else if (c.state2 !== "live" && c.state2 !== "notlive") items.push({ key: "obs", state: "may", word: "Can't tell", text: "Can't tell if you're live. Check your channel" });
    else items.push({ key: "obs", state: "ok", word: "Ready", text: "Uses your OBS stream settings on " + c.name });

    var has = function (s) { return items.some(function (i) { return i.state === s; }); };
    var verdict = !c.sending ? "off" : has("bad") ? "bad" : has("may") ? "may" : "ok";
    var ready = items.filter(function (i) { return i.state === "ok"; }).length;
    return {
      items: items, verdict: verdict,
      count: c.sending ? ready + " of 4 ready" : "0 of 4 checked",
      words: { ok: "Ready", may: "You can go live", bad: "Fix this first", off: "Not checked" }[verdict],
      note: verdict === "bad" ? "This is only a check. Go Live and End Stream still work." : "",
      shown: !c.live
    };
  }

  // The main screen's headline while the game arrives on the Streaming PC,
  // from the Go Live check: the first thing worth a look, in this order.
  // "No game sound yet" only when a level was measured; without one the
  // feed's own line stands. o: { leak (music heard in the game sound), music
  // (the music app's name), roles (sound devices the sender can't find), line1 }.
  function readyHeadline(c, o) {
    o = o || {};
    var m = goLiveCheck(c);
    var item = function (k) { return m.items.filter(function (i) { return i.key === k; })[0] || {}; };
    var sound = item("sound"), pic = item("picture");
    if (sound.word === "Device gone") {
      var roles = (o.roles || []).join(" and ");
      return { t: "A sound device is missing", p: (roles ? "Quorvane can't find the sound device for " + roles + "." : "Quorvane can't find one of your sound devices.") +
        " Check Sound devices in Settings.", chip: "Check", c: "chip-warn" };
    }
    if (o.leak) return { t: "Viewers can hear your music", p: "Your music is also in your game sound. Set " + (o.music || "your music app") +
      "'s output to your headset in Windows sound settings.", chip: "Check", c: "chip-warn" };
    if (pic.word === "No game") return { t: "Click into your game", p: "Viewers see your paused screen until a game is the front window.", chip: "Waiting", c: "chip-wait" };
    if (sound.word === "Quiet" && (c.rx !== null || c.game !== null)) return { t: "No game sound yet", p: "Your picture arrives. Play something with sound to check it.", chip: "Ready", c: "chip-ok" };
    if (sound.state === "bad") return { t: "Ready, but check Sound", p: sound.text + ".", chip: "Check", c: "chip-warn" };
    if (m.verdict === "ok") return { t: "Everything is ready", p: "Picture, sound and OBS are checked. Go Live when you are.", chip: "Ready", c: "chip-ok" };
    return { t: "Ready to go live", p: o.line1 || "", chip: "Ready", c: "chip-ok" };
  }

  // The check's fold: open on "bad", else as the user left it for the same verdict.
  function checkOpen(verdict, kept) {
    if (verdict === "bad") return true;
    var m = /^(\w+):([01])$/.exec(String(kept || ""));
    return !!(m && m[1] === verdict && m[2] === "1");
  }

  // ---- Steps strip (new users) ----

  var STEP_TEXT = {
    link: { text: "Connect your two PCs. It takes about two minutes.", act: "setup-again", label: "Connect" },
    video: { text: "Send your game to your streaming PC. Nobody is watching.", act: "start", label: "Start sending" },
    sound: { text: "Check your streaming PC can hear you.", act: "test-tone", label: "Play test sound" },
    live: { text: "All set. Press Go Live below when you're ready.", act: "", label: "" }
  };

  // done: { video, sound, live, hidden } as remembered; answers what to
  // remember and what to show.
  function steps(c, done, o) {
    o = o || {};
    var heard = c.tone === "heard" || (c.rx !== null ? c.rx > -60 : c.game !== null && c.game > -60);
    var reached = {
      link: c.paired,
      video: !!done.video || (!!o.setupDone && c.feed),
      sound: !!done.sound || (c.sending && c.soundOk !== 0 && heard),
      live: !!done.live || c.live
    };
    var firstLook = !done.seen && c.paired && o.setupDone && (o.sentBefore || c.live);
    var all = reached.link && reached.video && reached.sound && reached.live;
    var hideForGood = !!done.hidden || firstLook || all;
    var next = ["link", "video", "sound", "live"].filter(function (k) { return !reached[k]; })[0] || "live";
    var show = !hideForGood && !c.live;
    var t = STEP_TEXT[next];
    var act = (next === "sound" && !(c.sending && c.toneOk)) || (next === "video" && c.sending) ? "" : t.act;
    return { reached: reached, hideForGood: hideForGood, show: show, next: next, text: t.text, act: act, label: act ? t.label : "" };
  }

  // ---- Sync slider ----

  function syncSlider(offset, spread) {
    if (typeof offset !== "number" || !isFinite(offset)) return { pos: null, text: "Checking that sound and picture match\u2026", inSync: null };
    var v = Math.max(-200, Math.min(200, Math.round(offset)));
    var n = Math.abs(v), dir = v > 0 ? "late" : "early";
    var inSync = n <= 40;
    var text = n === 0 ? "Lined up" : inSync ? "Lined up: sound " + n + " ms " + dir : "Sound is " + n + " ms " + dir;
    var out = { pos: (v + 200) / 400, value: v, text: text, inSync: inSync };
    if (typeof spread === "number" && isFinite(spread) && spread > 0) {
      var s = Math.round(spread);
      out.spread = s <= 40 ? "In sync, \u00b1" + s + " ms" : "Not in sync: \u00b1" + s + " ms apart";
    }
    return out;
  }

  // ---- Drop check ----

  function num(x, k) { return typeof x[k] === "number" && isFinite(x[k]) && x[k] >= 0 ? x[k] : null; }
  function max(a, b) { return a === null ? b : b === null ? a : Math.max(a, b); }

  function dropCheck(x, name) {
    x = x || {};
    name = name || "your streaming PC";
    var pm = num(x, "dc_play_min"), lm = num(x, "dc_live_min");
    if (pm === null && lm === null) return { state: "none", head: "No numbers yet", sub: "They show here while you send.", rows: [] };
    var dropped = max(num(x, "dc_play_drop"), num(x, "dc_live_drop")) || 0;
    var pg = num(x, "dc_play_gap_ms"), lg = num(x, "dc_live_gap_ms");
    var gap = max(pg, lg);
    var pauses = function (side, g) {
      var p = num(x, "dc_" + side + "_pauses");
      return p !== null ? p : g !== null ? (g >= 250 ? 1 : 0) : null;
    };
    var pp = max(pauses("play", pg), pauses("live", lg));
    var state = dropped > 0 ? "bad" : (gap !== null && gap >= 500) || (pp !== null && pp >= 3) ? "may" : "ok";
    var head = state === "bad" ? dropped + " dropped" : state === "may" ? "Short pauses in the picture. Usually Wi-Fi or a busy PC: try a cable." : "No drops";
    var mins = max(pm, lm);
    var rows = [
      ["Checked for", mins + " min"],
      ["Worst gap", gap === null ? "\u2013" : gap + " ms"],
      ["Pauses over 0.25 s", pp === null ? "\u2013" : String(pp)],
      ["Not sent by this PC", String((num(x, "dc_play_drop") || 0) + (num(x, "dc_play_skip") || 0))],
      ["Link down", (num(x, "dc_play_down_s") || 0) + " s"],
      ["Missing or late on " + name, String((num(x, "dc_live_drop") || 0) + (num(x, "dc_live_late") || 0))],
      ["Waiting screen shown", (num(x, "dc_live_lost_s") || 0) + " s"]
    ];
    var still = num(x, "dc_play_static_s");
    var stillMin = num(x, "dc_play_static_min");
    var stillLine = still ? "Still screen: " + still + " s where the picture on this PC did not change (longest " +
      (stillMin === null ? 0 : stillMin).toFixed(1) + " s, e.g. a loading screen). Quorvane kept sending the last picture: not a drop." : "";
    var detail = "Drop check: " + dropped + " dropped in " + mins + " min, worst gap " + (gap === null ? 0 : gap) + " ms";
    var restart = max(num(x, "dc_play_restart_gap_ms"), num(x, "dc_live_restart_gap_ms"));
    return { state: state, head: head, rows: rows, still: stillLine, detail: detail,
      restartNote: restart ? "Gaps while Quorvane started or reconnected (up to " + restart + " ms) are shown but not counted." : "",
      play: ["min", "drop", "skip", "enc", "gap_ms", "down_s", "cap_gap_ms", "static_s", "pauses"].map(function (k) { return [k, num(x, "dc_play_" + k)]; }),
      live: ["min", "drop", "late", "moves", "gap_ms", "lost_s", "dmin", "dmax", "pauses"].map(function (k) { return [k, num(x, "dc_live_" + k)]; }) };
  }

  // ---- Rules the Settings forms check ----

  // Programs that can be kept off the stream: names of 1 to 60 characters
  // of letters, digits, space and ._()+- ending ".exe"; at most 32.
  function keepOffName(exe) { return /^[A-Za-z0-9 ._()+-]{1,60}$/.test(String(exe || "")) && /\.exe$/i.test(exe); }
  function keepOffList(list) {
    return (Array.isArray(list) ? list : []).filter(function (a) { return keepOffName(a && (a.exe || a)); }).slice(0, 32);
  }

  // The feedback e-mail: empty, or text without spaces with one at sign and
  // a domain with a dot and at least two characters after the last dot.
  function emailOk(e) {
    e = String(e == null ? "" : e);
    if (e === "") return true;
    if (e.length > 254 || /\s/.test(e)) return false;
    var parts = e.split("@");
    if (parts.length !== 2 || !parts[0] || !parts[1]) return false;
    var dot = parts[1].lastIndexOf(".");
    return dot > 0 && parts[1].length - dot - 1 >= 2;
  }
  var EMAIL_WRONG = "That email looks wrong. Leave it empty if you prefer.";

  // Text cut to n characters (whole characters, not UTF-16 halves).
  function cut(text, n) { return Array.from(String(text == null ? "" : text)).slice(0, n).join(""); }

  var BRB = { headline: 60, subline: 90, feedback: 500, email: 254 };
  // Colours the Streaming PC knows by name, and the two other backgrounds.
  var BRB_BG = [["classic", "Classic", "#16202b"], ["black", "Black", "#000000"], ["slate", "Slate", "#2b3340"],
    ["plum", "Plum", "#3a1f4a"], ["forest", "Forest", "#16352a"]];
  var BRB_NIGHT = "#0b1020";

  // The waiting screen's save body, limits applied. f: { preset (a colour),
  // bg ("preset", "night" or "picture"), fit, headline, subline, showAfter }.
  function brbBody(f) {
    var bg = f.bg === "night" || f.bg === "picture" ? f.bg : "preset";
    var body = { preset: f.preset || "classic", bg: bg, showAfter: Number(f.showAfter) || 0,
      headline: cut(f.headline, BRB.headline), subline: cut(f.subline, BRB.subline) };
    if (bg === "picture") body.fit = f.fit === "fill" ? "fill" : "fit";
    return body;
  }

  // The answer to a waiting-screen save, in words.
  function brbSaved(reply, f, sentHash) {
    var v = Number(reply && reply.v) || 0;
    if ((v < 2 && (f.bg === "night" || Number(f.showAfter) > 0)) || (v < 3 && f.bg === "picture"))
      return "Saved. Update Quorvane on your Streaming PC to use Night, your picture and Show it after.";
    if (f.bg === "picture" && sentHash && reply && typeof reply.pic === "string" && reply.pic !== sentHash)
      return "Your Streaming PC does not have the picture yet. Press Save again.";
    return "Saved on your Streaming PC.";
  }

  var PIC_ERR = {
    "not-image": "That file isn't a picture Quorvane can use. Pick a PNG or JPEG.",
    "too-big": "That picture is too big. Pick one under 5 MB.",
    "still-big": "That picture is still too big after shrinking it. Pick a smaller one.",
    "too-many-pixels": "That picture has too many pixels. Pick a smaller one.",
    decode: "Quorvane couldn't read that picture. Save it again as PNG or JPEG and try again.",
    write: "Quorvane couldn't save the picture on this PC. Check that its folder isn't full or read-only.",
    busy: "Quorvane is still working on the last picture. Try again in a moment.",
    none: "No picture picked yet.",
    unpaired: "Connect your two PCs first.",
    "not-v3": "Update Quorvane on your Streaming PC to use your own picture.",
    game: "A game with anti-cheat is running, so Quorvane can't open a picture now.",
    link: "Couldn't reach your Streaming PC. Try again.",
    rejected: "Your Streaming PC didn't take the picture. Try another one.",
    other: "Something went wrong with the picture. Try again."
  };
  function picError(code) { return PIC_ERR[code] || PIC_ERR.other; }

  // Sound devices: one device per role.
  function channelsClash(roles, names, labels) {
    var seen = {};
    var keys = Object.keys(roles || {});
    for (var i = 0; i < keys.length; i++) {
      var id = roles[keys[i]];
      if (!id) continue;
      if (seen[id]) return "One device per channel: " + ((names || {})[id] || id) + " is already used for " + ((labels || {})[seen[id]] || seen[id]) + ".";
      seen[id] = keys[i];
    }
    return "";
  }

  // ---- Music leak (music on its own track) ----

  // samples: [{ t, game, music }] of the levels that arrived on the
  // Streaming PC. The music leaks into game and apps when, over the last 20 s,
  // at least 6 usable samples show the music moving by 6 dB or more, loud
  // enough (-50 dB at its peak), and the game following it closely.
  function musicLeak(samples, now) {
    var use = (samples || []).filter(function (x) {
      return x && (now === undefined || now - x.t <= 20000) && x.game > -100 && x.game <= 20 && x.music > -100 && x.music <= 20;
    });
    if (use.length < 6) return false;
    var m = use.map(function (x) { return x.music; }), g = use.map(function (x) { return x.game; });
    var mMax = Math.max.apply(null, m), mMin = Math.min.apply(null, m);
    if (mMax - mMin < 6 || mMax < -50) return false;
    var mean = function (a) { return a.reduce(function (s, v) { return s + v; }, 0) / a.length; };
    var mm = mean(m), gm = mean(g), cov = 0, vm = 0, vg = 0, dist = 0;
    for (var i = 0; i < use.length; i++) {
      cov += (m[i] - mm) * (g[i] - gm); vm += (m[i] - mm) * (m[i] - mm); vg += (g[i] - gm) * (g[i] - gm);
      dist += Math.abs(m[i] - g[i]);
    }
    var corr = vm > 0 && vg > 0 ? cov / Math.sqrt(vm * vg) : 0;
    return corr > 0.8 || dist / use.length <= 3;
  }

  // Separation is claimed only when the sender armed the music track (a game
  // in front may hold it: "armed_held") and no leak shows.
  function musicSeparated(st, leak) {
    var x = (st && st.status) || {}, e = (st && st.exclude) || {};
    var armed = e.state === "armed" || e.state === "armed_held";
    return Number(x.music_ack_gen) > 0 && armed && !leak;
  }

  // ---- Updates row ----

  // u: the state's "update" member (state, reason, latest_version,
  // message, notes, progress).
  function updateRow(u) {
    u = u || {};
    var check = { act: "update-check", label: "Check for updates" }, again = { act: "update-check", label: "Try again" };
    var row = function (text, b, extra) { var r = { text: text, act: b ? b.act : "", label: b ? b.label : "" }; for (var k in extra || {}) r[k] = extra[k]; return r; };
    switch (u.state) {
      case "checking": return row("Checking for updates\u2026");
      case "current": return row("Quorvane is up to date", check);
      case "available": return row(u.latest_version ? "Quorvane " + u.latest_version + " is ready to install" : u.message || "An update is ready",
        { act: "update-install", label: "Update" }, { notes: u.notes || "", failed: u.reason && u.reason !== "none" ? u.message || "" : "" });
      case "deferred": return row(u.reason === "game" ? "Updates wait while a game\u2019s anti-cheat is running" : "Updates wait while you're live or playing", check);
      case "offline": return row("Couldn't check for updates" + (u.message ? ": " + u.message : ""), again);
      case "untrusted": return row(u.reason === "state_unreadable" || u.reason === "state_write_failed"
        ? "Quorvane couldn't read its update record. Restart Quorvane, then check again." : "Couldn't verify the update", again);
      case "unconfigured": return row("Updates aren't set up in this build");
      case "downloading": return row(u.reason === "verifying" ? "Checking the download\u2026" :
        "Downloading the update" + (typeof u.progress === "number" && u.progress >= 0 ? " (" + Math.round(u.progress) + " %)" : "\u2026"));
      case "installing": return row(u.reason === "restarting" ? "Quorvane restarts\u2026" : "Close OBS to finish the update");
      default: return row("Not checked yet", check);
    }
  }

  // The Stream Test's kept results (newest first): the section's title and
  // one row per run with its verdict in words.
  var ST_VERDICT = { ok: "Looked fine", warn: "Worth a look", bad: "Needs a fix" };
  function streamHistory(list) {
    list = Array.isArray(list) ? list.filter(function (e) { return e && typeof e === "object"; }) : [];
    if (!list.length) return null;
    return {
      title: list.length === 1 ? "Last result" : "Last " + list.length + " results",
      rows: list.map(function (e) {
        var n = Number(e.problems) || 0;
        return { at: Number(e.at) || 0, words: (ST_VERDICT[e.verdict] || "Not fully checked") + (n > 0 ? " (" + n + " to check)" : "") };
      })
    };
  }

  function updateRefusal(e) {
    var s = e && e.status;
    if (s === 409 && !(e.body && e.body.reason === "game")) return "Stop the feed first, then update.";
    if (s === 409) return "Updates wait while a game\u2019s anti-cheat is running.";
    if (s === 429) return "Checked a moment ago.";
    return "Couldn't start. Try again.";
  }

  // ---- Drawings (HTML through QV.h, so outside text stays text) ----

  function draw() { return typeof QV !== "undefined" ? QV.h : null; }

  function drawCheck(m, open) {
    var h = draw();
    return h`<details class="golive-check gc-${m.verdict}" ${QV.raw(open ? "open" : "")} data-fold="excheck">
      <summary><span class="gc-words">${m.words}</span><span class="gc-count">${m.count}</span></summary>
      <ul>${m.items.map(function (i) {
        return h`<li class="gc-item gc-${i.state}"><span class="gc-dot" aria-hidden="true"></span><b>${{ link: "Link", picture: "Picture", sound: "Sound", obs: "OBS" }[i.key]}</b>
          <span class="gc-word">${i.word}</span><span class="gc-text">${i.text}</span>${i.act === "start" ? h`<button type="button" class="btn small" data-act="start">Start sending</button>` :
            i.act === "test-tone" ? h`<button type="button" class="btn small" data-act="test-tone">Play test sound</button>` : null}</li>`;
      })}</ul>${m.note ? h`<p class="muted small">${m.note}</p>` : null}</details>`;
  }

  function drawDiagram(d, name) {
    var h = draw();
    var node = function (label, sub) { return h`<div class="dg-node"><b>${label}</b><span>${sub}</span></div>`; };
    var hop = function (x) { return h`<div class="dg-hop dg-${x.state}" title="${x.text}"><i></i></div>`; };
    return h`<div class="diagram">${node("Gaming PC", "This PC")}${hop(d.hops[0])}${node(name, "Streaming PC")}${hop(d.hops[1])}${node("OBS", d.hops[1].state === "none" ? "Not checked yet" : d.hops[1].text)}</div>
      <p class="dg-words">${d.words}</p>`;
  }

  function drawSync(s) {
    var h = draw();
    var left = s.pos === null ? 50 : Math.round(s.pos * 1000) / 10;
    return h`<div class="sync"><div class="sync-scale"><span class="sync-band"></span>${s.pos === null ? null : h`<span class="sync-mark ${s.inSync ? "ok" : "may"}" style="left:${left}%"></span>`}</div>
      <div class="sync-ends"><span>Sound early</span><span>Lined up</span><span>Sound late</span></div>
      <p>${s.text}${s.spread ? h` · ${s.spread}` : null}</p></div>`;
  }

  function drawSteps(s) {
    var h = draw();
    var names = { link: "Link", video: "Video", sound: "Sound", live: "Go Live" };
    return h`<div class="steps-strip"><ol>${["link", "video", "sound", "live"].map(function (k) {
      return h`<li class="${s.reached[k] ? "done" : k === s.next ? "next" : ""}"><span>${names[k]}</span></li>`;
    })}</ol><p>${s.text}${s.act ? h` <button type="button" class="btn small" data-act="${s.act}">${s.label}</button>` : null}</p></div>`;
  }

  return {
    context: context, diagram: diagram, goLiveCheck: goLiveCheck, readyHeadline: readyHeadline, checkOpen: checkOpen, steps: steps, syncSlider: syncSlider,
    dropCheck: dropCheck, keepOffName: keepOffName, keepOffList: keepOffList, emailOk: emailOk, EMAIL_WRONG: EMAIL_WRONG, cut: cut,
    BRB: BRB, BRB_BG: BRB_BG, BRB_NIGHT: BRB_NIGHT, brbBody: brbBody, brbSaved: brbSaved, picError: picError, channelsClash: channelsClash,
    updateRow: updateRow, updateRefusal: updateRefusal, streamHistory: streamHistory, musicLeak: musicLeak, musicSeparated: musicSeparated,
    drawCheck: drawCheck, drawDiagram: drawDiagram, drawSync: drawSync, drawSteps: drawSteps
  };
})();

// Quorvane web application: the fix-it guide. detect() turns a state into
// the problems that hold now (some only after they lasted a while); render()
// turns them into notes with one button or the steps to take.
"use strict";

var QVFix = (function () {
  var root = typeof window !== "undefined" ? window : globalThis;
  var h = QV.h, raw = QV.raw;

  // Fixes the page can do by itself, per side.
  var ACTS = {
    play: { "quiet": "fixaudio", "quiet-game": "fixaudio", "silent": "fix-desktop", "not-found": "fix-retry",
      "code-wrong": "fix-retry" },
    live: { "code-expired": "fix-newcode" }
  };

  // First-seen times of conditions that must last before they count.
  var since = {};
  function held(id, on, ms, now) {
    if (!on) { delete since[id]; return false; }
    if (since[id] === undefined) since[id] = now;
    return now - since[id] >= ms;
  }
  function reset() { since = {}; }

  function detect(side, state, now) {
    if (now === undefined) now = Date.now();
    var out = [];
    if (side !== "play" || !state) return out;
    var s = state.status || {};
    var run = !!state.running;
    var err = String(state.err || "");
    var add = function (id) { out.push({ id: id }); };

    if (/needs the new Quorvane|safer pairing/.test(String(s.line1 || "") + String(s.line2 || "") + err)) add("version");
    if (err.indexOf("doesn't match") >= 0) add("code-wrong");
    if (held("not-found", run && s.state2 === "unreachable", 5000, now)) add("not-found");
    if (run && (s.state2 === "unknown" || s.state2 === "unreachable")) add("unknown");
    var prefs = state.prefs || {};
    if (held("game-lost", run && s.brb === 1 && prefs.vmode === "window" && !!state.legacy_window_tools, 10000, now))
      add("game-lost");

    var quietOn = false, quietId = null;
    if (run && s.sound_ok === 0) add("silent");
    else if (run && s.game_exe && typeof s.game_db === "number" && s.game_db > -119) {
      var gain = s.auto_level ? Number(s.gain_db) || 0 : 0;
      if (s.game_db + gain < -40) {
        quietOn = true;
        quietId = s.auto_level && Number(s.gain_db) >= 44 ? "quiet-game" : "quiet";
      }
    }
    if (held("quiet", quietOn, 5000, now)) add(quietId);

    if (run && state.tone && state.tone.state === "silent") add("no-sound");
    var fps = Number(s.fps) || 0;
    if (held("pc-busy", run && fps > 0 && ((fps > 35 && fps < 50) || fps < 25), 10000, now)) add("pc-busy");
    return out;
  }

  // The page's list: the sound notes need the window tools to act on.
  function pageItems(state, now) {
    var items = detect("play", state, now);
    if (state && state.legacy_window_tools) return items;
    return items.filter(function (i) { return i.id !== "quiet" && i.id !== "quiet-game" && i.id !== "silent"; });
  }

  // "SomeGameClient-Win64-Shipping.exe" names the game "SomeGame".
  function gameName(exe, picked) {
    var n = String(exe || "").replace(/\.exe$/i, "").replace(/Client-Win64-Shipping$/, "");
    return n || picked || "the game";
  }

  function names(state, picked) {
    var s = (state && state.status) || {};
    return { game: gameName(s.game_exe, picked), live: (state && state.live_pc) || "your streaming PC",
      play: "your gaming PC" };
  }

  function fill(text, n) {
    return String(text == null ? "" : text).replace(/Fortnite/g, n.game).replace(/BRELM-LIVE/g, n.live)
      .replace(/BRELM-PLAY/g, n.play);
  }

  var SEV = { now: "fx-now", may: "fx-may", setup: "fx-setup", unknown: "fx-unknown" };

  // The seven pictures, on a 64 x 40 view box.
  var PICS = {
    link: '<path d="M6 20h16M42 20h16" /><rect x="2" y="12" width="10" height="16" rx="2"/><rect x="52" y="12" width="10" height="16" rx="2"/><path d="M26 14l4 6-4 6M38 14l-4 6 4 6" class="x"/>',
    wire: '<path d="M4 26c8-14 14-14 20-4M40 22c6 10 12 10 20-4" /><path d="M28 16l8 12M36 16l-8 12" class="x"/>',
    obs: '<circle cx="32" cy="20" r="14"/><circle cx="32" cy="14" r="4"/><circle cx="26" cy="24" r="4"/><circle cx="38" cy="24" r="4"/><path d="M16 6l32 28" class="x"/>',
    screen: '<rect x="12" y="6" width="40" height="24" rx="2"/><path d="M26 36h12M32 30v6"/><path d="M24 12l16 12M40 12L24 24" class="x"/>',
    gauge: '<path d="M12 32a20 20 0 0 1 40 0"/><path d="M32 32l12-12" class="x"/><circle cx="32" cy="32" r="2"/>',
    speaker: '<path d="M12 16h8l10-8v24l-10-8h-8z"/><path d="M40 12l12 16M52 12L40 28" class="x"/>',
    console: '<rect x="6" y="14" width="22" height="14" rx="4"/><path d="M28 21h8"/><rect x="40" y="10" width="18" height="20" rx="2"/><path d="M30 15l6 12M36 15l-6 12" class="x"/>'
  };
  var PIC_OF = {
    "not-found": "link", firewall: "link", "code-wrong": "link", "code-expired": "link", version: "link", unknown: "link",
    slow: "wire", wifi: "wire", "feed-lost": "wire",
    obs: "obs", "obs-waiting": "obs", plugin: "obs", blind: "obs",
    "game-lost": "screen", "whole-screen": "screen", anticheat: "screen", "capture-blocked": "screen",
    "pc-busy": "gauge", "gpu-hot": "gauge", "no-encoder": "gauge",
    quiet: "speaker", "quiet-game": "speaker", silent: "speaker", "no-sound": "speaker", mic: "speaker",
    dongle: "console", "no-signal": "console"
  };
  function pic(id) {
    var p = PICS[PIC_OF[id]];
    return p ? raw('<svg class="fx-pic" viewBox="0 0 64 40" aria-hidden="true">' + p + "</svg>") : raw("");
  }

  function renderOne(side, id, n, opts) {
    var f = FIXES[id];
    if (!f) return raw("");
    var act = (ACTS[side] || {})[id];
    var btn = act && f.btn ? h`<button type="button" class="btn small" data-act="${act}" data-id="${id}">${fill(f.btn, n)}</button>` : null;
    var msg = fill(f.msg, n);
    var hint = btn && f.hint ? h`<small class="fx-hint">${fill(f.hint, n)}</small>` : null;
    var steps = (f.manual || []).map(function (m) { return fill(m, n); });
    var copy = opts.copy ? h`<p class="fx-copy"><a href="#" data-act="fix-copy" data-id="${id}">Copy details</a>${
      opts.copied === id ? h` <span class="fx-copied">Copied. Paste it to support.</span>` : null}</p>` : null;
    var picFn = opts.pic;
    var cls = "note " + (SEV[f.sev] || "fx-setup");
    if (picFn) {
      var more = steps.length > 1 ? h`<details class="fx-more"><summary>More steps</summary><ol start="2">${
        steps.slice(1).map(function (t) { return h`<li>${t}</li>`; })}</ol></details>` : null;
      var how = btn ? btn : steps.length ? h`<p class="fx-do"><b>Do this:</b> ${steps[0]}</p>${more}` : null;
      return h`<div class="${cls} ex ex-card" data-fix="${id}">${picFn(id)}<div class="fx-body"><p class="fx-msg">${msg}</p>${hint}${how}${copy}</div></div>`;
    }
    var list = !btn && steps.length ? h`<ol>${steps.map(function (t) { return h`<li>${t}</li>`; })}</ol>` : null;
    return h`<div class="${cls}" data-fix="${id}"><p class="fx-msg">${msg}</p>${hint}${btn}${list}${copy}</div>`;
  }

  function render(side, items, n, opts) {
    opts = opts || {};
    n = n || { game: "the game", live: "your streaming PC", play: "your gaming PC" };
    return String(h`${(items || []).map(function (i) { return renderOne(side, i.id, n, opts); })}`);
  }

  return { ACTS: ACTS, held: held, reset: reset, detect: detect, pageItems: pageItems, gameName: gameName,
    names: names, fill: fill, render: render, pic: pic, SEV: SEV };
})();
if (typeof window !== "undefined") window.QVFix = QVFix;

// The fix-it guide: the catalogue, detection with its holds (on an injected
// clock) and the notes it renders.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./load");
const catalogue = require("./fix-catalogue.json");

const { QVFix, FIXES } = load();
const ids = (list) => JSON.parse(JSON.stringify(list.map((i) => i.id)));

const running = (status, extra) => ({ running: 1, stale: 0, legacy_window_tools: 1, prefs: {}, status: { ...status }, ...extra });

test("every catalogue entry, in order, with its severity, label and message", () => {
  assert.deepEqual(Object.keys(FIXES), catalogue.map((r) => r[0]));
  for (const [id, sev, label, msg] of catalogue) {
    assert.equal(FIXES[id].sev, sev, id);
    assert.equal(FIXES[id].label, label, id);
    assert.equal(FIXES[id].msg, msg, id);
  }
});

test("unreachable while sending: unknown at once, not-found first from 5 s", () => {
  QVFix.reset();
  const st = running({ state2: "unreachable" });
  assert.deepEqual(ids(QVFix.detect("play", st, 1000)), ["unknown"]);
  assert.deepEqual(ids(QVFix.detect("play", st, 5999)), ["unknown"]);
  assert.deepEqual(ids(QVFix.detect("play", st, 6000)), ["not-found", "unknown"]);
  // A condition that goes away resets its hold.
  QVFix.detect("play", running({ state2: "notlive" }), 6100);
  assert.deepEqual(ids(QVFix.detect("play", st, 6200)), ["unknown"]);
});

test("version and code-wrong come from the lines and the page's error", () => {
  QVFix.reset();
  const cases = [
    [running({ line1: "DESK needs the new Quorvane" }), ["version"]],
    [{ running: 0, status: {}, err: "Use the safer pairing" }, ["version"]],
    [{ running: 0, status: {}, err: "That code doesn't match. Type the newest code your Streaming PC shows." }, ["code-wrong"]],
    [{ running: 0, status: { state2: "unreachable" } }, []],
  ];
  for (const [st, want] of cases) assert.deepEqual(ids(QVFix.detect("play", st, 0)), want, JSON.stringify(st));
});

test("game-lost needs the paused screen, window mode and the window tools for 10 s", () => {
  QVFix.reset();
  const st = running({ brb: 1 }, { prefs: { vmode: "window" } });
  assert.deepEqual(ids(QVFix.detect("play", st, 0)), []);
  assert.deepEqual(ids(QVFix.detect("play", st, 10000)), ["game-lost"]);
  QVFix.reset();
  for (const other of [running({ brb: 1 }, { prefs: { vmode: "screen" } }), running({ brb: 1 }, { prefs: { vmode: "window" }, legacy_window_tools: 0 })]) {
    QVFix.detect("play", other, 0);
    assert.deepEqual(ids(QVFix.detect("play", other, 20000)), []);
  }
});

test("quiet game sound after 5 s, told apart by the auto level", () => {
  const cases = [
    ["heard -1 dB", { game_db: -45, auto_level: 1, gain_db: 44 }, []],
    ["turned down in the game", { game_db: -90, auto_level: 1, gain_db: 44 }, ["quiet-game"]],
    ["turned down in the mixer", { game_db: -90, auto_level: 1, gain_db: 20 }, ["quiet"]],
    ["no auto level", { game_db: -50 }, ["quiet"]],
    ["exactly -119 dB is silence", { game_db: -119, auto_level: 1, gain_db: 20 }, []],
    ["no game picked", { game_exe: "", game_db: -90 }, []],
    ["no sound at all", { sound_ok: 0, game_db: -90 }, ["silent"]],
  ];
  for (const [name, s, want] of cases) {
    QVFix.reset();
    const st = running({ game_exe: "Game.exe", ...s });
    const first = ids(QVFix.detect("play", st, 0));
    assert.deepEqual(first, want.includes("silent") ? ["silent"] : [], name + " at once");
    assert.deepEqual(ids(QVFix.detect("play", st, 4999)), want.includes("silent") ? ["silent"] : [], name + " before 5 s");
    assert.deepEqual(ids(QVFix.detect("play", st, 5000)), want, name);
  }
});

test("the page shows no sound notes without the window tools", () => {
  QVFix.reset();
  const st = running({ game_exe: "Game.exe", game_db: -90 }, { legacy_window_tools: 0 });
  QVFix.pageItems(st, 0);
  assert.deepEqual(ids(QVFix.pageItems(st, 6000)), []);
  assert.deepEqual(ids(QVFix.pageItems(running({ sound_ok: 0 }, { legacy_window_tools: 0 }), 0)), []);
  assert.deepEqual(ids(QVFix.pageItems(running({ sound_ok: 0 }), 0)), ["silent"]);
});

test("a busy PC after 10 s of a low frame rate", () => {
  for (const [fps, busy] of [[49, true], [36, true], [24, true], [50, false], [35, false], [25, false], [60, false], [0, false]]) {
    QVFix.reset();
    const st = running({ fps });
    QVFix.detect("play", st, 0);
    assert.deepEqual(ids(QVFix.detect("play", st, 9999)), [], "fps " + fps + " early");
    assert.deepEqual(ids(QVFix.detect("play", st, 10000)), busy ? ["pc-busy"] : [], "fps " + fps);
  }
});

test("a test tone the other PC did not hear", () => {
  QVFix.reset();
  assert.deepEqual(ids(QVFix.detect("play", running({}, { tone: { state: "silent" } }), 0)), ["no-sound"]);
});

test("names in the texts", () => {
  const cases = [["SomeGameClient-Win64-Shipping.exe", "", "SomeGame"], ["Rocket.exe", "", "Rocket"], ["", "My Game", "My Game"], ["", "", "the game"]];
  for (const [exe, picked, want] of cases) assert.equal(QVFix.gameName(exe, picked), want);
  const n = QVFix.names({ live_pc: "", status: {} }, "");
  assert.equal(n.live, "your streaming PC");
  assert.equal(n.play, "your gaming PC");
});

test("rendering: a button only where the page can act, else the steps", () => {
  const names = { game: "Rocket", live: "DESK", play: "your gaming PC" };
  const pic = (id) => QVFix.pic(id);
  const quiet = QVFix.render("play", [{ id: "quiet" }], names, { pic });
  assert.match(quiet, /data-act="fixaudio" data-id="quiet">Fix it<\/button>/);
  assert.match(quiet, /Fix it raises Rocket in the Windows mixer to 100%\. Your headset volume is not touched\./);
  assert.match(quiet, /class="note fx-now ex ex-card"/);
  assert.match(quiet, /<svg class="fx-pic" viewBox="0 0 64 40"/);

  const busy = QVFix.render("play", [{ id: "pc-busy" }], names, { pic });
  assert.doesNotMatch(busy, /<button/);
  assert.doesNotMatch(busy, /Make it lighter/);
  assert.match(busy, /<b>Do this:<\/b> Cap the game&#39;s frame rate/);
  assert.match(busy, /<summary>More steps<\/summary><ol start="2"><li>Close other things/);

  const plainNote = QVFix.render("play", [{ id: "no-sound" }], names, { copy: true, copied: "no-sound" });
  assert.match(plainNote, /<ol><li>On your other PC, open OBS/);
  assert.match(plainNote, /Copy details<\/a> <span class="fx-copied">Copied\. Paste it to support\.<\/span>/);

  const evil = QVFix.render("play", [{ id: "not-found" }], { game: "<i>g</i>", live: "<b>x</b>", play: "p" }, {});
  assert.doesNotMatch(evil, /<b>x<\/b>|<i>g<\/i>/);
  const lost = QVFix.render("play", [{ id: "game-lost" }], { game: "<b>x</b>", live: "l", play: "p" }, {});
  assert.match(lost, /Can&#39;t find &lt;b&gt;x&lt;\/b&gt;\. Viewers see your paused screen\./);
});

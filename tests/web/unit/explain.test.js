// The explainers and the Settings forms' rules: the Go Live check's items and
// verdict, the connection diagram, the steps strip, the sync slider, the drop
// check, the keep-off names, the feedback e-mail, the waiting-screen limits
// and the one-device-per-channel rule.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./load");

const { QVExplain: X } = load();
const plain = (v) => JSON.parse(JSON.stringify(v));

const sendingState = (x, over) => ({ running: 1, stale: 0, paired: 1, live_pc: "DESK", prefs: { vmode: "screen" },
  status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", sound_ok: 1, rx_db: -20, ...x }, ...over });
const check = (st, o) => X.goLiveCheck(X.context(st, o));
const row = (m) => m.items.map((i) => [i.key, i.state, i.word, i.text]);

test("Go Live check: the four items and the verdict", () => {
  const off = check({ running: 0, paired: 1, live_pc: "DESK", status: {} });
  assert.equal(off.verdict, "off");
  assert.equal(off.count, "0 of 4 checked");
  assert.equal(off.words, "Not checked");
  assert.deepEqual(plain(off.items.map((i) => [i.state, i.word])), [["off", "Not sending"], ["off", "Not sending"], ["off", "Not sending"], ["off", "Not sending"]]);
  assert.equal(off.items[0].act, "start");

  const ok = check(sendingState());
  assert.deepEqual(plain(row(ok)), [
    ["link", "ok", "Connected", "Connected over your home network"],
    ["picture", "ok", "Arriving", "Your streaming PC has your game"],
    ["sound", "ok", "Heard", "Your streaming PC hears your game"],
    ["obs", "ok", "Ready", "Uses your OBS stream settings on DESK"],
  ]);
  assert.equal(ok.verdict, "ok");
  assert.equal(ok.count, "4 of 4 ready");
  assert.equal(ok.note, "");

  const cases = [
    [{ sound_ok: 0 }, "sound", "bad", "Game and apps sound can't start. Viewers hear silence"],
    [{ rx_db: undefined, game_db: -30 }, "sound", "ok", "Game and apps sound is going out"],
    [{ rx_db: -80 }, "sound", "may", "No game sound yet"],
    [{ hold: 1 }, "picture", "may", "Be Right Back until a game is the front window"],
    [{ line1: "THIS PC \u2192 Sending privately, DESK isn't getting it yet" }, "picture", "may", "Sending your game to your streaming PC\u2026"],
    [{ state2: "unknown", line2: "STREAMING PC \u2192 OBS isn't open" }, "obs", "bad", "OBS isn't open on DESK"],
    [{ state2: "unknown", line2: "STREAMING PC \u2192 ?" }, "obs", "may", "Can't tell if you're live. Check your channel"],
    [{ state2: "unreachable", line1: "THIS PC \u2192 Sending" }, "link", "bad", "Can't reach your streaming PC"],
    [{ line1: "Another Gaming PC is sending to DESK" }, "link", "bad", "Another Gaming PC is sending to DESK"],
  ];
  for (const [x, key, state, text] of cases) {
    const m = check(sendingState(x));
    const item = m.items.find((i) => i.key === key);
    assert.deepEqual([item.state, item.text], [state, text], JSON.stringify(x));
    assert.equal(m.verdict, state === "ok" ? m.verdict : m.items.some((i) => i.state === "bad") ? "bad" : "may");
  }
  const bad = check(sendingState({ sound_ok: 0 }));
  assert.equal(bad.words, "Fix this first");
  assert.equal(bad.note, "This is only a check. Go Live and End Stream still work.");
  assert.equal(check(sendingState({ rx_db: -80 })).words, "You can go live");
  assert.equal(check(sendingState({ rx_db: -80 })).count, "3 of 4 ready");
  // Without a working first hop OBS can't be checked.
  assert.equal(check(sendingState({ state2: "unreachable", line1: "x" })).items[3].text, "Can't check until your streaming PC answers");
  assert.equal(check(sendingState({ state2: "live" })).shown, false, "never shown while live");
  // The fold: open on bad, else as left for the same verdict.
  assert.equal(X.checkOpen("bad", ""), true);
  assert.equal(X.checkOpen("may", "may:1"), true);
  assert.equal(X.checkOpen("may", "ok:1"), false);
  assert.equal(X.checkOpen("ok", "ok:0"), false);
});

test("connection diagram hops and words", () => {
  const d = (x, over) => X.diagram(X.context(sendingState(x, over)));
  assert.deepEqual(plain(d().hops.map((h) => h.state)), ["ok", "ok"]);
  assert.equal(d().words, "Your game reaches OBS. Nobody is watching.");
  assert.equal(d({ state2: "live" }).words, "Live on your stream.");
  assert.deepEqual(plain(d({ state2: "unreachable" }).hops.map((h) => h.state)), ["bad", "none"]);
  assert.equal(d({ state2: "unreachable" }).hops[1].text, "Not checked yet");
  assert.equal(d({ line1: "Reconnecting to DESK" }).hops[0].state, "may");
  assert.equal(d({ line1: "Another Play PC sends" }).hops[0].state, "off");
  assert.equal(d({ state2: "unknown", line2: "OBS isn't open" }).hops[1].state, "bad");
  assert.equal(d({ state2: "unknown", line2: "?" }).hops[1].state, "may");
});

test("steps strip: the first step not done, remembered steps and hiding for good", () => {
  const c = (st) => X.context(st);
  const unpaired = X.steps(c({ paired: 0, status: {} }), {}, {});
  assert.deepEqual([unpaired.next, unpaired.text, unpaired.act], ["link", "Connect your two PCs. It takes about two minutes.", "setup-again"]);
  const idle = X.steps(c({ paired: 1, status: {} }), {}, { setupDone: true });
  assert.deepEqual([idle.next, idle.label], ["video", "Start sending"]);
  const sending = X.steps(c(sendingState({ rx_db: -90 })), {}, { setupDone: true });
  assert.equal(sending.next, "sound");
  assert.equal(sending.act, "", "test sound only when supported");
  const heard = X.steps(c(sendingState({}, { tone: { state: "heard" } })), {}, { setupDone: true });
  assert.deepEqual([heard.reached.video, heard.reached.sound, heard.next], [true, true, "live"]);
  assert.equal(heard.text, "All set. Press Go Live below when you're ready.");
  assert.equal(X.steps(c(sendingState()), { video: 1, sound: 1, live: 1 }, { setupDone: true }).hideForGood, true);
  assert.equal(X.steps(c({ paired: 1, status: {} }), {}, { setupDone: true, sentBefore: true }).hideForGood, true, "an old hand's first look");
  assert.equal(X.steps(c(sendingState({ state2: "live" })), {}, { setupDone: true }).show, false);
});

test("sync slider", () => {
  const cases = [
    [0, "Lined up", true, 0.5], [25, "Lined up: sound 25 ms late", true], [-40, "Lined up: sound 40 ms early", true],
    [41, "Sound is 41 ms late", false], [-500, "Sound is 200 ms early", false, 0], [900, "Sound is 200 ms late", false, 1],
  ];
  for (const [ms, text, inSync, pos] of cases) {
    const s = X.syncSlider(ms);
    assert.deepEqual([s.text, s.inSync], [text, inSync], String(ms));
    if (pos !== undefined) assert.equal(s.pos, pos);
  }
  assert.equal(X.syncSlider(undefined).text, "Checking that sound and picture match\u2026");
  assert.equal(X.syncSlider(10, 30).spread, "In sync, \u00b130 ms");
  assert.equal(X.syncSlider(10, 55).spread, "Not in sync: \u00b155 ms apart");
});

test("drop check: the larger of the two PCs, never the sum; pauses and the still screen", () => {
  assert.deepEqual(plain(X.dropCheck({ dc_play_min: -1 })), { state: "none", head: "No numbers yet", sub: "They show here while you send.", rows: [] });
  const both = X.dropCheck({ dc_play_min: 12, dc_play_drop: 3, dc_live_min: 12, dc_live_drop: 5, dc_play_gap_ms: 80, dc_live_gap_ms: 120 }, "DESK");
  assert.equal(both.state, "bad");
  assert.equal(both.head, "5 dropped");
  assert.equal(both.detail, "Drop check: 5 dropped in 12 min, worst gap 120 ms");
  assert.deepEqual(plain(both.rows[5]), ["Missing or late on DESK", "5"]);
  const gap = X.dropCheck({ dc_play_min: 3, dc_play_gap_ms: 600 });
  assert.equal(gap.state, "may");
  assert.equal(gap.head, "Short pauses in the picture. Usually Wi-Fi or a busy PC: try a cable.");
  // No pause count: one pause when the worst gap reaches 250 ms.
  assert.equal(X.dropCheck({ dc_play_min: 3, dc_play_gap_ms: 260 }).rows[2][1], "1");
  assert.equal(X.dropCheck({ dc_play_min: 3, dc_play_pauses: 3 }).state, "may");
  assert.equal(X.dropCheck({ dc_play_min: 3, dc_play_pauses: 2, dc_play_gap_ms: 100 }).head, "No drops");
  assert.equal(X.dropCheck({ dc_live_min: 4, dc_play_static_s: 12, dc_play_static_min: 4.25 }).still,
    "Still screen: 12 s where the picture on this PC did not change (longest 4.3 s, e.g. a loading screen). Quorvane kept sending the last picture: not a drop.");
});

test("form rules: keep-off names, the feedback e-mail, waiting-screen limits, one device per channel", () => {
  for (const [exe, ok] of [["Spotify.exe", true], ["My Player (x64)+.exe", true], ["a.EXE", true], [".exe", true],
    ["Spotify", false], ["bad\"name.exe", false], ["x".repeat(57) + ".exe", false], ["x".repeat(56) + ".exe", true], ["", false]])
    assert.equal(X.keepOffName(exe), ok, exe);
  assert.equal(X.keepOffList(Array.from({ length: 40 }, (_, i) => ({ exe: "app" + i + ".exe" }))).length, 32);

  for (const [mail, ok] of [["", true], ["me@example.com", true], ["me@example", false], ["me@example.c", false], ["me@ex.co", true],
    ["a b@example.com", false], ["me@@example.com", false], ["@example.com", false], ["me@.com", false], ["me@x." + "c".repeat(250), false]])
    assert.equal(X.emailOk(mail), ok, mail);
  assert.equal(X.EMAIL_WRONG, "That email looks wrong. Leave it empty if you prefer.");

  const body = X.brbBody({ preset: "classic", headline: "h".repeat(70), subline: "\u00e9".repeat(100), showAfter: "5" });
  assert.equal(body.headline.length, 60);
  assert.equal(Array.from(body.subline).length, 90);
  assert.equal(body.showAfter, 5);
  assert.equal(X.cut("\u{1F3AE}".repeat(61), 60), "\u{1F3AE}".repeat(60), "whole characters");
  assert.deepEqual(plain(X.brbBody({ preset: "plum", bg: "picture", fit: "fill" })), { preset: "plum", bg: "picture", showAfter: 0, headline: "", subline: "", fit: "fill" });
  assert.equal(X.brbBody({ bg: "odd" }).bg, "preset");
  assert.equal(X.brbSaved({ v: 1 }, { bg: "night" }), "Saved. Update Quorvane on your Streaming PC to use Night, your picture and Show it after.");
  assert.equal(X.brbSaved({ v: 1 }, { bg: "preset", showAfter: 5 }), "Saved. Update Quorvane on your Streaming PC to use Night, your picture and Show it after.");
  assert.equal(X.brbSaved({ v: 2 }, { bg: "picture" }), "Saved. Update Quorvane on your Streaming PC to use Night, your picture and Show it after.");
  assert.equal(X.brbSaved({ v: 3, pic: "aa" }, { bg: "picture" }, "bb"), "Your Streaming PC does not have the picture yet. Press Save again.");
  assert.equal(X.brbSaved({ v: 3 }, { preset: "slate", bg: "preset", showAfter: 3 }), "Saved on your Streaming PC.");

  assert.equal(X.channelsClash({ game: "d1", music: "d1" }, { d1: "Speakers" }, { game: "Game", music: "Music" }),
    "One device per channel: Speakers is already used for Game.");
  assert.equal(X.channelsClash({ game: "d1", music: "d2" }, {}, {}), "");
});

test("updates row and refusals", () => {
  assert.equal(X.updateRow({}).text, "Not checked yet");
  assert.equal(X.updateRow({ state: "current" }).label, "Check for updates");
  assert.deepEqual(plain(X.updateRow({ state: "available", latest_version: "1.2.0", notes: "Fixes" })),
    { text: "Quorvane 1.2.0 is ready to install", act: "update-install", label: "Update", notes: "Fixes", failed: "" });
  assert.equal(X.updateRow({ state: "offline", message: "no network" }).text, "Couldn't check for updates: no network");
  assert.equal(X.updateRow({ state: "deferred", reason: "game" }).text, "Updates wait while a game\u2019s anti-cheat is running");
  assert.equal(X.updateRow({ state: "deferred", reason: "sending_or_capture" }).text, "Updates wait while you're live or playing");
  assert.equal(X.updateRow({ state: "downloading", progress: 41.6 }).text, "Downloading the update (42 %)");
  assert.equal(X.updateRefusal({ status: 409, body: {} }), "Stop the feed first, then update.");
  assert.equal(X.updateRefusal({ status: 429 }), "Checked a moment ago.");
  assert.equal(X.updateRefusal({ status: 500 }), "Couldn't start. Try again.");
});

test("the diagram draws nothing sent as not checked, never as a problem", () => {
  const d = X.diagram(X.context({ running: 0, paired: 1, live_pc: "DESK", status: {} }));
  assert.deepEqual(plain(d.hops.map((h) => h.state)), ["none", "none"]);
  assert.equal(d.words, "Nothing is leaving this PC.");
});

test("music leak: the game following a moving, audible music track", () => {
  const series = (fn, n = 8) => Array.from({ length: n }, (_, i) => ({ t: i * 400, ...fn(i) }));
  const swing = (i) => -30 + (i % 2 ? 8 : 0);
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i), game: swing(i) - 10 })), 3000), true, "correlated");
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i), game: -20 - (i % 3) })), 3000), false, "independent");
  assert.equal(X.musicLeak(series((i) => ({ music: -30, game: -30 })), 3000), false, "no swing");
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i) - 30, game: swing(i) - 30 })), 3000), false, "too quiet");
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i), game: swing(i) }), 5), 3000), false, "too few samples");
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i), game: swing(i) })), 30000), false, "older than 20 s");
  assert.equal(X.musicLeak(series((i) => ({ music: swing(i), game: i === 3 ? -120 : swing(i) })), 3000), true, "an unusable sample is left out");
  assert.equal(X.musicSeparated({ status: { music_ack_gen: 2 }, exclude: { state: "armed" } }, false), true);
  assert.equal(X.musicSeparated({ status: { music_ack_gen: 2 }, exclude: { state: "armed" } }, true), false);
  assert.equal(X.musicSeparated({ status: { music_ack_gen: 0 }, exclude: { state: "armed" } }, false), false);
  // A game in front holds the keep-off, and the music is still on its own track.
  assert.equal(X.musicSeparated({ status: { music_ack_gen: 2 }, exclude: { state: "armed_held" } }, false), true);
  assert.equal(X.musicSeparated({ status: { music_ack_gen: 2 }, exclude: { state: "arming" } }, false), false);
});

test("the steps strip offers Start sending only while nothing is sent", () => {
  const m = X.steps(X.context(sendingState({ line1: "THIS PC \u2192 Sending privately, DESK isn't getting it yet" })), {}, { setupDone: true });
  assert.deepEqual([m.next, m.act], ["video", ""]);
});

test("Stream Test history: the title by count, the verdicts in words, the problems to check", () => {
  assert.equal(X.streamHistory([]), null);
  assert.equal(X.streamHistory(undefined), null);
  const one = X.streamHistory([{ at: 1765900000, verdict: "ok", problems: 0 }]);
  assert.equal(one.title, "Last result");
  const rows = [
    [{ verdict: "ok", problems: 0 }, "Looked fine"],
    [{ verdict: "warn", problems: 2 }, "Worth a look (2 to check)"],
    [{ verdict: "bad", problems: 1 }, "Needs a fix (1 to check)"],
    [{ verdict: "partial", problems: 0 }, "Not fully checked"],
    [{ verdict: "later", problems: 0 }, "Not fully checked"],
  ];
  const m = X.streamHistory(rows.map((r, i) => ({ at: 1765900000 - i, ...r[0] })));
  assert.equal(m.title, "Last 5 results");
  assert.deepEqual(plain(m.rows.map((r) => r.words)), rows.map((r) => r[1]));
  assert.equal(m.rows[1].at, 1765899999);
});

test("the main screen's headline while the game arrives follows the Go Live check, in order", () => {
  const head = (x, o) => X.readyHeadline(X.context(sendingState(x)), { line1: "Private feed to DESK", ...o });
  const cases = [
    // [status changes, extras, headline, chip class]
    [{}, {}, "Everything is ready", "chip-ok"],
    [{ state2: "unknown", line2: "STREAMING PC \u2192 ?" }, {}, "Ready to go live", "chip-ok"],
    [{ rx_db: -80 }, {}, "No game sound yet", "chip-ok"],
    [{ rx_db: undefined, game_db: -90 }, {}, "No game sound yet", "chip-ok"],
    [{ rx_db: undefined }, {}, "Ready to go live", "chip-ok"],
    [{ tone: "silent" }, {}, "Ready, but check Sound", "chip-warn"],
    [{ hold: 1 }, {}, "Click into your game", "chip-wait"],
    [{}, { leak: true, music: "Spotify" }, "Viewers can hear your music", "chip-warn"],
    // Earlier rules win: a missing device over the music, the music over the picture.
    [{ hold: 1, rx_db: -80 }, { leak: true }, "Viewers can hear your music", "chip-warn"],
    [{ hold: 1, rx_db: -80 }, {}, "Click into your game", "chip-wait"],
    [{ tone: "silent", state2: "unknown", line2: "STREAMING PC \u2192 ?" }, {}, "Ready, but check Sound", "chip-warn"],
  ];
  for (const [x, o, t, c] of cases) {
    const h = head(x, o);
    assert.deepEqual([h.t, h.c], [t, c], JSON.stringify([x, o]));
  }
  const missing = X.readyHeadline(X.context(sendingState({ hold: 1 }, { roles_missing: ["Game", "Music"] })), { leak: true, roles: ["Game", "Music"] });
  assert.equal(missing.t, "A sound device is missing");
  assert.equal(missing.p, "Quorvane can't find the sound device for Game and Music. Check Sound devices in Settings.");
  assert.equal(head({}, { leak: true, music: "Spotify" }).p, "Your music is also in your game sound. Set Spotify's output to your headset in Windows sound settings.");
  assert.equal(head({ state2: "unknown", line2: "STREAMING PC \u2192 ?" }).p, "Private feed to DESK");
});

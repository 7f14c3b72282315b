// Pure logic of the shared script: words, formatters, status lines, the
// address check and the rules that prove a Stop.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./load");

const { QV } = load();
const plain = (v) => JSON.parse(JSON.stringify(v));

test("plain words replace the product's inside terms", () => {
  const cases = [
    ["Viewers see your Be Right Back screen", "Viewers see your paused screen"],
    ["Be Right Back", "paused screen"],
    ["Private feed to DESK", "Sending to DESK"],
    ["Sending privately, DESK isn't getting it yet", "Sending, DESK isn't getting it yet"],
    ["Stop the private feed now", "Stop your game now"],
    ["A Private Feed is on", "your game is on"],
    ["Your streaming PC is off", "Your other PC is off"],
    ["Open OBS on the Live PC", "Open OBS on your other PC"],
    ["the feed stopped", "your game stopped"],
    ["No feed", "No game picture"],
    ["Quorvane Receiver is old", "Quorvane is old"],
    ["the Sender stopped", "Quorvane stopped"],
  ];
  for (const [input, want] of cases) assert.equal(QV.qvPlain(input), want, input);
});

test("what the live region reads leaves out the running clock and counters", () => {
  const cases = [
    ["You're live. LIVE on Twitch  1:42:10", "You're live. LIVE on Twitch"],
    ["You're live. LIVE on Twitch 0:01. Live", "You're live. LIVE on Twitch. Live"],
    ["Can't reach DESK. Was LIVE 20 s ago. Treat yourself as live.", "Can't reach DESK. Was LIVE a moment ago. Treat yourself as live."],
    ["Ready to go live. 3 of 4 ready", "Ready to go live. 3 of 4 ready"],
    ["Sync 12 ms late", "Sync 12 ms late"],
  ];
  for (const [input, want] of cases) assert.equal(QV.spoken(input), want, input);
});

test("meter width and clock", () => {
  for (const [db, w] of [[-120, 0], [-60, 0], [-30, 0.5], [0, 1], [5, 1], [undefined, 0]]) assert.equal(QV.meterDb(db), w, String(db));
  for (const [s, t] of [[0, "0:00"], [59, "0:59"], [61, "1:01"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"]])
    assert.equal(QV.clock(s), t, String(s));
});

test("errText tells network failures from refusals", () => {
  const net = "Quorvane on this PC did not answer for a moment (it may be busy starting or stopping). Trying again by itself\u2026";
  assert.equal(QV.errText(new TypeError("x")), net);
  for (const m of ["Failed to fetch", "NetworkError when attempting", "Load failed"]) assert.equal(QV.errText(new Error(m)), net);
  assert.equal(QV.errText(new Error("token")), "token");
  assert.equal(QV.errText(new Error("Pick the game first")), "Pick the game first");
});

test("the two status lines across stale, paired and live", () => {
  const send = { running: 1, stale: 0, paired: 1, status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive" } };
  assert.deepEqual(plain(QV.lines(send, false)), { line1: "Private feed to DESK", line2: "Not live", state: "notlive", live: false });
  const liveNow = { ...send, status: { ...send.status, line2: "LIVE PC \u2192 LIVE on Twitch", state2: "live" } };
  assert.deepEqual(plain(QV.lines(liveNow, false)), { line1: "Private feed to DESK", line2: "LIVE on Twitch", state: "live", live: true });
  assert.deepEqual(plain(QV.lines({ running: 0, stale: 1, paired: 0, status: null }, false)),
    { line1: "Nothing is leaving this PC", line2: "Connect your two PCs first.", state: "unknown", live: false });
  assert.deepEqual(plain(QV.lines({ running: 0, stale: 1, paired: 1, status: null }, false)),
    { line1: "Nothing is leaving this PC", line2: "Can't tell right now", state: "unknown", live: false });
  assert.deepEqual(plain(QV.lines({ running: 0, stale: 1, paired: 1, status: null }, true)), {
    line1: "Nothing is leaving this PC",
    line2: "Quorvane stopped on this PC while you were live. You may still be live: check your channel.",
    state: "unreachable", live: false });
  assert.equal(QV.lines({ running: 1, stale: 0, paired: 1, status: {} }, false).line2, "Can't tell yet");
});

test("address classification", () => {
  const cases = [
    ["", "empty", false], ["192.168", "partial", false], ["192.168.1.", "partial", false],
    ["192.168.1.300", "bad", true], ["1.2.3.4.5", "bad", true], ["192.168.1.23x", "bad", true],
    ["127.0.0.1", "loopback", false], ["169.254.1.1", "nolink", true],
    ["10.0.0.4", "home", false], ["172.20.1.2", "home", false], ["192.168.1.23", "home", false], ["192.168.1.23:9000", "home", false],
    ["172.32.0.1", "internet", true], ["100.64.0.1", "remote", false], ["100.127.9.9", "remote", false], ["100.128.0.1", "internet", true],
    ["desk.tail1234.ts.net", "remotename", false], ["GAMING-PC", "name", false], ["8.8.8.8", "internet", true],
    ["a".repeat(64) + ".lan", "bad", true], [("a".repeat(60) + ".").repeat(4) + "abcdefghijklmnopqrs", "bad", true], ["pc name", "bad", true],
  ];
  for (const [input, kind, off] of cases) {
    const c = QV.classifyAddress(input);
    assert.equal(c.kind, kind, input);
    assert.equal(c.off, off, input);
  }
  assert.equal(QV.classifyAddress("192.168.1.300").hint, "That doesn't look like an address. It's four numbers with dots, like 192.168.1.23.");
  assert.equal(QV.classifyAddress("192.168.1.2").hint, "A home network address. Both PCs need to be on the same network.");
  assert.equal(QV.classifyAddress("8.8.8.8").hint, "That is an internet address. Type the one your other PC shows in its Quorvane panel.");
  assert.equal(QV.classifyAddress("GAMING-PC").hint, "A PC name. If it doesn't connect, type the address with the numbers instead.");
});

test("escaping template keeps outside text literal", () => {
  const evil = '<img src=x onerror=window.__x=1>"\'&';
  assert.equal(String(QV.h`<p title="${evil}">${evil}</p>`),
    '<p title="&lt;img src=x onerror=window.__x=1&gt;&quot;&#39;&amp;">&lt;img src=x onerror=window.__x=1&gt;&quot;&#39;&amp;</p>');
  const inner = QV.h`<b>${"<i>"}</b>`;
  assert.equal(String(QV.h`<div>${inner}${[QV.h`<br>`, "<x>"]}${null}${false}${0}</div>`), "<div><b>&lt;i&gt;</b><br>&lt;x&gt;0</div>");
});

test("a Stop is proven only by a fresh state of the same tray", () => {
  const pend = { op: "p1", run: "r1" };
  const base = { tray_run: "r1", running: 1, sender_alive: 1, sender_state: "alive", spawn: 3, spawn_epoch: 1, stop_acks: [] };
  const cases = [
    ["watchdog restart past the acknowledged target", { ...base, stop_acks: [{ op: "p1", gen: 2, target: 2, state: "done" }] }, true],
    ["acknowledged target not yet passed", { ...base, spawn: 2, stop_acks: [{ op: "p1", gen: 2, target: 2, state: "done" }] }, false],
    ["target 0 with the sender still there", { ...base, stop_acks: [{ op: "p1", gen: 2, target: 0, state: "done" }] }, false],
    ["target 0 with the sender gone", { ...base, running: 0, sender_alive: 0, sender_state: "gone", stop_acks: [{ op: "p1", gen: 2, target: 0, state: "done" }] }, true],
    ["no acknowledgement for this op", { ...base, running: 0, sender_alive: 0, sender_state: "gone", stop_acks: [{ op: "other", gen: 2, target: 0, state: "done" }] }, false],
    ["sender state unknown", { ...base, running: 0, sender_alive: 1, sender_state: "unknown", stop_acks: [{ op: "p1", gen: 2, target: 0, state: "done" }] }, false],
    ["superseded with the sender alive", { ...base, stop_acks: [{ op: "p1", gen: 2, target: 2, state: "sup" }] }, false],
    ["another tray run", { ...base, tray_run: "r2" }, "restarted"],
    ["tray without stop_acks, sender running", { tray_run: "r1", running: 1 }, false],
    ["tray without stop_acks, sender gone", { tray_run: "r1", running: 0 }, true],
  ];
  for (const [name, st, want] of cases) assert.equal(QV.stopProven(st, pend, null), want, name);
  // An acknowledgement from the reply counts before the state lists it.
  assert.equal(QV.stopProven({ ...base, running: 0, sender_alive: 0, sender_state: "gone" }, pend,
    { op: "p1", gen: 2, target: 0, state: "done" }), true);
});

test("the capture-mode retry counts only its own Stop", () => {
  const intent = { seq: 1, gen: 4, run: "r1", spawn: 7 };
  const ok = { ok: 1, stop_op: "p9", stop_gen: 5, tray_run: "r1", target: 7 };
  assert.equal(QV.replyIsOwnStop(ok, "p9", intent, 7), true);
  const spoilers = [
    ["not ok", { ok: 0 }], ["other op", { stop_op: "p8" }], ["superseded", { superseded: 1 }], ["overtaken", { overtaken: 1 }],
    ["dup", { dup: 1 }], ["other run", { tray_run: "r2" }], ["two stops", { stop_gen: 6 }], ["no move", { stop_gen: 4 }],
    ["other target", { target: 6 }],
  ];
  for (const [name, change] of spoilers) assert.equal(QV.replyIsOwnStop({ ...ok, ...change }, "p9", intent, 7), false, name);
  assert.equal(QV.intentCurrent(intent, 1, false), true);
  assert.equal(QV.intentCurrent(intent, 2, false), false);
  assert.equal(QV.intentCurrent(intent, 1, true), false);
});

test("Stop op ids fit the tray's op id rule", () => {
  const id = QV.newOpId(1766040000000, 35, () => 0.999);
  assert.match(id, /^p[a-z0-9]+$/);
  assert.ok(id.length >= 1 && id.length <= 40);
  assert.equal(id, "p" + (1766040000000).toString(36) + "z" + "zzzzzz");
  assert.notEqual(QV.newOpId(1, 1), QV.newOpId(1, 2));
});

test("Stop texts and the Stop button label", () => {
  assert.equal(QV.stopFailText(true, false, true), "Quorvane restarted since you pressed Stop. Press Stop feed again.");
  assert.equal(QV.stopFailText(false, true, false), "Quorvane can't confirm that sending stopped. Press Retry.");
  assert.equal(QV.stopFailText(false, true, true), "Quorvane can't confirm that sending stopped. Press Stop feed again.");
  assert.equal(QV.stopFailText(false, false, false), "Sending did not stop. Press Retry.");
  assert.equal(QV.stopLabel({ on: true }, true, true, false), "Stopping\u2026");
  assert.equal(QV.stopLabel({ on: false, err: "x" }, true, true, false), "Retry");
  assert.equal(QV.stopLabel({ on: false, err: "x" }, false, true, false), "Stop feed to Streaming PC");
  assert.equal(QV.stopLabel({ on: false, err: "" }, false, true, false), "Stop test");
  assert.equal(QV.stopLabel({ on: false, err: "" }, false, true, true), "Stop feed to Streaming PC");
  assert.equal(QV.stopLabel({ on: false, err: "" }, false, false, false), "Stop feed to Streaming PC");
  assert.equal(QV.startRefusal("anything", false), "Start canceled: sending was stopped. Press it again to start.");
  assert.equal(QV.startRefusal("Start canceled: you pressed Stop.", true), "Sending was stopped a moment ago. Press it again to start.");
  assert.equal(QV.startRefusal("Pick the game first", true), "Pick the game first");
});

test("Stop everything sentences", () => {
  const tail = ". Restart this PC, then open Quorvane: it starts fresh.";
  const cases = [
    ["event missed", { everything: 1, event: -1, file_gen: 1 },
      "Quorvane asked Senders on your other Windows sessions to stop but can't prove they did. It could not reach the Sender on this Windows session or older Quorvane Senders" + tail],
    ["file_gen reached", { everything: 1, event: 1, file_gen: 1, file_one: 1 },
      "Quorvane asked the Sender on this Windows session and Senders on your other Windows sessions and the older Sender Quorvane last saw to stop but can't prove they did" + tail],
    ["file_one tokenless", { everything: 1, event: 1, file_gen: 1, file_one: 1, tokenless: 1 },
      "Quorvane asked the Sender on this Windows session and Senders on your other Windows sessions and Senders from most older test builds to stop but can't prove they did. It could not reach Senders from the very oldest test build" + tail],
    ["only file_all", { everything: 1, file_all: 1 },
      "Quorvane asked Senders from one recent test build to stop but can't prove they did. It could not reach Senders on your other Windows sessions or Senders from older test builds" + tail],
    ["nothing reached, no request file", { everything: 1, file_request: 0 },
      "Quorvane couldn't write its stop request (its folder in your user data can't be written). Free up disk space or close what holds it, then press Stop everything again; or restart this PC."],
    ["nothing reached", { everything: 1 }, "Quorvane asked every Sender to stop but can't prove they did" + tail],
    ["other refusal", { error: "busy" }, "busy Press Stop everything again."],
    ["empty refusal", {}, "Quorvane did not take the request. Press Stop everything again."],
  ];
  for (const [name, body, want] of cases) assert.equal(QV.stopAllText(body), want, name);
  assert.equal(QV.stopAllText(null), "Quorvane did not confirm Stop everything. Press Stop everything again.");
});

test("durable-stop problems come from the state", () => {
  assert.equal(QV.durableProblems({}).length, 0);
  const all = QV.durableProblems({ resume_disarm: "failed", stop_durable: "pending", stop_gen_saved: 0, resume_rearm: "failed" });
  assert.equal(all.length, 3);
  assert.match(all[0], /\u201cstart again after a restart\u201d yet\. It keeps trying\. Close anything that has resume-display\.txt open\.$/);
  assert.match(all[1], /sender-stop-gen\.txt can't be written\. Press Stop feed again, or Start to repair it\.$/);
  assert.match(QV.durableProblems({ stop_durable: "pending" })[0], /Press Stop feed again in a moment\.$/);
});

test("why the private test did not get through", () => {
  const st = (ctl, extra) => ({ live_pc: "DESK", stale: 0, running: 1, sender_error: "", status: { ctl_link: ctl, ...extra } });
  const version = "DESK is on a different Quorvane version. Install the same Quorvane version on both PCs, then try again.";
  const cases = [
    [st(-1), 100, version], [st(-3), 100, version], [st(-6), 100, version],
    [st(-4), 100, "Quorvane could not save a link setting in its data folder on this PC, so it did not connect. Make sure that folder isn't full or read-only, restart Quorvane on this PC, then try again."],
    [st(-7), 100, "The newer link is turned off on this PC, but your pairing needs it, so Quorvane did not connect. Turn it back on (LinkV4) and try again."],
    [st(-9), 100, "DESK refused the link between your PCs. Get a new pairing code and connect again."],
    [st(0, { state2: "unreachable" }), 3999, null],
    [st(0, { state2: "notlive" }), 9999, null],
    [st(0, { state2: "notlive" }), 24999, "DESK answers, but your game hasn't arrived there yet. Check that both PCs are on the same network. You don't need a new code."],
    [st(0, {}), 25000, "Your Streaming PC hasn't received the feed yet. Wake it up, check that OBS is open there and both PCs are on the same network, then try again."],
  ];
  for (const [state, ms, want] of cases) {
    const r = QV.checkReason(state, "", ms);
    assert.equal(r ? r.text : null, want, JSON.stringify(state.status) + " " + ms);
  }
  assert.match(QV.checkReason(st(0, { state2: "unreachable" }), "", 4000).text, /^DESK isn't answering/);
  assert.equal(QV.checkReason(st(-9), "", 0).newCode, true);
  assert.equal(QV.checkReason({ ...st(-9), sender_error: "Missing video parts" }, "", 0).text, "Missing video parts");
  assert.equal(QV.checkReason(st(-9), "page error", 0).text, "page error");
  assert.equal(QV.checkReason(st(-9), "", -1), null);
});

test("what viewers get", () => {
  assert.equal(QV.viewersGet({ vmode: "card", mic: true, name: "DESK" }),
    "Viewers will see your capture card picture and hear your game and microphone. Starts your stream in OBS on DESK.");
  assert.equal(QV.viewersGet({ vmode: "window", game: "Rocket", name: "DESK" }),
    "Viewers will see Rocket and hear your game. Starts your stream in OBS on DESK.");
  assert.equal(QV.viewersGet({ vmode: "screen", whole: true, mon: 0, name: "D" }),
    "Viewers will see your main screen and hear your game. Starts your stream in OBS on D.");
  assert.equal(QV.viewersGet({ vmode: "screen", name: "D" }), "Viewers will see your game and hear your game. Starts your stream in OBS on D.");
});

test("window size: a saved size, the first growth, staying inside the screen and what is kept", () => {
  const avail = { x: 0, y: 0, w: 1920, h: 1040 };
  const start = [
    ["1300x900", { w: 800, h: 600 }, false, { w: 1300, h: 900 }],
    ["3000x2000", { w: 800, h: 600 }, false, { w: 1920, h: 1040 }],
    [null, { w: 800, h: 600 }, false, { w: 1116, h: 760 }],
    [null, { w: 1400, h: 600 }, false, { w: 1400, h: 760 }],
    [null, { w: 1200, h: 800 }, false, null],
    [null, { w: 1920, h: 1040 }, true, null],
    ["12x", { w: 800, h: 600 }, false, { w: 1116, h: 760 }],
  ];
  for (const [saved, outer, max, want] of start) assert.deepEqual(plain(QV.winStartSize(saved, avail, outer, max)), want, String(saved));
  // A small screen: the growth leaves 48 pixels around.
  assert.deepEqual(plain(QV.winStartSize(null, { x: 0, y: 0, w: 1024, h: 700 }, { w: 600, h: 400 }, false)), { w: 976, h: 652 });

  assert.equal(QV.winInside({ x: 100, y: 100 }, { w: 1116, h: 760 }, avail), null);
  assert.deepEqual(plain(QV.winInside({ x: 1500, y: 600 }, { w: 1116, h: 760 }, avail)), { x: 804, y: 280 });
  assert.deepEqual(plain(QV.winInside({ x: -300, y: -20 }, { w: 400, h: 300 }, avail)), { x: 0, y: 0 });

  const keep = (size, o) => QV.winKeep(size, avail, { hidden: false, sinceLoad: 10000, start: { w: 1116, h: 760 }, ...o });
  assert.equal(keep({ w: 1250, h: 800 }), true);
  assert.equal(keep({ w: 1250, h: 800 }, { hidden: true }), false, "hidden");
  assert.equal(keep({ w: 160, h: 28 }), false, "minimised");
  assert.equal(keep({ w: 1920, h: 1040 }), false, "maximised");
  assert.equal(keep({ w: 1117, h: 762 }, { sinceLoad: 1000 }), false, "the start size settling");
  assert.equal(keep({ w: 1117, h: 762 }, { sinceLoad: 3000 }), true);
  assert.equal(keep({ w: 1200, h: 762 }, { sinceLoad: 1000 }), true);
});

// A fake control: a tag, attributes, and the disabled flag a real one has.
function control(tag, attrs = {}, more = {}) {
  const a = { ...attrs };
  return Object.assign({ tagName: tag, disabled: false, type: a.type || "",
    getAttribute: (n) => (n in a ? a[n] : null), setAttribute: (n, v) => { a[n] = String(v); }, attrs: a }, more);
}

test("while the tray doesn't answer: which controls go off, and how", () => {
  const cases = [
    ["BUTTON", { "data-act": "stop" }, "aria"],
    ["BUTTON", { "data-act": "start" }, "aria"],
    ["BUTTON", { "data-act": "golive", "data-hold": "golive" }, "aria"],
    ["BUTTON", { "data-act": "mic-sheet" }, "aria"],
    ["A", { "data-act": "settings" }, ""],
    ["A", { "data-act": "help" }, ""],
    ["BUTTON", { "data-act": "hide", "data-k": "conn" }, ""],
    ["BUTTON", { "data-act": "close-sheet" }, ""],
    ["SELECT", { id: "qv-set-quality" }, "off"],
    ["INPUT", { type: "checkbox", "data-act": "set-autostart" }, "off"],
    ["INPUT", { type: "text", id: "qv-host" }, ""],
    ["TEXTAREA", {}, ""],
    ["DIV", {}, ""],
  ];
  for (const [tag, attrs, want] of cases) assert.equal(QV.goneBlock(control(tag, attrs)), want, tag + " " + JSON.stringify(attrs));
});

test("marking a screen whose tray doesn't answer: controls go off with the reason attached", () => {
  const stop = control("BUTTON", { "data-act": "stop" });
  const change = control("BUTTON", { "data-act": "change-picture", "aria-describedby": "why-pic" });
  const quality = control("SELECT", { id: "qv-set-quality" });
  const already = control("BUTTON", { "data-act": "start" }, { disabled: true });
  const help = control("A", { "data-act": "help" });
  const root = { querySelectorAll: () => [stop, change, quality, already, help] };
  QV.markGone(root, "qv-gone-why");
  assert.equal(stop.attrs["aria-disabled"], "true");
  assert.equal(stop.attrs["aria-describedby"], "qv-gone-why");
  assert.equal(change.attrs["aria-describedby"], "why-pic qv-gone-why");
  assert.equal(quality.disabled, true);
  assert.equal(quality.attrs["aria-describedby"], "qv-gone-why");
  assert.equal(already.attrs["aria-disabled"], undefined, "a control off for its own reason keeps it");
  assert.equal(help.attrs["aria-disabled"], undefined);
  assert.equal(QV.inactive(stop), true);
  assert.equal(QV.inactive(already), true);
  assert.equal(QV.inactive(help), false);
  assert.equal(typeof QV.GONE_WHY, "string");
});

test("a click on a control that is off does nothing", () => {
  const listeners = {};
  const el = { addEventListener: (n, f) => { listeners[n] = f; }, contains: () => true };
  const off = control("BUTTON", { "data-act": "stop", "aria-disabled": "true" });
  const on = control("BUTTON", { "data-act": "stop" });
  const ran = [];
  QV.wireActs(el, { stop: (t) => ran.push(t) });
  const click = (t) => listeners.click({ target: { closest: () => t }, preventDefault() {} });
  click(off);
  assert.deepEqual(ran, []);
  click(on);
  assert.deepEqual(ran, [on]);
});

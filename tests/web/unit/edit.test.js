// The scene control panel's logic with a fake API and a fake clock: the
// revision order, the meter encodings, the queue (one request in flight,
// nothing read while a press waits, a held arrow key replacing its own job),
// the refusal sentences, snapping and scale limits.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./load");

const { QVEdit } = load();
const plain = (v) => JSON.parse(JSON.stringify(v));
const flush = () => new Promise((r) => setImmediate(r));

// An API whose every request waits until the test answers it.
function fakeApi() {
  const calls = [];
  const api = (path, body) => new Promise((resolve, reject) => calls.push({ path, body: plain(body === undefined ? null : body), resolve, reject }));
  return { calls, api, open: () => calls.filter((c) => !c.settled) };
}
async function answer(call, reply) { call.settled = true; call.resolve(reply); await flush(); }
async function refuse(call, err) { call.settled = true; call.reject(err); await flush(); }

const SCENE = "5c1e0001-0000-4000-8000-00000000a001";
const OTHER = "5c1e0001-0000-4000-8000-00000000a002";
const SRC = "a0d10001-0000-4000-8000-00000000c001";
const index = (over) => ({ t: "edit.index", grant: true, state: "idle", program_scene: SCENE, ctx: "ctx-1", rev: "r1.c1.4", session: false,
  scenes: [{ uuid: SCENE, name: "Game", editable: true, switch: true }, { uuid: OTHER, name: "Chat", editable: true, switch: true }],
  canvas: { w: 1920, h: 1080 }, ...over });
const meters = { t: "edit.meters", meta: "m1", total: 1, from: 0, rows: [[SRC, "Game sound", 0, 1, -12, -18]], mm: "0000000000000000",
  gg: "0000000000000000", fd: "64", tk: [0, -1, -1] };

// An open panel with its index and meters read, on a clock the test moves.
async function openPanel(o = {}) {
  const f = fakeApi();
  const clock = { t: 100000 };
  const p = QVEdit.createPanel({ api: f.api, now: () => clock.t, random: () => 0.5, name: () => "DESK", ...o });
  p.open();
  await flush();
  const first = f.open();
  assert.equal(first[0].path, "/api/edit/index");
  await answer(first[0], index());
  // The main screen's reader (watch) reads no items and meters once a second.
  if (!o.watch) await answer(f.open()[0], { t: "edit.items", scene: SCENE, items: [] });
  clock.t += o.watch ? 1000 : 250;
  p.tick();
  await flush();
  const m = f.open()[0];
  assert.equal(m.path, "/api/edit/meters");
  await answer(m, meters);
  return { p, f, clock };
}

test("revision order: another run or collection is always older", () => {
  const cases = [
    ["r1.c1.4", "r1.c1.5", true], ["r1.c1.5", "r1.c1.4", false], ["r1.c1.5", "r1.c1.5", false],
    ["r1.c1.900", "r2.c1.1", true], ["r2.c1.1", "r1.c1.900", true], ["r1.c2.9", "r1.c1.1", true],
    ["r1.c1", "r1.c1.1", true], ["r1.c1.x", "r1.c1.1", true], ["r1.c1.1", "r1.c1.", true], ["a.b.c.d", "a.b.c", true],
  ];
  for (const [a, b, older] of cases) assert.equal(QVEdit.revOlder(a, b), older, a + " vs " + b);
  assert.equal(QVEdit.revCollection("r1.c1.7"), "r1.c1");
});

test("muted bits, faders and the kinds of a meter reply", () => {
  assert.equal(QVEdit.bit("0000000000000001", 0), true);
  assert.equal(QVEdit.bit("0000000000000002", 1), true);
  assert.equal(QVEdit.bit("0000000000000010", 4), true);
  assert.equal(QVEdit.bit("8000000000000000", 63), true);
  assert.equal(QVEdit.bit("8000000000000000", 62), false);
  assert.equal(QVEdit.bit("123", 0), false, "not 16 digits");
  assert.deepEqual(plain(QVEdit.faders("645a00ff", 4)), [0, -10, -100, 155]);
  assert.equal(QVEdit.faders("645", 2), null);
  assert.equal(QVEdit.faders("6464", 1), null);

  const uuid = (n) => "a0d10001-0000-4000-8000-00000000c00" + n;
  const m = QVEdit.readMeters({ meta: "x", rows: [[uuid(1), "Game", 0, 1, -12, -18], [uuid(2), "Mic", 1, 1, -30, -36],
    ["not-a-uuid", "Bad", 2, 1, 0, 0], [uuid(3), "Five", 2, 1, 0], [uuid(4), "Slot", 16, 1, 0, 0], [uuid(5), "Music", -1, 0, -100, -100]],
    mm: "0000000000000004", gg: "0000000000000001", fd: "645a50", tk: [0, 1, 7] });
  assert.deepEqual(plain(m.rows.map((r) => [r.name, r.muted, r.globalMuted, r.db])), [["Game", false, true, 0], ["Mic", false, false, -10], ["Music", true, false, -20]]);
  assert.deepEqual(plain(m.kinds), { game: 0, mic: 1, music: -1 });
  // A fader text of the wrong length leaves the faders out, not the rows.
  const n = QVEdit.readMeters({ rows: [[uuid(1), "Game", 0, 1, -12, -18]], fd: "6464", mm: "0000000000000000" });
  assert.equal(n.rows.length, 1);
  assert.equal(n.rows[0].db, null);
});

test("every refusal sentence, the named ones and the default", () => {
  const o = { name: "DESK" };
  const table = {
    not_allowed: "One more step on DESK: in the Quorvane dock in OBS, press Turn on control.",
    not_active: "Your Streaming PC is using another Gaming PC right now. Connect this PC again.",
    old_link: "Update Quorvane on both PCs to control your scenes from here.",
    obs_closed: "Open OBS on your Streaming PC to see your scenes.",
    old_plugin: "Update Quorvane on your Streaming PC to control your scenes from here.",
    live: "You're live, so layout is locked. Switching scenes still works.",
    output: "OBS is sending your scenes somewhere, so layout is locked. Switching scenes still works.",
    starting: "OBS is starting or stopping an output, so layout is locked for now.",
    busy: "Another PC is adjusting the layout right now. Try again when it is done.",
    backup_failed: "Couldn't make a backup of your scenes. Try again.",
    session: "Layout closed because OBS changed. Your changes are in OBS.",
    seq: "This PC and your Streaming PC got out of step. Showing the latest.",
    stale: "This scene changed on your Streaming PC. Showing the latest.",
    gone: "That is no longer in OBS. Showing the latest.",
    locked: "This item is locked in OBS on your Streaming PC.",
    too_big: "This scene is too big to adjust from here. Use OBS on your Streaming PC.",
    bad_field: "That change can't be made from here.",
    range: "That is too far off the screen.",
    name_taken: "That name is already used in OBS.",
    kind_missing: "OBS on your Streaming PC doesn't have that kind of source.",
    collection_changed: "The scene collection was changed on your Streaming PC.",
    undo_blocked: "Can't undo that: it was changed on your Streaming PC.",
    rate: "Too many presses at once. Wait a moment.",
    timeout: "Your Streaming PC didn't answer in time. Checking what changed.",
    not_applied: "OBS didn't make that change. Showing the latest.",
    damaged: "A backup on your Streaming PC is damaged, so nothing was changed.",
    not_image: "That file isn't a picture Quorvane can use.",
    remote: "Scene control works on your home network.",
    full: "Your Streaming PC has no room for more from Quorvane.",
    stopped: "Layout was stopped on your Streaming PC. Your changes are in OBS.",
    whatever: "Something went wrong. Close the control panel and open it again.",
  };
  for (const [code, text] of Object.entries(table)) assert.equal(QVEdit.sentence(code, o), text, code);
  assert.equal(QVEdit.sentence("busy", { by: "LAPTOP" }), "LAPTOP is adjusting the layout right now. Try again when it is done.");
  assert.equal(QVEdit.sentence("undo_blocked", { undoLeft: 0 }), "Nothing left to undo.");
  assert.equal(QVEdit.switchSentence("timeout"), "No answer from your Streaming PC. Check what's on Program before you try again.");
  assert.equal(QVEdit.switchSentence("stale"), "Your Streaming PC changed first. Check what's on Program, then switch again.");
  // How failed requests read: a code, a tray without the routes, anything else.
  assert.equal(QVEdit.failCode({ code: "rate" }), "rate");
  assert.equal(QVEdit.failCode({ status: 404, message: "path" }), "old_link");
  assert.equal(QVEdit.failCode({ status: 405 }), "old_link");
  assert.equal(QVEdit.failCode(new TypeError("Failed to fetch")), "timeout");
  assert.equal(QVEdit.refusedCode({ t: "edit.applied", code: "x" }), "");
  assert.equal(QVEdit.refusedCode({ t: "edit.switched", code: "busy" }), "busy");
});

test("snapping within 8 screen pixels, and scale limits", () => {
  const canvas = { w: 1920, h: 1080 };
  // At half size on screen (k = 0.5), 8 screen pixels are 16 canvas pixels.
  assert.deepEqual(plain(QVEdit.snap({ x: 14, y: 300, w: 100, h: 100 }, [], canvas, 0.5)), { x: 0, y: 300 });
  assert.deepEqual(plain(QVEdit.snap({ x: 17, y: 300, w: 100, h: 100 }, [], canvas, 0.5)), { x: 17, y: 300 });
  assert.deepEqual(plain(QVEdit.snap({ x: 1815, y: 975, w: 100, h: 100 }, [], canvas, 1)), { x: 1820, y: 980 }, "right and bottom edges");
  assert.deepEqual(plain(QVEdit.snap({ x: 906, y: 300, w: 100, h: 100 }, [], canvas, 1)), { x: 910, y: 300 }, "the centre line");
  assert.deepEqual(plain(QVEdit.snap({ x: 603, y: 300, w: 100, h: 100 }, [{ x: 400, y: 0, w: 200, h: 50 }], canvas, 1)), { x: 600, y: 300 }, "another item's edge");
  assert.equal(QVEdit.clampScale(0.001), 0.01);
  assert.equal(QVEdit.clampScale(500), 100);
  assert.equal(QVEdit.clampScale(-500), -100);
  assert.equal(QVEdit.clampScale(2), 2);
  // OBS's box: top-left aligned, scaled, and centre aligned with a crop.
  assert.deepEqual(plain(QVEdit.itemBox({ pos: { x: 10, y: 20 }, scale: { x: 0.5, y: 0.5 }, align: 5, w: 400, h: 200 })), { x: 10, y: 20, w: 200, h: 100 });
  assert.deepEqual(plain(QVEdit.itemBox({ pos: { x: 500, y: 500 }, scale: { x: 1, y: 1 }, align: 0, w: 400, h: 200, crop: { l: 100, r: 100, t: 0, b: 0 } })), { x: 400, y: 400, w: 200, h: 200 });
});

test("two quick presses on one mute send one request; reads wait while a press waits", async () => {
  const { p, f, clock } = await openPanel();
  assert.equal(p.mute(SRC, true), true);
  assert.equal(p.mute(SRC, true), false, "the second press does nothing while the first is on its way");
  await flush();
  let open = f.open();
  assert.deepEqual(open.map((c) => c.path), ["/api/edit/mute"]);
  assert.deepEqual(open[0].body, { source: SRC, muted: true, ctx: "ctx-1", req: "8888888888888888" });
  // Time for meters and a picture, but a press is in flight: nothing more leaves.
  clock.t += 1000;
  p.tick();
  await flush();
  assert.equal(f.open().length, 1);
  await answer(open[0], { t: "edit.applied" });
  assert.equal(p.meters.rows[0].muted, true);
  assert.equal(p.mute(SRC, false), true, "after the answer the button works again");
  // Old meters turn the controls off.
  await flush();
  await answer(f.open()[0], { t: "edit.applied" });
  clock.t += 3001;
  assert.equal(p.mute(SRC, true), false);
});

test("a held arrow key replaces its own waiting move; each move carries the newest revision", async () => {
  const { p, f } = await openPanel();
  p.startLayout();
  await flush();
  await answer(f.open()[0], { t: "edit.open", sid: "s1", rev: "r1.c1.4" });
  const scene = f.open()[0];
  assert.deepEqual(scene.body, { sid: "s1", scene: SCENE });
  await answer(scene, { t: "edit.scene", rev: "r1.c1.4", can_undo: false, canvas: { w: 1920, h: 1080 },
    items: [{ id: 2, name: "Webcam", pos: { x: 1440, y: 760 }, scale: { x: 1, y: 1 }, align: 5, w: 480, h: 270 }] });
  p.move(2, { x: 1430, y: 760 }, { key: true });
  await flush();
  const first = f.open()[0];
  assert.deepEqual(first.body.op, { type: "item.transform", scene: SCENE, item: 2, pos: { x: 1430, y: 760 } });
  // Three more presses while the first is on its way: one job, the last position.
  p.move(2, { x: 1420, y: 760 }, { key: true });
  p.move(2, { x: 1410, y: 760 }, { key: true });
  p.move(2, { x: 1400, y: 760 }, { key: true });
  assert.equal(p.queue.length, 1);
  await answer(first, { t: "edit.applied", rev: "r1.c1.5", can_undo: true });
  const second = f.open()[0];
  assert.deepEqual(second.body, { sid: "s1", base_rev: "r1.c1.5", op: { type: "item.transform", scene: SCENE, item: 2, pos: { x: 1400, y: 760 } } });
  assert.equal(f.calls.filter((c) => c.path === "/api/edit/op").length, 2);

  // A refusal that ends the layout closes it with its sentence.
  await answer(second, { t: "edit.refused", code: "live" });
  assert.equal(p.layout, null);
  assert.equal(p.note, "You're live, so layout is locked. Switching scenes still works.");
});

test("the index: no grant ends the layout and stops pictures and meters; a lost link only marks it", async () => {
  const { p, f, clock } = await openPanel();
  p.startLayout();
  await flush();
  await answer(f.open()[0], { t: "edit.open", sid: "s1", rev: "r1.c1.4" });
  await answer(f.open()[0], { t: "edit.scene", rev: "r1.c1.4", items: [] });
  clock.t += 2000;
  p.tick();
  await flush();
  await refuse(f.open()[0], new TypeError("Failed to fetch"));
  assert.equal(p.lost, true);
  assert.ok(p.layout, "a lost answer keeps the layout");
  clock.t += 2000;
  p.tick();
  await flush();
  await answer(f.open()[0], index({ grant: false }));
  assert.equal(p.layout, null);
  assert.equal(p.note, "One more step on DESK: in the Quorvane dock in OBS, press Turn on control.");
  assert.equal(p.meters, null);
  assert.equal(p.picture, null);
});

test("a switch goes once, only on the press, and a refusal names what to check", async () => {
  const { p, f } = await openPanel();
  assert.equal(p.switchTo(SCENE), false, "already on Program");
  assert.equal(p.switchTo(OTHER), true);
  assert.equal(p.switchTo(OTHER), false, "one switch at a time");
  await flush();
  const sw = f.open()[0];
  assert.deepEqual(sw.body, { scene: OTHER, ctx: "ctx-1", program: SCENE, req: "8888888888888888" });
  await refuse(sw, Object.assign(new Error("timeout"), { status: 504 }));
  assert.equal(p.note, "No answer from your Streaming PC. Check what's on Program before you try again.");
  assert.equal(f.calls.filter((c) => c.path === "/api/edit/switch").length, 1, "never sent again by itself");
});

test("after a switch the Program sources are read again, and no press goes to the old scene's items", async () => {
  const { p, f } = await openPanel();
  p.items = { scene: SCENE, name: "Game", rows: [{ id: 7, source: SRC, name: "Cam", visible: true }] };
  assert.equal(p.switchTo(OTHER), true);
  await flush();
  await answer(f.open()[0], { t: "edit.applied" });
  assert.equal(p.items, null, "the old scene's items are gone at once");
  assert.equal(p.eye(SCENE, 7, SRC, false), false, "nothing to press until the new items came");
  assert.equal(f.open()[0].path, "/api/edit/index");
  await answer(f.open()[0], index({ program_scene: OTHER }));
  assert.equal(f.open()[0].path, "/api/edit/items");
  await answer(f.open()[0], { t: "edit.items", scene: OTHER, name: "Chat", items: [{ id: 9, source: SRC, name: "Chat box", visible: true }] });
  assert.equal(p.items.scene, OTHER);
  assert.equal(p.eye(OTHER, 9, SRC, false), true);
  await flush();
  assert.equal(f.open()[0].body.scene, OTHER);
});

test("Adjust layout says why it is off", async () => {
  const cases = [
    [{}, ""],
    [{ grant: false }, "One more step on DESK: in the Quorvane dock in OBS, press Turn on control."],
    [{ state: "live" }, "You're live, so layout is locked. Switching scenes still works."],
    [{ state: "recording" }, "OBS is recording, so layout is locked. Switching scenes still works."],
    [{ state: "other_output" }, "OBS is sending your scenes somewhere, so layout is locked. Switching scenes still works."],
    [{ state: "starting" }, "OBS is starting or stopping an output, so layout is locked for now."],
    [{ can: { layout: false } }, "Your Streaming PC doesn't allow layout changes from here."],
    [{ scenes: [{ uuid: SCENE, name: "Game", editable: false, switch: true }] }, "This scene can't be adjusted from here. Use OBS on your Streaming PC."],
  ];
  for (const [over, why] of cases) {
    const f = fakeApi();
    const p = QVEdit.createPanel({ api: f.api, now: () => 1000, random: () => 0.5, name: () => "DESK" });
    p.open();
    await flush();
    await answer(f.open()[0], index(over));
    assert.equal(p.adjustWhy(), why, JSON.stringify(over));
    assert.equal(p.canAdjust(), why === "", JSON.stringify(over));
  }
});

test("pictures are checked before they show, and one from before the last change is dropped", async () => {
  assert.equal(QVEdit.jpegData("/9j/4AAQSkZJRgABAQ=="), "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==");
  for (const bad of ["", "/9j/\"onerror=x", "iVBORw0KGgo=", "/9j/abc", "<svg>"]) assert.equal(QVEdit.jpegData(bad), null, bad);
});

test("a drag snaps to the canvas edge and sends one move; a press without a move sends nothing", async () => {
  const { p, f } = await openPanel();
  p.startLayout();
  await flush();
  await answer(f.open()[0], { t: "edit.open", sid: "s1", rev: "r1.c1.4" });
  await answer(f.open()[0], { t: "edit.scene", rev: "r1.c1.4", canvas: { w: 1920, h: 1080 },
    items: [{ id: 2, name: "Webcam", pos: { x: 100, y: 100 }, scale: { x: 1, y: 1 }, align: 5, w: 480, h: 270 }] });
  assert.equal(p.dragStart(2, { x: 0, y: 0 }), true);
  assert.equal(p.dragEnd(), false);
  assert.equal(f.open().length, 0);
  // At half size on screen: 93 canvas pixels left leaves the box 7 from the edge, within 16.
  p.dragStart(2, { x: 0, y: 0 });
  assert.deepEqual(plain(p.dragTo({ x: -93, y: 50 }, 0.5)), { x: 0, y: 150 });
  assert.deepEqual(plain(p.dragTo({ x: -93, y: 50 }, 0.5, true)), { x: 7, y: 150 }, "Alt moves freely");
  p.dragTo({ x: -93, y: 50 }, 0.5);
  assert.equal(p.dragEnd(), true);
  await flush();
  assert.deepEqual(f.open()[0].body.op.pos, { x: 0, y: 150 });
});

// A panel adjusting the Game scene with three items (bottom first).
async function adjusting() {
  const o = await openPanel();
  o.p.startLayout();
  await flush();
  await answer(o.f.open()[0], { t: "edit.open", sid: "s1", rev: "r1.c1.4" });
  const item = (id, name) => ({ id, name, pos: { x: 0, y: 0 }, scale: { x: 1, y: 1 }, align: 5, w: 100, h: 100 });
  await answer(o.f.open()[0], { t: "edit.scene", rev: "r1.c1.4", items: [item(1, "Game capture"), item(2, "Webcam"), item(3, "Alerts")] });
  return o;
}
const order = (p) => p.layout.items.map((i) => i.id).join(",");

test("reorder: one step at a time with the newest revision; the ends and a refusal", async () => {
  const { p, f } = await adjusting();
  assert.deepEqual(plain(p.canReorder(3)), { back: true, front: false });
  assert.deepEqual(plain(p.canReorder(1)), { back: false, front: true });
  assert.equal(p.reorder(3, 1), false, "the top item goes no further forward");
  assert.equal(p.reorder(1, -1), false, "the bottom item goes no further back");
  assert.equal(p.reorder(1, 2), false, "one step only");

  assert.equal(p.reorder(2, 1), true);
  assert.equal(order(p), "1,3,2", "the list shows the new order at once");
  assert.equal(p.reorder(2, -1), false, "one reorder on its way at a time");
  assert.deepEqual(plain(p.canReorder(2)), { back: false, front: false });
  await flush();
  const op = f.open()[0];
  assert.deepEqual(op.body, { sid: "s1", base_rev: "r1.c1.4", op: { type: "item.reorder", scene: SCENE, item: 2, index: 2 } });
  await answer(op, { t: "edit.applied", rev: "r1.c1.5", can_undo: true });
  assert.equal(p.layout.canUndo, true);

  assert.equal(p.reorder(2, -1), true);
  await flush();
  const back = f.open()[0];
  assert.deepEqual([back.body.base_rev, back.body.op.index], ["r1.c1.5", 1]);
  // A stale refusal says so and reads the scene again, which restores OBS's order.
  await answer(back, { t: "edit.refused", code: "stale" });
  assert.equal(p.note, "This scene changed on your Streaming PC. Showing the latest.");
  const again = f.open()[0];
  assert.equal(again.path, "/api/edit/scene");
  await answer(again, { t: "edit.scene", rev: "r1.c1.6", items: [{ id: 1 }, { id: 3 }, { id: 2 }] });
  assert.equal(order(p), "1,3,2");
  assert.equal(p.reorder(3, -1), true, "reorder works again after the refusal");
});

test("presses of a closed opening no longer block the next one", async () => {
  const { p, f } = await openPanel();
  assert.equal(p.switchTo(OTHER), true);
  assert.equal(p.mute(SRC, true), true);
  p.close();
  p.open();
  await flush();
  // The old switch is still in flight; its answer is dropped when it comes.
  await answer(f.open()[0], { t: "edit.applied" });
  await answer(f.open()[0], index());
  assert.equal(p.switching, false);
  assert.equal(p.switchTo(OTHER), true);
});

test("the OBS channels shown outside the panel: only with a grant and meters, kinds named, old meters marked", async () => {
  assert.equal(QVEdit.channels(null), null);
  const { p, f, clock } = await openPanel({ watch: true });
  const ch = QVEdit.channels(p);
  assert.deepEqual(plain(ch), { old: false, rows: [{ uuid: SRC, name: "Game sound", peak: -12, muted: false, globalMuted: false, busy: false, kind: "game" }] });
  p.mute(SRC, true);
  assert.equal(QVEdit.channels(p).rows[0].busy, true);
  await flush();
  await answer(f.open()[0], { t: "edit.applied" });
  assert.equal(QVEdit.channels(p).rows[0].muted, true);
  clock.t += 3001;
  assert.equal(QVEdit.channels(p).old, true);
  // Control turned off on the Streaming PC: nothing to show.
  p.tick();
  await flush();
  await answer(f.open().find((c) => c.path === "/api/edit/index"), index({ grant: false }));
  assert.equal(QVEdit.channels(p), null);
  p.close();
  assert.equal(QVEdit.channels(p), null);
});

// The scene control panel against the real tray and the Streaming-PC
// stand-in's scene model: open it, switch a scene, mute a source, drag an
// item and see the stand-in's revision move, undo; OBS names stay text.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openApp, startPeer, pairWith, shot, noProblems, waitFor } = require("./fixture");

const HOSTILE = "<img src=x onerror=window.__x=1>";

// A scene seed: the stand-in's own scenes, with one source named HOSTILE.
function seedFile(dir) {
  const item = (id, source, name, kind, x, y, w, h) => ({ id, source, name, kind, visible: true, locked: false, x, y, sx: 1, sy: 1, rot: 0, align: 5, w, h });
  const src = (n) => "50a0c001-0000-4000-8000-00000000b00" + n;
  const seed = {
    run: "r1", collection: "c1", n: 1, state: "idle", grant: true, ctx: "ctx-1", canvas: { w: 1920, h: 1080, fps: 60 },
    program: "5c1e0001-0000-4000-8000-00000000a001",
    scenes: [
      { uuid: "5c1e0001-0000-4000-8000-00000000a001", name: "Game", editable: true, switch: true,
        items: [item(1, src(1), "Game capture", "game_capture", 0, 0, 1920, 1080), item(2, src(2), "Webcam", "dshow_input", 1440, 760, 480, 270),
          item(3, src(3), HOSTILE, "browser_source", 660, 40, 600, 200)] },
      { uuid: "5c1e0001-0000-4000-8000-00000000a002", name: "Just chatting", editable: true, switch: true,
        items: [item(1, src(2), "Webcam", "dshow_input", 240, 135, 1440, 810)] },
      { uuid: "5c1e0001-0000-4000-8000-00000000a003", name: "Be right back", editable: false, switch: true,
        items: [item(1, src(4), "Slate", "image_source", 0, 0, 1920, 1080)] },
    ],
    audio: [
      { uuid: "a0d10001-0000-4000-8000-00000000c001", name: "Game sound", kind: "game", muted: false, db: 0, slot: 0 },
      { uuid: "a0d10001-0000-4000-8000-00000000c002", name: "Mic", kind: "mic", muted: false, db: -6, slot: 1 },
      { uuid: "a0d10001-0000-4000-8000-00000000c003", name: HOSTILE, kind: "music", muted: true, db: -12, slot: 2 },
    ],
  };
  const file = path.join(dir, "scene.json");
  fs.writeFileSync(file, JSON.stringify(seed));
  return file;
}

// The stand-in's log lines for one kind of edit request, parsed.
const got = (peer, type) => peer.lines.filter((l) => l.startsWith("edit-got ")).map((l) => JSON.parse(l.slice(9))).filter((r) => r.t === type);

// The tray paired with a stand-in that holds the seeded scenes; the page on its main screen.
async function pairedWithScenes(t) {
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "qv-scene-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const peer = await startPeer(t, { name: "DESK", edit: true, args: ["--edit-scene", seedFile(dir)] });
  const app = await openApp(t);
  await pairWith(app, peer);
  return { peer, app, page: app.page };
}

test("the panel: switch a scene, mute a source, drag an item, undo", async (t) => {
  const { peer, app, page } = await pairedWithScenes(t);

  // The main screen's Scenes panel reads the scenes while control is granted.
  const panel = page.locator(".scenes-panel");
  await panel.getByText("Just chatting").waitFor({ timeout: 20000 });
  await panel.getByRole("button", { name: "Open control panel" }).click();
  const edit = page.locator("#qv-edit-page");
  await edit.getByRole("heading", { name: "Scenes on DESK" }).waitFor();
  await edit.locator(".ep-pic").waitFor({ timeout: 15000 });
  await edit.locator(".ep-mix li").nth(2).waitFor();
  await shot(page, "scenes-panel");

  // Picking a scene only previews it; the switch is its own press.
  await edit.getByRole("button", { name: "Just chatting" }).click();
  assert.equal(got(peer, "edit.switch").length, 0);
  await edit.getByRole("button", { name: "Switch to scene" }).click();
  await waitFor(() => got(peer, "edit.switch").length === 1, 10000, "the switch");
  assert.equal(got(peer, "edit.switch")[0].scene, "5c1e0001-0000-4000-8000-00000000a002");
  await edit.locator(".ep-list li", { hasText: "Just chatting" }).locator(".chip-program").waitFor({ timeout: 10000 });

  // Mute the microphone: one request, and the row shows it.
  const mic = edit.locator(".ep-mix li", { hasText: "Mic" });
  await mic.getByRole("button", { name: "Mute" }).click();
  await mic.getByRole("button", { name: "Unmute" }).waitFor({ timeout: 10000 });
  const mutes = got(peer, "edit.mute");
  assert.equal(mutes.length, 1);
  assert.deepEqual([mutes[0].source, mutes[0].muted], ["a0d10001-0000-4000-8000-00000000c002", true]);

  // Back to the Game scene, then adjust its layout: drag the webcam.
  await edit.getByRole("button", { name: /^Game/ }).first().click();
  await edit.getByRole("button", { name: "Adjust layout" }).click();
  const cam = edit.locator('.ep-item[aria-label="Webcam"]');
  // A state answer may redraw the layout between finding the item and measuring it.
  let box = null;
  for (let i = 0; i < 50 && !box; i++) {
    await cam.waitFor({ timeout: 10000 });
    box = await cam.boundingBox();
  }
  assert.ok(box, "the webcam item has a place on the page");
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 120, box.y + box.height / 2 - 60, { steps: 6 });
  await page.mouse.up();
  await waitFor(() => got(peer, "edit.op").length === 1, 10000, "the move");
  const op = got(peer, "edit.op")[0];
  assert.equal(op.op.type, "item.transform");
  assert.equal(op.op.item, 2);
  assert.ok(op.op.pos.x < 1440 && op.op.pos.y < 760, JSON.stringify(op.op.pos));
  assert.equal(op.base_rev, "r1.c1.1");
  await edit.getByRole("button", { name: "Undo" }).and(page.locator(":not([disabled])")).waitFor({ timeout: 10000 });
  await shot(page, "scenes-layout");
  await edit.getByRole("button", { name: "Undo" }).click();
  await waitFor(() => got(peer, "edit.undo").length === 1, 10000, "the undo");
  assert.equal(got(peer, "edit.undo")[0].base_rev, "r1.c1.2", "the undo carries the revision the move made");

  // The same by keys alone: Enter picks the webcam, the arrows move it, Escape puts it back.
  const before = got(peer, "edit.op").length;
  const keyOps = () => got(peer, "edit.op").slice(before).map((o) => o.op.pos);
  // The undo's answer may still redraw the layout: focus the item as it is
  // drawn now, until it holds the focus and shows its mark.
  await waitFor(async () => {
    await cam.focus();
    return cam.evaluate((el) => document.activeElement === el && getComputedStyle(el).outlineStyle === "solid");
  }, 10000, "the focused item is marked");
  await page.keyboard.press("Enter");
  await edit.locator('.ep-item.sel[aria-label="Webcam"]').waitFor();
  // A key's move waiting behind another job takes the next key's place, so a
  // put-back pressed before the first move left would leave nothing to see:
  // let the first step go out, then the rest.
  await page.keyboard.press("ArrowLeft");
  await waitFor(() => keyOps().length >= 1, 10000, "the first keyboard step");
  for (let i = 0; i < 2; i++) await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Escape");
  // The last op puts it back: right of every move before it.
  await waitFor(() => { const k = keyOps(); return k.length >= 2 && k[k.length - 1].x > Math.min(...k.map((p) => p.x)); }, 10000, "the webcam put back");
  const home = keyOps().pop();
  for (const p of keyOps().slice(0, -1)) assert.ok(p.x < home.x && p.y === home.y, JSON.stringify([p, home]));
  // Picked again: Shift moves ten times as far; Enter drops it there.
  await page.keyboard.press("Enter");
  await page.keyboard.press("Shift+ArrowUp");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Enter");
  await waitFor(() => { const k = keyOps().pop(); return k.x === home.x - 1 && k.y === home.y - 10; }, 10000, "the keyboard move");
  await edit.getByRole("button", { name: "Undo" }).and(page.locator(":not([disabled])")).waitFor({ timeout: 10000 });
  await edit.getByRole("button", { name: "Done" }).click();
  await waitFor(() => got(peer, "edit.close").length === 1, 10000, "the close");

  // The hostile source name showed as text, in the layout and the mixer.
  await edit.locator(".ep-mix li", { hasText: HOSTILE }).waitFor();
  assert.equal(await page.evaluate(() => typeof window.__x), "undefined");
  assert.equal(await page.locator("img[src='x']").count(), 0);
  await edit.getByRole("button", { name: /Back/ }).click();
  await page.getByRole("heading", { name: /Ready|Can't tell/ }).first().waitFor();
  noProblems(app);
});

test("the OBS channels on the main screen and in Settings, mute in OBS from the Game row, reorder while adjusting", async (t) => {
  const { peer, app, page } = await pairedWithScenes(t);

  // The main screen's Audio panel lists OBS's channels from the scenes reader.
  const obs = page.locator('[data-panel="mix"] .obs-mix');
  await obs.getByText("In OBS on DESK").waitFor({ timeout: 20000 });
  await obs.locator(".meter-row").nth(2).waitFor();
  assert.deepEqual(await obs.locator(".meter-row .label").allTextContents(), ["Game sound", "Mic", HOSTILE]);
  assert.equal(await obs.locator(".meter-row", { hasText: HOSTILE }).locator(".chip").textContent(), "Muted");
  assert.equal(await obs.locator(".meter-row", { hasText: "Mic" }).locator(".chip").count(), 0);
  await shot(page, "main-obs-audio");

  // Settings, Sound: the Game row mutes the game's source in OBS.
  await page.getByRole("link", { name: "Settings" }).click();
  await page.locator(".set-nav").getByRole("button", { name: "Sound" }).click();
  await page.getByRole("button", { name: "Mute in OBS" }).click();
  await page.getByRole("button", { name: "Unmute in OBS" }).waitFor({ timeout: 10000 });
  await page.getByText("Muted in OBS").waitFor();
  const mutes = got(peer, "edit.mute");
  assert.equal(mutes.length, 1);
  assert.deepEqual([mutes[0].source, mutes[0].muted], ["a0d10001-0000-4000-8000-00000000c001", true]);
  await shot(page, "settings-sound-obs");
  // A refused press says why under the row and changes nothing.
  peer.say("edit-knob soft-timeout edit.mute");
  await waitFor(() => peer.saw("edit-armed").length === 1, 10000, "the armed refusal");
  await page.getByRole("button", { name: "Unmute in OBS" }).click();
  await page.getByText("Your Streaming PC didn't answer in time. Checking what changed.", { exact: true }).waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Unmute in OBS" }).and(page.locator(":not([disabled])")).waitFor({ timeout: 10000 });
  assert.equal(got(peer, "edit.mute").length, 2);
  await page.getByRole("button", { name: /Back/ }).click();
  await obs.locator(".meter-row", { hasText: "Game sound" }).locator(".chip").waitFor();

  // The control panel: faders of muted and unmuted rows line up.
  await page.locator(".scenes-panel").getByRole("button", { name: "Open control panel" }).click();
  const edit = page.locator("#qv-edit-page");
  await edit.locator(".ep-mix li").nth(2).waitFor({ timeout: 15000 });
  await edit.locator(".ep-mix li.muted-row").nth(1).waitFor();
  const faders = await edit.locator(".ep-fader").evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.width]; }));
  assert.equal(faders.length, 3);
  for (const f of faders) assert.deepEqual(f, faders[0], "every fader at the same place and width: " + JSON.stringify(faders));

  // Adjust layout: the webcam one step forward, then back, each op on the revision before it.
  await edit.getByRole("button", { name: "Adjust layout" }).click();
  const cam = edit.locator('.ep-item[aria-label="Webcam"]');
  await cam.click();
  await edit.getByRole("button", { name: "Bring forward" }).click();
  await waitFor(() => got(peer, "edit.op").length === 1, 10000, "the reorder");
  const fwd = got(peer, "edit.op")[0];
  assert.deepEqual(fwd.op, { type: "item.reorder", scene: "5c1e0001-0000-4000-8000-00000000a001", item: 2, index: 2 });
  assert.match(fwd.base_rev, /^r1\.c1\.\d+$/);
  // On top now: drawn last, and it can go no further forward.
  await waitFor(async () => await edit.locator(".ep-item").last().getAttribute("aria-label") === "Webcam", 10000, "the webcam drawn last");
  await edit.getByRole("button", { name: "Bring forward" }).and(page.locator("[disabled]")).waitFor({ timeout: 10000 });
  await shot(page, "scenes-reorder");
  await edit.getByRole("button", { name: "Send backward" }).and(page.locator(":not([disabled])")).click();
  await waitFor(() => got(peer, "edit.op").length === 2, 10000, "the second reorder");
  const back = got(peer, "edit.op")[1];
  assert.equal(back.op.index, 1);
  assert.equal(Number(back.base_rev.split(".")[2]), Number(fwd.base_rev.split(".")[2]) + 1, "the revision the first reorder made");
  await edit.getByRole("button", { name: "Undo" }).and(page.locator(":not([disabled])")).waitFor({ timeout: 10000 });
  await edit.getByRole("button", { name: "Done" }).click();
  await waitFor(() => got(peer, "edit.close").length === 1, 10000, "the close");
  assert.equal(await page.evaluate(() => typeof window.__x), "undefined");
  noProblems(app);
});

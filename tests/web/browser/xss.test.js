// Outside text (window titles, device names, the Streaming PC's name) shows
// literally and never runs: the picker, the main screen and the mic sheet.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, shot, noProblems } = require("./fixture");

const TITLE = "<img src=x onerror=window.__x=1>";
const PC = "<b>X</b>";
const MIC = '"><svg onload=window.__y=1>';

test("hostile names stay text on the picker, the main screen and the mic sheet", async (t) => {
  const st = stateDoc({ live_pc: PC, legacy_window_tools: 1, stale: 0, running: 0,
    inputs: { mic: "m1", mic_name: MIC }, prefs: { vmode: "window", monitor: 0, setup_done: true, game_title: TITLE, game_exe: "game.exe" },
    status: { line1: "", line2: "STREAMING PC \u2192 Not live on " + PC, state2: "notlive" } });
  const app = await openApp(t, { before: (page) => Promise.all([
    page.route("**/api/state", (route) => route.fulfill({ json: st })),
    page.route("**/api/windows", (route) => route.fulfill({ json: { windows: [{ title: TITLE, exe: "game.exe", cls: "C", hwnd: 77 }] } })),
    page.route("**/api/personal-devices", (route) => route.fulfill({ json: { mics: [{ id: "m1", name: MIC }] } })),
  ]) });
  const { page } = app;
  const globals = () => page.evaluate(() => [typeof window.__x, typeof window.__y]);

  // Main screen: the Streaming PC panel, the game and the microphone rows.
  await page.getByRole("heading", { name: PC }).waitFor();
  await page.getByText(MIC, { exact: true }).first().waitFor();
  await page.getByText(TITLE, { exact: true }).first().waitFor();
  assert.equal(await page.locator("#stage b:text-is('X')").count(), 0);
  await shot(page, "xss-main");

  // The mic sheet.
  await page.locator('[data-act="mic-sheet"]').first().click();
  await page.getByRole("dialog", { name: "Microphone" }).getByRole("button", { name: MIC }).waitFor();
  await page.getByRole("button", { name: "Close" }).click();

  // The window picker.
  await page.locator('[data-act="change-picture"]').click();
  await page.locator("#qv-win option", { hasText: TITLE }).waitFor({ state: "attached" });
  assert.equal(await page.locator("#qv-win option[value='77']").textContent(), TITLE + " [game.exe]");
  await shot(page, "xss-picker");

  assert.deepEqual(await globals(), ["undefined", "undefined"]);
  assert.equal(await page.locator("#stage img[src='x'], #stage svg[onload]").count(), 0);
  noProblems(app);
});

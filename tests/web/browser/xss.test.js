// Outside text shows literally and never runs: a simulated game window with
// a hostile title, a Streaming PC with a hostile name and a microphone with a
// hostile name, through the real tray, the real window list and device list,
// and a real pairing, on the picker, the main screen and the mic sheet.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, startPeer, pairWith, seedFrom, shot, noProblems } = require("./fixture");

const TITLE = "<img src=x onerror=window.__x=1>";
const PC = "<b>X</b>";
const MIC = '"><svg onload=window.__y=1>';

// The demo machine with a game whose window bears TITLE, a microphone named
// MIC, and no anti-cheat setting (so the window list is offered).
function hostileMachine() {
  return seedFrom((m) => {
    m.processes.push({ pid: 5000500, parent: 5000100, path: "C:\\Games\\Hostile\\game.exe" });
    m.windows.unshift({ hwnd: 131200, pid: 5000500, title: TITLE, class: "UnityWndClass", rect: [0, 0, 1280, 720],
      visible: true, content: { kind: "counter", seed: 4, fps: 30 } });
    m.foreground = 131200;
    m.audio.capture[0].name = MIC;
    delete m.registry["HKCU\\Software\\Quorvane"];
  });
}

test("hostile names stay text on the picker, the main screen and the mic sheet", async (t) => {
  const peer = await startPeer(t, { name: PC });
  const app = await openApp(t, { seed: hostileMachine(), args: ["--allow-legacy-window-capture"] });
  const { page } = app;
  await pairWith(app, peer);
  const globals = () => page.evaluate(() => [typeof window.__x, typeof window.__y]);

  // The window picker lists the real window from the tray's window list.
  await page.locator('[data-act="change-picture"]').click();
  await page.getByText("One game window").click();
  const option = page.locator("#qv-win option", { hasText: TITLE });
  await option.waitFor({ state: "attached", timeout: 15000 });
  assert.equal(await option.textContent(), TITLE + " [game.exe]");
  await page.locator("#qv-win").selectOption({ label: TITLE + " [game.exe]" });
  await shot(page, "xss-picker");
  await page.getByRole("button", { name: /^(Save|Next)$/ }).first().click();

  // The mic sheet lists the simulated microphone; picking it saves its name.
  await page.getByRole("heading", { name: PC }).waitFor({ timeout: 15000 });
  await page.locator('[data-act="mic-sheet"]').first().click();
  const sheet = page.getByRole("dialog", { name: "Which mic should viewers hear?" });
  await sheet.getByRole("button", { name: MIC }).click({ timeout: 15000 });
  await sheet.getByRole("button", { name: "Save" }).click();

  // Main screen: the Streaming PC panel, the game and the microphone rows
  // (device names are saved without double quotes).
  const stage = page.locator("#stage");
  await stage.getByText(MIC.replace(/"/g, ""), { exact: true }).first().waitFor();
  await stage.getByText(TITLE, { exact: true }).first().waitFor();
  assert.equal(await page.locator("#stage .err, #stage .note").count(), 0);
  assert.equal(await page.locator("#stage b:text-is('X')").count(), 0);
  await shot(page, "xss-main");

  assert.deepEqual(await globals(), ["undefined", "undefined"]);
  assert.equal(await page.locator("img[src='x'], svg[onload]").count(), 0);
  noProblems(app);
});

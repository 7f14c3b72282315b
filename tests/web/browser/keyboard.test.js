// The web app by keyboard: each kind of dialog opens with Enter, takes focus,
// keeps Tab inside, closes on Escape and gives focus back to its opener.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, openSettings, noProblems, waitFor } = require("./fixture");

const sending = stateDoc({ running: 1, stale: 0, sender_alive: 1, sender_state: "alive", spawn: 1, stop_gen: 0, tray_run: "00000000000000aa",
  prefs: { vmode: "screen", monitor: 0, whole_screen: true, setup_done: true },
  status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", sound_ok: 1 } });

// Asked of the page in one go: the dialog may be redrawn (its list arriving) between two questions.
const focusIn = (page, name) => page.evaluate((n) => {
  const d = document.activeElement && document.activeElement.closest('[role="dialog"]');
  return !!d && d.getAttribute("aria-label") === n;
}, name);

async function byKeys(page, opener, name) {
  await opener.focus();
  await page.keyboard.press("Enter");
  const d = page.getByRole("dialog", { name });
  await d.waitFor();
  await waitFor(() => focusIn(page, name), 5000, name + " taking focus");
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press(i % 5 === 4 ? "Shift+Tab" : "Tab");
    if (!(await focusIn(page, name))) assert.fail(name + ": Tab left the dialog for " + await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120)));
  }
  await page.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  await waitFor(() => opener.evaluate((el) => el === document.activeElement), 5000, name + " giving focus back to its opener");
}

test("dialogs by keyboard: a sheet, the Go Live question, the report dialog and a Settings sheet", async (t) => {
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: sending })) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  await byKeys(page, page.getByRole("link", { name: "Help" }), "Help");
  await byKeys(page, page.getByRole("button", { name: "Go Live", exact: true }), "Go live now?");
  // The scene panel: focus goes to it, and back to its opener after Back.
  const opener = page.getByRole("button", { name: "Open control panel" });
  await opener.focus();
  await page.keyboard.press("Enter");
  const panel = page.locator("#qv-edit-page");
  await waitFor(() => panel.evaluate((el) => !el.hidden && el.contains(document.activeElement)), 5000, "focus in the scene panel");
  await panel.getByRole("button", { name: /Back/ }).first().focus();
  await page.keyboard.press("Enter");
  await waitFor(() => opener.evaluate((el) => el === document.activeElement), 5000, "focus back on Open control panel");
  await openSettings(page, "About and help");
  await byKeys(page, page.getByRole("button", { name: "Save a report" }), "Save a full report");
  await byKeys(page, page.getByRole("button", { name: "Send feedback" }), "Send feedback");
  noProblems(app);
});

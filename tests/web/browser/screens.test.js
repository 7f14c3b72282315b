// The setup from the picture step to the main screen on crafted states, with
// one screenshot per screen; the Check step's reasons; the fix-it note and
// the headline it brings.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, shot, noProblems } = require("./fixture");

const RUN = "00000000000000dd";

function world(get, log) {
  return (page) => Promise.all([
    page.route("**/api/state", (route) => route.fulfill({ json: get() })),
    page.route("**/api/prefs", (route) => { log.push(["prefs", JSON.parse(route.request().postData())]); return route.fulfill({ json: {} }); }),
    page.route("**/api/start", (route) => { log.push(["start", JSON.parse(route.request().postData())]); return route.fulfill({ json: { ok: 1, spawn: 1, stop_gen: 0, tray_run: RUN } }); }),
    page.route("**/api/personal-devices", (route) => route.fulfill({ json: { mics: [{ id: "usb-1", name: "Studio USB Mic" }] } })),
  ]);
}

async function step(page, ms) {
  for (let i = 0; i < ms / 100; i++) { await page.clock.runFor(100); await page.waitForTimeout(5); }
}

test("setup walk: picture, microphone, check with its reasons, ready, main screen", async (t) => {
  const log = [];
  let st = stateDoc({ stale: 1, tray_run: RUN, prefs: { vmode: "screen", monitor: 0, whole_screen: true, setup_done: false }, monitors: 2 });
  const app = await openApp(t, { before: world(() => st, log) });
  const { page } = app;
  await page.getByRole("heading", { name: "What should viewers see?" }).waitFor();
  assert.equal(await page.getByText("Step 2 of 4").count(), 1);
  await shot(page, "setup-picture");

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("heading", { name: "Pick your microphone" }).waitFor();
  await page.getByText("Studio USB Mic").waitFor();
  assert.deepEqual(log.find((l) => l[0] === "prefs")[1], { camera: "", camera_name: "", mic: "usb-1", mic_name: "Studio USB Mic" });
  assert.equal(await page.evaluate(() => document.cookie.includes("qv_mic_auto=1")), true);
  assert.equal(await page.getByText("Step 3 of 4").count(), 1);
  await shot(page, "setup-mic");

  st = stateDoc({ ...st, running: 1, stale: 0, sender_alive: 1, sender_state: "alive", spawn: 1,
    status: { line1: "THIS PC \u2192 Sending privately, DESK isn't getting it yet", line2: "STREAMING PC \u2192 Not live", state2: "notlive" } });
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("Testing… this takes a few seconds.").waitFor();
  assert.deepEqual(log.find((l) => l[0] === "start")[1], { display: 1, monitor: 0, whole: 1, stop_gen: 0, tray_run: RUN });
  await shot(page, "setup-check");

  const reasons = [
    [-1, "DESK is on a different Quorvane version. Install the same Quorvane version on both PCs, then try again."],
    [-4, "Quorvane could not save a link setting in its data folder on this PC, so it did not connect. Make sure that folder isn't full or read-only, restart Quorvane on this PC, then try again."],
    [-7, "The newer link is turned off on this PC, but your pairing needs it, so Quorvane did not connect. Turn it back on (LinkV4) and try again."],
    [-9, "DESK refused the link between your PCs. Get a new pairing code and connect again."],
  ];
  for (const [code, text] of reasons) {
    st = { ...st, status: { ...st.status, ctl_link: code } };
    await page.getByRole("heading", { name: "The test didn't get through" }).waitFor();
    await page.getByText(text, { exact: true }).waitFor();
  }
  assert.equal(await page.getByRole("button", { name: "Get a new pairing code" }).count(), 1);
  await shot(page, "setup-check-failed");

  st = { ...st, status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", sound_ok: 1 } };
  await page.getByText("Picture and sound are arriving on your Streaming PC.").waitFor();
  await shot(page, "setup-check-arriving");
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("heading", { name: "You're set" }).waitFor();
  await shot(page, "setup-ready");

  await page.getByRole("button", { name: "Finish setup" }).click();
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  assert.deepEqual(log.filter((l) => l[0] === "prefs").pop()[1], { setup_done: true });
  await shot(page, "main-ready");
  noProblems(app);
});

test("the Check step's timed reasons", async (t) => {
  const log = [];
  const st = stateDoc({ stale: 0, running: 1, sender_alive: 1, sender_state: "alive", tray_run: RUN,
    prefs: { vmode: "screen", monitor: 0, setup_done: false }, status: { line1: "THIS PC \u2192 Connecting", line2: "", state2: "unreachable" } });
  const app = await openApp(t, { clock: true, before: world(() => st, log) });
  const { page } = app;
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("Testing… this takes a few seconds.").waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
  await step(page, 3000);
  assert.equal(await page.getByRole("heading", { name: "The test didn't get through" }).count(), 0);
  await step(page, 1500);
  await page.getByText("DESK isn't answering. Wake it up and check that both PCs are on the same network. You don't need a new code.").waitFor();
  noProblems(app);
});

test("a Streaming PC unreachable while sending: unknown at once, the not-found note from 5 s", async (t) => {
  const st = stateDoc({ stale: 0, running: 1, sender_alive: 1, sender_state: "alive",
    status: { line1: "THIS PC \u2192 Reconnecting to DESK\u2026 (viewers see Be Right Back)", line2: "STREAMING PC \u2192 Can't reach DESK", state2: "unreachable" } });
  const app = await openApp(t, { clock: true, before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: st })) });
  const { page } = app;
  await page.locator('[data-fix="unknown"]').waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
  await step(page, 5000);
  // The note is decided on a state answer, and answers come back in real time: on a busy
  // machine the one that first sees five seconds may not have arrived yet, so keep the clock going.
  const note = page.locator('[data-fix="not-found"]');
  for (let i = 0; i < 100 && !(await note.isVisible()); i++) await step(page, 100);
  await note.waitFor();
  await note.getByText("Can't find your other PC. Is it on, with OBS open?").waitFor();
  assert.equal(await note.getByRole("button", { name: "Look again" }).count(), 1);
  await page.getByRole("heading", { name: "Fix this first" }).waitFor();
  await page.getByText("One thing needs you. It is just below.", { exact: true }).waitFor();
  assert.equal(await page.locator(".chip.chip-warn").textContent(), "Needs you");
  await shot(page, "main-problem");
  noProblems(app);
});

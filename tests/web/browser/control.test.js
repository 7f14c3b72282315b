// Go Live, the question before it, and Stops whose proof comes late or from
// another tray run. Stops go to the real tray where its answers suffice;
// crafted state documents stand in for Streaming-PC answers it cannot give.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, shot, noProblems, waitFor } = require("./fixture");

async function step(page, ms) {
  for (let i = 0; i < ms / 50; i++) { await page.clock.runFor(50); await page.waitForTimeout(5); }
}

const sendingState = (status, over) => stateDoc({ running: 1, stale: 0, sender_alive: 1, sender_state: "alive", spawn: 1,
  stop_gen: 0, tray_run: "00000000000000aa", status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", ...status }, ...over });

function crafted(get, calls) {
  return (page) => Promise.all([
    page.route("**/api/state", (route) => route.fulfill({ json: get() })),
    page.route("**/api/golive", async (route) => { calls.push(JSON.parse(route.request().postData())); await route.fulfill({ json: { ok: 1 } }); }),
  ]);
}

test("Go Live with no game arriving waits 25 s, then says so and sends nothing", async (t) => {
  const calls = [];
  const st = sendingState({ line1: "THIS PC \u2192 Sending privately, DESK isn't getting it yet" },
    { prefs: { vmode: "screen", monitor: 0, setup_done: true, golive_skip: true } });
  const app = await openApp(t, { clock: true, before: crafted(() => st, calls) });
  const { page } = app;
  const go = page.getByRole("button", { name: "Go Live", exact: true });
  await go.waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await go.click();
  await step(page, 24000);
  assert.equal(await page.getByText(/^Your game isn't reaching/).count(), 0);
  await step(page, 1500);
  await page.getByText("Your game isn't reaching your streaming PC yet. Nothing went live. Try again in a moment.").waitFor();
  assert.deepEqual(calls, []);
  noProblems(app);
});

test("the Go Live question ignores a yes within 500 ms and sends the binding after", async (t) => {
  const calls = [];
  const st = sendingState({}, { stop_gen: 4, spawn: 3, tray_run: "00000000000000bb",
    prefs: { vmode: "screen", monitor: 0, whole_screen: true, setup_done: true } });
  const app = await openApp(t, { clock: true, before: crafted(() => st, calls) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  // A double click on Go Live only opens the question.
  await page.getByRole("button", { name: "Go Live", exact: true }).dblclick();
  const yes = page.locator('#qv-confirm [data-q="yes"]');
  await yes.waitFor();
  assert.equal(await page.locator("#qv-confirm").getByText("Viewers will see your main screen and hear your game. Starts your stream in OBS on DESK.").count(), 1);
  await shot(page, "main-golive-question");
  await yes.click();
  await step(page, 1000);
  assert.deepEqual(calls, [], "a yes within 500 ms does nothing");
  assert.equal(await yes.count(), 1, "the question stays open");
  await yes.click();
  await step(page, 2000);
  await waitFor(() => calls.length === 1, 5000, "the Go Live request");
  assert.deepEqual(calls[0], { confirm: "go-live", stop_gen: 4, tray_run: "00000000000000bb", spawn: 3 });
  noProblems(app);
});

test("a Stop whose proof meets another tray run asks to press Stop again", async (t) => {
  let st = sendingState({});
  const app = await openApp(t, { before: (page) => Promise.all([
    page.route("**/api/state", (route) => route.fulfill({ json: st })),
    page.route("**/api/stop", async (route) => {
      const b = JSON.parse(route.request().postData());
      // The tray took the Stop, then restarted before the page could prove it.
      st = stateDoc({ tray_run: "00000000000000cc", stale: 1 });
      await route.fulfill({ json: { ok: 1, stop_op: b.op, stop_gen: 1, tray_run: b.tray_run, target: 1 } });
    }),
  ]) });
  const { page } = app;
  await page.getByRole("button", { name: "Stop test" }).click();
  await page.getByText("Quorvane restarted since you pressed Stop. Press Stop feed again.").waitFor({ timeout: 15000 });
  noProblems(app);
});

test("a Stop whose reply is lost is proven through the tray's acknowledgements", async (t) => {
  const app = await openApp(t, { paired: "DESK", before: (page) => page.route("**/api/stop", async (route) => {
    await route.fetch();   // the real tray takes the Stop ...
    await route.abort();   // ... but its answer never reaches the page
  }) });
  const { page } = app;
  await page.locator(".stream-panel").getByRole("button", { name: "Start sending" }).click();
  const stop = page.getByRole("button", { name: /^Stop (feed to Streaming PC|test)$/ });
  await stop.waitFor({ timeout: 20000 });
  await stop.click();
  await page.locator(".stream-panel").getByRole("button", { name: "Start sending" }).waitFor({ timeout: 20000 });
  assert.equal(await page.getByText(/did not stop|can't confirm/).count(), 0);
  noProblems(app);
});

test("durable-stop problems show beside the controls, with Start to repair", async (t) => {
  const st = stateDoc({ stale: 0, stop_durable: "pending", stop_gen_saved: 0, resume_rearm: "failed", status: { state2: "notlive" } });
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: st })) });
  const { page } = app;
  await page.getByText("This PC's sending was told to stop, but Quorvane couldn't save the Stop for your other Windows sessions: sender-stop-gen.txt can't be written. Press Stop feed again, or Start to repair it.").waitFor();
  await page.getByText("Sending works, but Quorvane couldn't turn on \u201cstart again after a restart\u201d yet. It keeps trying. Close anything that has resume-stop.txt or resume-mode.txt open.").waitFor();
  assert.equal(await page.locator(".stream-panel").getByRole("button", { name: "Start sending" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: /^Stop (feed to Streaming PC|test)$/ }).count(), 1);
  noProblems(app);
});

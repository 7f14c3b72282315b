// Start and Stop through the real tray (its fake sender in the sender role):
// a Stop is reported done only when a fresh state proves the sender gone,
// and a Stop pressed while a Start is unanswered cancels that Start.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, shot, noProblems, waitFor } = require("./fixture");

const startBtn = (page) => page.locator(".stream-panel").getByRole("button", { name: "Start sending" });
const stopBtn = (page) => page.getByRole("button", { name: /^Stop (feed to Streaming PC|test)$/ });

async function stateOf(page) {
  return page.evaluate(async () => (await fetch("/api/state", { headers: { "X-QV-Token": window.QV_TOKEN } })).json());
}

test("Start sends, Stop is proven by the state", async (t) => {
  const app = await openApp(t, { paired: "DESK" });
  const { page } = app;
  await startBtn(page).waitFor();
  await shot(page, "main-idle");
  const startReq = page.waitForRequest((r) => r.url().endsWith("/api/start"));
  await startBtn(page).click();
  const body = JSON.parse((await startReq).postData());
  assert.equal(body.display, 1);
  assert.equal(body.monitor, 0);
  assert.equal(body.stop_gen, 0);
  assert.equal(body.tray_run, (await stateOf(page)).tray_run);
  await stopBtn(page).waitFor({ timeout: 20000 });
  assert.equal((await stateOf(page)).sender_state, "alive");
  await shot(page, "main-sending");

  const stopReq = page.waitForRequest((r) => r.url().endsWith("/api/stop"));
  await stopBtn(page).click();
  const stop = JSON.parse((await stopReq).postData());
  assert.match(stop.op, /^p[a-z0-9]{7,39}$/);
  assert.equal(stop.tray_run, (await stateOf(page)).tray_run);
  await startBtn(page).waitFor({ timeout: 20000 });
  const after = await stateOf(page);
  assert.equal(after.sender_state, "gone");
  assert.equal(after.running, 0);
  assert.ok(after.stop_acks.some((a) => a.op === stop.op && a.state === "done"), JSON.stringify(after.stop_acks));
  await assert.rejects(page.getByText(/did not stop|can't confirm/).waitFor({ timeout: 500 }));
  noProblems(app);
});

test("Stop while Start is unanswered: the Start is canceled and its sender stopped", async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  const app = await openApp(t, { paired: "DESK", before: (page) => page.route("**/api/start", async (route) => {
    await held;
    await route.continue();
  }) });
  const { page } = app;
  await startBtn(page).click();
  await page.getByText("Starting…").waitFor();
  await stopBtn(page).click();
  await page.getByRole("button", { name: "Stopping…" }).waitFor();
  release();
  await page.getByText("Start canceled: sending was stopped. Press it again to start.").waitFor({ timeout: 20000 });
  await waitFor(async () => (await stateOf(page)).sender_state === "gone", 20000, "the sender the Start made to be stopped");
  const st = await stateOf(page);
  assert.ok(st.spawn >= 1, "the held Start reached the tray");
  assert.ok(st.stop_gen >= 1);
  noProblems(app);
});

test("a new microphone while sending restarts the feed: own Stop proven, saved, started again", async (t) => {
  const app = await openApp(t, { paired: "DESK", patch: (doc) => ({ status: { ...(doc.status || {}), state2: "notlive" } }) });
  const { page } = app;
  const calls = [];
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (["/api/stop", "/api/prefs", "/api/start"].includes(p)) calls.push([p, JSON.parse(r.postData() || "{}")]);
  });
  await startBtn(page).click();
  await stopBtn(page).waitFor({ timeout: 20000 });
  const before = await stateOf(page);
  calls.length = 0;
  await page.locator('[data-act="mic-sheet"]').first().click();
  const sheet = page.getByRole("dialog", { name: "Which mic should viewers hear?" });
  await sheet.getByText("Saving restarts your feed for a moment.").waitFor();
  const mic = sheet.locator('[data-act="mic-pick"]:not([data-i="-1"])').first();
  const name = await mic.textContent();
  await mic.click();
  await sheet.getByRole("button", { name: "Save" }).click();
  await sheet.waitFor({ state: "detached", timeout: 30000 });
  assert.deepEqual(calls.map((c) => c[0]), ["/api/stop", "/api/prefs", "/api/start"]);
  assert.equal(calls[0][1].expect, before.spawn, "the Stop names the sender the page showed");
  assert.equal(calls[1][1].mic_name, name.trim());
  await waitFor(async () => { const s = await stateOf(page); return s.sender_state === "alive" && s.spawn > before.spawn; }, 20000, "sending again");
  noProblems(app);
});

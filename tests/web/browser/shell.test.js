// The page's frame in a real browser against the real tray: the page key
// becomes a hidden cookie, the token reaches the scripts, the state poll
// keeps one request in flight, and nothing leaves for another host.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, shot, noProblems, waitFor } = require("./fixture");

test("the 302 leaves a token for the scripts and a cookie they cannot read", async (t) => {
  const app = await openApp(t);
  const { page } = app;
  const first = app.response.request().redirectedFrom();
  assert.ok(first, "the page key is traded through a redirect");
  assert.equal((await first.response()).status(), 302);
  assert.equal(new URL(page.url()).search, "");
  assert.match(await page.evaluate(() => window.QV_TOKEN), /^[0-9a-f]{32}$/);
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /qv_play/);
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  // Beside the drawing of the OBS menu (and in its place on a narrow window): where to find the code.
  const where = page.getByRole("button", { name: "Where is that? Show me" });
  await where.click();
  await page.getByText("In its menu bar, click Docks, then Quorvane.").waitFor();
  assert.equal(await where.getAttribute("aria-expanded"), "true");
  await shot(page, "setup-connect");
  noProblems(app);
});

test("one state request at a time, 700 ms apart, 250 ms while a test runs", async (t) => {
  let testRunning = 0;
  const starts = [];
  const app = await openApp(t, { clock: true, before: (page) => page.route("**/api/state", async (route) => {
    starts.push([testRunning, await page.evaluate(() => Date.now())]);
    await route.fulfill({ json: stateDoc({ status: { test_running: testRunning, line1: "", line2: "" }, stale: 0 }) });
  }) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  // Page time moves in 50 ms steps; each answer lands before the next step.
  const run = async (ms) => {
    for (let i = 0; i < ms / 50; i++) { await page.clock.runFor(50); await page.waitForTimeout(40); }
  };
  const gaps = (mode) => {
    const out = [];
    for (let i = 1; i < starts.length; i++) if (starts[i][0] === mode && starts[i - 1][0] === mode) out.push(starts[i][1] - starts[i - 1][1]);
    return out;
  };
  await run(200);
  starts.length = 0;
  await run(3000);
  testRunning = 1;
  await run(2000);
  const slow = gaps(0), fast = gaps(1);
  assert.ok(slow.length >= 3 && fast.length >= 5, JSON.stringify(starts));
  for (const g of slow) assert.ok(g >= 700 && g <= 800, "slow gap " + g);
  for (const g of fast) assert.ok(g >= 250 && g <= 350, "fast gap " + g);
  assert.equal(app.stateCalls.most, 1);
  noProblems(app);
});

test("a state answer that started before a click is dropped", async (t) => {
  let hold = null;
  let live = false;
  const app = await openApp(t, { before: (page) => page.route("**/api/state", async (route) => {
    if (hold) { const h = hold; hold = null; await h; }
    await route.fulfill({ json: stateDoc({ stale: 0, running: live ? 1 : 0, status: { line1: "", line2: "", state2: "notlive" } }) });
  }) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
  let release;
  hold = new Promise((r) => { release = r; });
  await waitFor(() => hold === null, 5000, "a held poll");
  // The click moves the page's epoch; the held answer (sending) must not show.
  live = true;
  await page.getByRole("button", { name: "Hide" }).first().click();
  release();
  await page.waitForTimeout(300);
  live = false;
  await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
  noProblems(app);
});

test("nothing is redrawn while the mouse button is held", async (t) => {
  let st = stateDoc({ stale: 0, status: { line1: "", line2: "", state2: "notlive" } });
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: st })) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
  // The heading can be up before the panel is laid out: wait for its box.
  const box = await waitFor(() => page.locator(".pv-panel").boundingBox(), 10000, "the panel laid out");
  await page.mouse.move(box.x + 20, box.y + 60);
  await page.mouse.down();
  st = stateDoc({ stale: 0, running: 1, sender_alive: 1, sender_state: "alive", status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "", state2: "notlive" } });
  await page.waitForTimeout(2000);
  assert.equal(await page.getByRole("heading", { name: "Ready when you are" }).count(), 1);
  await page.mouse.up();
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  noProblems(app);
});

test("after a tray restart the kept choices survive the new port and the old page says it gets no answer", async (t) => {
  const app = await openApp(t);
  const { page, tray } = app;
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  await page.evaluate(() => { QV.store.set("qv_snd_all", "1"); QV.store.set("qv_first_live_seen", "1"); });
  await tray.stop();

  // The old page reaches nothing now.
  await page.locator("#qv-host").fill("192.168.77.2");
  await page.locator(".code input").first().click();
  await page.keyboard.type("123456");
  await page.getByText("Quorvane on this PC did not answer for a moment (it may be busy starting or stopping). Trying again by itself…").waitFor();

  const { startTray } = require("./fixture");
  const again = await startTray(tray.work);
  t.after(() => again.stop());
  assert.notEqual(again.port, tray.port);
  await page.goto("http://127.0.0.1:" + again.port + "/play.html?k=" + again.key);
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  assert.deepEqual(await page.evaluate(() => [QV.store.get("qv_snd_all"), QV.store.get("qv_first_live_seen")]), ["1", null]);
  const other = app.problems.filter((p) => !p.includes(":" + again.port + "/"));
  assert.deepEqual(other.filter((p) => !p.startsWith("request elsewhere")), []);
});

test("a tray that stops answering: the screen says it is not up to date and how to open Quorvane, and recovers", async (t) => {
  let down = false;
  const st = stateDoc({ stale: 0, running: 1, sender_alive: 1, sender_state: "alive", spawn: 1,
    status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", sound_ok: 1 } });
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => down ? route.abort("connectionrefused") : route.fulfill({ json: st })) });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  down = true;
  const gone = page.getByRole("heading", { name: "Quorvane isn't answering" });
  await gone.waitFor({ timeout: 20000 });
  await page.locator("#stage").getByText(/This screen is not up to date\. If Quorvane closed, open it again: click its icon in the taskbar/).waitFor();
  assert.match(await page.locator("#qv-live-region").textContent(), /^Quorvane isn't answering\. This screen is not up to date/);
  assert.equal(await page.locator(".bar .chip").textContent(), "Not up to date");
  assert.equal(await page.getByRole("heading", { name: "Ready to go live" }).count(), 0);
  await shot(page, "main-tray-gone");
  down = false;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  assert.equal(await gone.count(), 0);
  noProblems(app);
});

test("while the tray doesn't answer, its panels say not up to date and the controls that need it are off, by mouse and keyboard, until it answers", async (t) => {
  let down = false;
  const asked = [];
  const st = stateDoc({ stale: 0, running: 1, sender_alive: 1, sender_state: "alive", spawn: 1,
    status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live", state2: "notlive", sound_ok: 1 } });
  const app = await openApp(t, { before: async (page) => {
    await page.route("**/api/state", (route) => down ? route.abort("connectionrefused") : route.fulfill({ json: st }));
    await page.route(/\/api\/(stop|golive)/, (route) => { asked.push(route.request().url()); return route.abort("connectionrefused"); });
  } });
  const { page } = app;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  const stop = page.getByRole("button", { name: "Stop test" });
  const goLive = page.getByRole("button", { name: "Go Live" });
  assert.equal(await stop.getAttribute("aria-disabled"), null);
  down = true;
  await page.getByRole("heading", { name: "Quorvane isn't answering" }).waitFor({ timeout: 20000 });
  // Every panel that shows the tray's state says so in its heading.
  for (const name of ["Preview", "Stream", "DESK", "Audio", "Sources", "Scenes"])
    await page.getByRole("heading", { name: name + " Not up to date", exact: true }).waitFor();
  // The controls that ask the tray are off, with their reason, seen and read.
  const why = "Buttons that need Quorvane are off until it answers again.";
  await page.locator("#stage .bar").getByText(why).waitFor();
  for (const b of [stop, goLive, page.getByRole("button", { name: "Change" }).last(), page.getByRole("button", { name: "Open control panel" })]) {
    assert.equal(await b.getAttribute("aria-disabled"), "true");
    const described = await b.evaluate((el) => (el.getAttribute("aria-describedby") || "").split(" ")
      .map((id) => document.getElementById(id)).filter(Boolean).map((e) => e.textContent).join(" "));
    assert.equal(described, why);
  }
  assert.equal(await page.locator("#stage [aria-disabled=true]").first().evaluate((el) => getComputedStyle(el).opacity), "0.55");
  const box = await stop.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  // Still reached by Tab, but Enter and holding Enter do nothing.
  await stop.focus();
  await page.keyboard.press("Enter");
  await goLive.focus();
  await page.keyboard.down("Enter");
  await page.waitForTimeout(1500);
  await page.keyboard.up("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Go Live");
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.deepEqual(asked, []);
  // Moving about the page itself still works.
  await page.getByRole("link", { name: "Help" }).click();
  await page.getByRole("dialog", { name: "Help" }).waitFor();
  await shot(page, "main-tray-gone-help");
  await page.getByRole("button", { name: "Close" }).click();
  await shot(page, "main-tray-gone-controls");
  // Settings too: its section says so, and what it would save or stop is off.
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Picture Not up to date", exact: true }).waitFor();
  await page.locator("#stage .qv-gone").getByText(why).waitFor();
  assert.equal(await page.locator('#stage .set-send [data-act="stop"]').getAttribute("aria-disabled"), "true");
  assert.equal(await page.locator("#qv-set-quality").isDisabled(), true);
  await shot(page, "settings-tray-gone");
  await page.getByRole("button", { name: "\u2190 Back" }).click();
  down = false;
  await page.getByRole("heading", { name: "Ready to go live" }).waitFor();
  assert.equal(await stop.getAttribute("aria-disabled"), null);
  assert.equal(await stop.getAttribute("aria-describedby"), null);
  assert.equal(await page.getByText("Not up to date").count(), 0);
  noProblems(app);
});

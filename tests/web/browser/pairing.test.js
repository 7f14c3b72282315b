// Connect: the address check, the six code boxes, the automatic connect 250 ms
// after the sixth digit and the texts of a refused pairing. The pairing
// answer is laid in with page.route in the shapes the pairing route answers.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, shot, noProblems } = require("./fixture");

// Records POST /api/pair bodies with the page time they left at.
function pairRoute(reply) {
  const calls = [];
  return {
    calls,
    before: (page) => page.route("**/api/pair", async (route) => {
      calls.push({ body: JSON.parse(route.request().postData()), at: await page.evaluate(() => Date.now()) });
      await reply(route, calls.length);
    }),
  };
}

const wrong = (route) => route.fulfill({ status: 409, json: { error: "That code doesn't match", kind: "code" } });

async function step(page, ms) {
  for (let i = 0; i < ms / 50; i++) { await page.clock.runFor(50); await page.waitForTimeout(5); }
}

test("a home address and six typed digits connect 250 ms later without a click", async (t) => {
  const pair = pairRoute(wrong);
  const app = await openApp(t, { clock: true, before: pair.before });
  const { page } = app;
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.locator("#qv-host").fill("192.168.77.2");
  await page.getByText("A home network address. Both PCs need to be on the same network.").waitFor();
  await page.locator(".code input").first().click();
  await page.keyboard.type("123456");
  assert.deepEqual(await page.locator(".code input").evaluateAll((l) => l.map((i) => i.value)), ["1", "2", "3", "4", "5", "6"]);
  await step(page, 200);
  assert.equal(pair.calls.length, 0, "not before 250 ms");
  await step(page, 100);
  await page.waitForTimeout(200);
  assert.equal(pair.calls.length, 1);
  assert.deepEqual(pair.calls[0].body, { host: "192.168.77.2", code: "123456" });
  await page.getByText("That code doesn't match. Type the newest code your Streaming PC shows.").waitFor();
  await shot(page, "setup-connect-wrong-code");

  // Editing an earlier digit, or the address, never fires a try.
  await page.locator('.code input[data-i="1"]').fill("9");
  await page.locator("#qv-host").fill("192.168.77.3");
  await step(page, 1000);
  assert.equal(pair.calls.length, 1);
  noProblems(app);
});

test("pasting spaced digits fills every box and connects", async (t) => {
  const pair = pairRoute((route) => route.fulfill({ json: { ok: 1, live_pc: "DESK" } }));
  const app = await openApp(t, { before: pair.before });
  const { page } = app;
  await page.locator("#qv-host").fill("10.77.0.2");
  await page.locator(".code input").first().evaluate((el) => {
    const dt = new DataTransfer();
    dt.setData("text", "1 2 3 4 5 6");
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await page.locator(".code input").evaluateAll((l) => l.map((i) => i.value)), ["1", "2", "3", "4", "5", "6"]);
  await page.getByRole("heading", { name: "What should viewers see?" }).waitFor();
  assert.deepEqual(pair.calls.map((c) => c.body), [{ host: "10.77.0.2", code: "123456" }]);
  noProblems(app);
});

test("addresses that cannot work turn Connect off with their hint", async (t) => {
  const app = await openApp(t);
  const { page } = app;
  const connect = page.getByRole("button", { name: "Connect", exact: true });
  const cases = [
    ["8.8.8.8", "That is an internet address. Type the one your other PC shows in its Quorvane panel.", true],
    ["169.254.1.1", "That address means the other PC has no network. Check its cable or Wi-Fi, then read its address again.", true],
    ["192.168.1.300", "That doesn't look like an address. It's four numbers with dots, like 192.168.1.23.", true],
    ["GAMING-PC", "A PC name. If it doesn't connect, type the address with the numbers instead.", false],
    ["100.64.0.9", "A remote link address. Remote access is not part of this beta.", false],
  ];
  for (const [addr, hint, off] of cases) {
    await page.locator("#qv-host").fill(addr);
    assert.equal(await page.locator("#qv-host-hint").textContent(), hint, addr);
    assert.equal(await connect.isDisabled(), off, addr);
  }
  noProblems(app);
});

test("a pairing that waits on the tray's question shows the slow text at 6 s", async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  const pair = pairRoute(async (route) => { await held; await route.fulfill({ status: 409, json: { error: "canceled" } }); });
  const app = await openApp(t, { clock: true, before: pair.before });
  const { page } = app;
  t.after(() => release());
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.locator("#qv-host").fill("192.168.77.2");
  await page.locator(".code input").first().click();
  await page.keyboard.type("654321");
  await step(page, 300);
  await page.waitForTimeout(100);
  assert.equal(pair.calls.length, 1);
  // The try left 50 ms after the 250 ms wait began; 5.9 s after it, nothing yet.
  await step(page, 5850);
  assert.equal(await page.getByText(/^Still connecting…/).count(), 0);
  await step(page, 150);
  await page.getByText("Still connecting… If Quorvane opened a box asking to replace your current pairing, choose Yes there if you want to replace it. It may be behind this window or on the taskbar.").waitFor();
  release();
  await page.getByText("canceled").waitFor();
  noProblems(app);
});

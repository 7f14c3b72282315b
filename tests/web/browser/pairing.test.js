// Connect through the real tray and the Streaming-PC stand-in: the address
// check, the six code boxes, the automatic connect 250 ms after the sixth
// digit, a refused code and then the right one, a pasted spaced code, and
// the slow-connect text while the stand-in keeps the pairing waiting.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, startPeer, shot, noProblems, waitFor } = require("./fixture");

// Records POST /api/pair bodies with the page time they left at.
function watchPairs(page) {
  const calls = [];
  page.on("request", async (r) => {
    if (new URL(r.url()).pathname !== "/api/pair") return;
    const entry = { body: JSON.parse(r.postData()), at: null };
    calls.push(entry);
    entry.at = await page.evaluate(() => Date.now()).catch(() => null);
  });
  return calls;
}

async function step(page, ms) {
  for (let i = 0; i < ms / 50; i++) { await page.clock.runFor(50); await page.waitForTimeout(5); }
}

// A stand-in, and the page on the Connect step on a paused clock with its
// address typed.
async function connectStep(t, peerOpts) {
  const peer = await startPeer(t, peerOpts);
  const app = await openApp(t, { clock: true });
  const { page } = app;
  const pairs = watchPairs(page);
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.locator("#qv-host").fill(peer.addr);
  return { peer, app, page, pairs };
}

const wrongOf = (code) => code.split("").map((d) => String((Number(d) + 1) % 10)).join("");

test("six typed digits connect 250 ms later without a click; a wrong code, then the right one", async (t) => {
  const { peer, app, page, pairs } = await connectStep(t, { name: "STUDIO-PC" });
  if (peer.host === "192.168.77.2") await page.getByText("A home network address. Both PCs need to be on the same network.").waitFor();
  const first = peer.code();
  await page.locator(".code input").first().click();
  await page.keyboard.type(wrongOf(first));
  assert.deepEqual(await page.locator(".code input").evaluateAll((l) => l.map((i) => i.value)), wrongOf(first).split(""));
  await step(page, 200);
  assert.equal(pairs.length, 0, "not before 250 ms");
  await step(page, 100);
  await waitFor(() => pairs.length === 1, 5000, "the automatic connect");
  assert.deepEqual(pairs[0].body, { host: peer.addr, code: wrongOf(first) });
  await page.getByText("That code doesn't match. Type the newest code your Streaming PC shows.").waitFor({ timeout: 20000 });
  await shot(page, "setup-connect-wrong-code");

  // Editing an earlier digit, or the address, never fires a try.
  await page.locator('.code input[data-i="1"]').fill("9");
  await page.locator("#qv-host").fill(peer.host + ":" + (peer.port + 1));
  await page.locator("#qv-host").fill(peer.addr);
  await step(page, 1000);
  assert.equal(pairs.length, 1);

  // The stand-in showed a new code after the refused try: typed, it pairs.
  await waitFor(() => peer.code() !== first, 10000, "a new code");
  await page.locator(".code input").first().click();
  await page.keyboard.type(peer.code());
  await step(page, 300);
  await page.getByRole("heading", { name: "What should viewers see?" }).waitFor({ timeout: 20000 });
  assert.equal(pairs.length, 2);
  assert.equal(peer.saw("paired ").length, 1, peer.lines.join("\n"));
  const st = await page.evaluate(() => QV.api("/api/state"));
  assert.equal(st.paired, 1);
  assert.equal(st.live_pc, "STUDIO-PC");
  noProblems(app);
});

test("pasting spaced digits fills every box and connects", async (t) => {
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t);
  const { page } = app;
  const pairs = watchPairs(page);
  await page.locator("#qv-host").fill(peer.addr);
  const spaced = peer.code().split("").join(" ");
  await page.locator(".code input").first().evaluate((el, text) => {
    const dt = new DataTransfer();
    dt.setData("text", text);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, spaced);
  assert.deepEqual(await page.locator(".code input").evaluateAll((l) => l.map((i) => i.value)), peer.code().split(""));
  await page.getByRole("heading", { name: "What should viewers see?" }).waitFor({ timeout: 20000 });
  assert.deepEqual(pairs.map((c) => c.body), [{ host: peer.addr, code: peer.code() }]);
  assert.equal(peer.saw("paired ").length, 1);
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

test("a pairing the Streaming PC keeps waiting shows the slow text at 6 s", async (t) => {
  // The stand-in reads the start of the exchange and never answers it.
  const { peer, app, page, pairs } = await connectStep(t, { args: ["--pair-silent"] });
  await page.locator(".code input").first().click();
  await page.keyboard.type(peer.code());
  await step(page, 300);
  await waitFor(() => pairs.length === 1, 5000, "the automatic connect");
  // The try left 50 ms after the 250 ms wait began; 5.9 s after it, nothing yet.
  await step(page, 5850);
  assert.equal(await page.getByText(/^Still connecting…/).count(), 0);
  await step(page, 150);
  await page.getByText("Still connecting… If Quorvane opened a box asking to replace your current pairing, choose Yes there if you want to replace it. It may be behind this window or on the taskbar.").waitFor();
  await shot(page, "setup-connect-slow");
  // The stand-in goes away: the try ends with a sentence, never silently.
  await peer.stop();
  await page.getByText(/^Still connecting…/).waitFor({ state: "detached", timeout: 30000 });
  assert.ok(await page.locator("#stage .err, #stage .problem").count() >= 1);
  noProblems(app);
});

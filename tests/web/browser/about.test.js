// About and help against the real tray: the usage-data sheet with the
// Streaming-PC stand-in's usage side, Copy diagnostics through the browser's
// clipboard, and Save logs into the Downloads folder.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openSettings, openApp, startPeer, pairWith, sim, shot, noProblems, waitFor } = require("./fixture");

const PEER_ID = "0123456789abcdef0123456789abcdef";
const SENT = '{"v":1,"at_utc_ms":1700000000000,"to":"live_pc","sent":{"telemetry_epoch":7,"link_drop":1}}\n';

async function grantClipboard(app) {
  await app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
}

test("usage data: what was sent, the Streaming PC's ID, its setting", async (t) => {
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t);
  const { page } = app;
  await grantClipboard(app);
  await pairWith(app, peer);
  fs.writeFileSync(path.join(app.tray.data, "telemetry-sent.json"), SENT);
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "See or delete" }).click();
  const sheet = page.getByRole("dialog", { name: "Usage data" });
  await sheet.locator("pre").getByText('"link_drop":1').waitFor();
  await sheet.getByText("Hidden").waitFor();
  assert.equal(peer.saw("telemetry-got").length, 0, "opening the sheet asks the Streaming PC nothing");

  await sheet.getByRole("button", { name: "Show" }).click();
  await sheet.locator("code").getByText(PEER_ID).waitFor({ timeout: 15000 });
  await sheet.getByRole("button", { name: "Copy" }).click();
  await sheet.getByText("Copied.").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PEER_ID);

  await sheet.getByRole("button", { name: "Open the setting on your Streaming PC" }).click();
  await sheet.getByText("The setting is open on your Streaming PC.").waitFor({ timeout: 15000 });
  assert.ok(peer.saw("telemetry-got").some((l) => l.includes('"telemetry.settings"')), peer.lines.join("\n"));
  await shot(page, "sheet-usage");
  noProblems(app);
});

test("usage data: the one-time notice before setup shows once, and stays gone after a reload", async (t) => {
  const app = await openApp(t);
  const { page } = app;
  const notice = page.locator(".usage-line");
  await notice.getByText(/This beta collects a few numbers about how streaming went/).waitFor({ timeout: 15000 });
  assert.equal(fs.readFileSync(path.join(app.tray.data, "telemetry-play-notice"), "utf8"), "1");
  await shot(page, "setup-usage-notice");
  await notice.getByRole("button", { name: "Got it" }).click();
  await notice.waitFor({ state: "detached" });
  const asked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/telemetry/notice");
  await page.reload();
  assert.deepEqual(await (await asked).json(), { show: 0 });
  await page.getByRole("heading", { level: 1 }).first().waitFor();
  assert.equal(await notice.count(), 0);
  noProblems(app);
});

// A delete tells what happened on each PC; this PC's files go in every case.
const DELETES = [
  { name: "both PCs deleted", args: [], says: "Deleted here and on your Streaming PC." },
  { name: "the Streaming PC kept its ID", args: ["--telemetry-storage-fails"],
    says: "Deleted on this PC. Your Streaming PC removed its numbers but kept its installation ID. Try again." },
  { name: "the Streaming PC refused", args: ["--telemetry-refuse", "inactive"], says: "Deleted on this PC, but not on your Streaming PC. Try again." },
];

for (const c of DELETES) {
  test("usage data: delete when " + c.name, async (t) => {
    const peer = await startPeer(t, { name: "DESK", args: c.args });
    const app = await openApp(t);
    const { page } = app;
    await pairWith(app, peer);
    const sent = path.join(app.tray.data, "telemetry-sent.json");
    fs.writeFileSync(sent, SENT);
    await openSettings(page, "About and help");
    await page.getByRole("button", { name: "See or delete" }).click();
    const sheet = page.getByRole("dialog", { name: "Usage data" });
    await sheet.locator("pre").getByText('"link_drop":1').waitFor();
    await sheet.getByRole("button", { name: "Delete my usage data" }).click();
    await sheet.getByText(c.says, { exact: true }).waitFor({ timeout: 15000 });
    assert.ok(peer.saw("telemetry-got").some((l) => l.includes('"telemetry.forget"')), peer.lines.join("\n"));
    assert.equal(fs.existsSync(sent), false, "this PC's record is gone");
    // The sheet no longer shows a record that was deleted.
    await sheet.getByText("Nothing sent yet").waitFor();
    noProblems(app);
  });
}

test("Copy diagnostics puts the tray's diagnostics on the clipboard; a failure says why", async (t) => {
  const app = await openApp(t, { paired: "DESK", clock: true });
  const { page } = app;
  await grantClipboard(app);
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "Copy diagnostics" }).click();
  const copied = page.locator("#stage").getByText("Copied. Paste it into your support chat.");
  await copied.waitFor();
  const expected = (await page.evaluate(() => QV.api("/api/diag"))).text;
  assert.ok(expected && expected.length > 20, "the tray has diagnostics to copy");
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  // The text names this PC's version line; a second read may differ only in its live numbers.
  assert.equal(clip.split("\n")[0], expected.split("\n")[0]);
  assert.ok(clip.length > 20);
  await page.clock.runFor(8500);
  await copied.waitFor({ state: "detached" });

  await page.route("**/api/diag", (r) => r.fulfill({ status: 500, json: { error: "The diagnostics could not be read" } }));
  await page.getByRole("button", { name: "Copy diagnostics" }).click();
  await page.locator("#stage").getByText("Could not copy: The diagnostics could not be read").waitFor();
  noProblems(app);
});

test("Save logs writes the support archive to Downloads and shows it; a failure says why", async (t) => {
  const app = await openApp(t, { paired: "DESK", clock: true });
  const { page } = app;
  const downloads = path.join(app.work, "Downloads");
  fs.mkdirSync(downloads, { recursive: true });
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "Save logs" }).click();
  const saved = page.locator("#stage").getByText(/^Saved to Downloads: Quorvane-support-\d{8}-\d{6}\.zip$/);
  await saved.waitFor({ timeout: 15000 });
  const name = (await saved.textContent()).replace("Saved to Downloads: ", "");
  const zip = fs.readFileSync(path.join(downloads, name));
  assert.equal(zip.subarray(0, 4).toString("latin1"), "PK\u0003\u0004");
  for (const entry of ["README.txt", "diagnostics.txt", "state.json"]) assert.ok(zip.includes(entry), entry);
  const reveals = sim(app.tray.sim, "journal").split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((j) => j.kind === "reveal");
  assert.equal(reveals.length, 1);
  assert.equal(reveals[0].path, path.join(downloads, name));
  await shot(page, "settings-about-logs");
  await page.clock.runFor(12500);
  await saved.waitFor({ state: "detached" });

  // A Downloads that is a file, not a folder: nothing is saved.
  fs.rmSync(downloads, { recursive: true });
  fs.writeFileSync(downloads, "");
  await page.getByRole("button", { name: "Save logs" }).click();
  await page.locator("#stage").getByText("Could not save the logs: Could not save the file in Downloads").waitFor({ timeout: 15000 });
  await waitFor(() => fs.statSync(downloads).isFile(), 1000, "Downloads left as it was");
  noProblems(app);
});

// Reports against the real tray: the "Save a full report" dialog (prepare,
// look inside, save to the Desktop) and a report sent with feedback to the
// hosted stand-in over verified TLS, with what the person sees when a step
// fails.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openSettings, openApp, startPeer, startHosted, seedFrom, pairWith, shot, noProblems, waitFor } = require("./fixture");

const REPORT = "/functions/v1/quorvane-beta/report";
const FEEDBACK = "/functions/v1/quorvane-beta/feedback";

test("the report dialog lists the files, shows a text one, and saves to the Desktop", async (t) => {
  const app = await openApp(t, { paired: "DESK" });
  const { page } = app;
  const desktop = path.join(app.work, "Desktop");
  fs.mkdirSync(desktop, { recursive: true });
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "Save a report" }).click();
  const dialog = page.getByRole("dialog", { name: "Save a full report" });
  const files = dialog.locator(".files li");
  await files.first().waitFor({ timeout: 30000 });
  const rows = await files.locator("span").allTextContents();
  for (const r of rows) assert.match(r, /^\S.* \u00b7 \d+ bytes$/);
  const summary = files.filter({ hasText: /^summary\.txt \u00b7/ });
  assert.equal(await summary.count(), 1, rows.join("\n"));
  await summary.getByRole("button", { name: "View" }).click();
  const shown = dialog.locator("pre.view");
  await shown.waitFor();
  assert.ok((await shown.textContent()).length > 20);
  await shot(page, "report-dialog");

  await dialog.getByRole("button", { name: "Save to Desktop" }).click();
  const saved = dialog.getByText(/^Saved to /);
  await saved.waitFor({ timeout: 15000 });
  const file = (await saved.textContent()).replace("Saved to ", "");
  assert.equal(path.dirname(file), desktop);
  assert.equal(fs.readFileSync(file).subarray(0, 4).toString("latin1"), "PK\u0003\u0004");
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });
  noProblems(app);
});

test("the report dialog: a Desktop that can't take the file, and a late reply after Close", async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  const app = await openApp(t, { paired: "DESK" });
  const { page } = app;
  // No Desktop folder at all: the save fails and says so.
  fs.writeFileSync(path.join(app.work, "Desktop"), "");
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "Save a report" }).click();
  const dialog = page.getByRole("dialog", { name: "Save a full report" });
  await dialog.locator(".files li").first().waitFor({ timeout: 30000 });
  await dialog.getByRole("button", { name: "Save to Desktop" }).click();
  await dialog.getByText("Could not save the report to your Desktop.").waitFor({ timeout: 15000 });
  // The list stays, so the person can still look inside.
  assert.ok(await dialog.locator(".files li").count() > 0);
  await dialog.getByRole("button", { name: "Close" }).click();

  // Closed while the report is prepared: its reply opens nothing again.
  await page.route("**/api/diag/bundle", async (route) => { await held; await route.continue(); });
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/diag/bundle");
  await page.getByRole("button", { name: "Save a report" }).click();
  await dialog.getByText("Preparing your report\u2026").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });
  const previews = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/diag/bundle/preview") previews.push(r.url()); });
  release();
  await answered;
  await page.unroute("**/api/diag/bundle");
  // Opened again: the late reply of the closed dialog asked for no preview
  // of its own before this one's (which needs a whole new report first).
  await page.getByRole("button", { name: "Save a report" }).click();
  await dialog.locator(".files li").first().waitFor({ timeout: 30000 });
  assert.equal(previews.length, 1, previews.join("\n"));
  noProblems(app);
});

async function feedbackWithReport(t, script) {
  const hosted = await startHosted(t, script);
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t, { seed: seedFrom(hosted.seed) });
  await pairWith(app, peer);
  const { page } = app;
  await openSettings(page, "About and help");
  await page.getByRole("button", { name: "Send feedback" }).click();
  const sheet = page.getByRole("dialog", { name: "Send feedback" });
  await sheet.getByRole("button", { name: "Something broke" }).click();
  await sheet.getByLabel(/What happened/).fill("The sound dropped twice.");
  await sheet.getByLabel("Attach my report").check();
  await sheet.getByLabel(/Your e-mail/).fill("me@example.org");
  await sheet.getByRole("button", { name: "Send" }).click();
  // The requests the service saw: the report's POST, the archive's PUT, the feedback's POST.
  const seen = () => {
    const r = hosted.requests();
    return { report: r.filter((x) => x.method === "POST" && x.path === REPORT).length,
      put: r.filter((x) => x.method === "PUT" && x.path.startsWith("/storage/v1/object/upload/sign/")).length,
      feedback: r.filter((x) => x.method === "POST" && x.path === FEEDBACK).length };
  };
  return { hosted, app, page, sheet, seen };
}

test("feedback with the report: uploaded, and the person gets its number", async (t) => {
  const { app, page, sheet, seen } = await feedbackWithReport(t, {});
  await sheet.getByRole("heading", { name: "Thank you" }).waitFor({ timeout: 30000 });
  assert.match(await sheet.locator(".thanks b").textContent(), /^[A-Za-z0-9-]{4,16}$/);
  assert.deepEqual(seen(), { report: 1, put: 1, feedback: 1 });
  await shot(page, "feedback-report-sent");
  noProblems(app);
});

test("feedback with the report: a refused report sends nothing else and says why", async (t) => {
  const { app, sheet, seen } = await feedbackWithReport(t, { ["POST " + REPORT]: { status: 429, body: "{}" } });
  await sheet.getByText("Too many reports from this PC today. Save the report instead and send it on Discord.").waitFor({ timeout: 30000 });
  assert.deepEqual(seen(), { report: 1, put: 0, feedback: 0 });
  // What was typed is still there to send later.
  assert.equal(await sheet.getByLabel(/What happened/).inputValue(), "The sound dropped twice.");
  noProblems(app);
});

test("feedback with the report: words refused after the report went; Send again names that report", async (t) => {
  const { hosted, app, page, sheet, seen } = await feedbackWithReport(t, { ["POST " + FEEDBACK]: { status: 500, body: "{}" } });
  const failed = sheet.getByText(/^Your report was sent as \S+, but your words and email weren't\. Quorvane couldn't take your feedback right now\. Try again later\.$/);
  await failed.waitFor({ timeout: 30000 });
  const id = (await failed.textContent()).match(/sent as (\S+), but/)[1];
  assert.deepEqual(seen(), { report: 1, put: 1, feedback: 1 });
  hosted.script({});
  await sheet.getByRole("button", { name: "Send" }).click();
  await sheet.getByRole("heading", { name: "Thank you" }).waitFor({ timeout: 30000 });
  assert.equal(await sheet.locator(".thanks b").textContent(), id);
  assert.deepEqual(seen(), { report: 1, put: 1, feedback: 2 }, "the report was not uploaded twice");
  await shot(page, "feedback-report-retried");
  noProblems(app);
});

test("feedback while sending: one press stops the feed and then sends", async (t) => {
  const hosted = await startHosted(t, {});
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t, { seed: seedFrom(hosted.seed) });
  await pairWith(app, peer);
  const { page } = app;
  await openSettings(page, "About and help");
  await page.locator(".set-send").getByRole("button", { name: "Start sending" }).click();
  await page.locator(".set-send").getByRole("button", { name: /^Stop/ }).waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Send feedback" }).click();
  const sheet = page.getByRole("dialog", { name: "Send feedback" });
  await sheet.getByRole("button", { name: "It worked" }).click();
  await sheet.getByLabel(/What happened/).fill("Fine.");
  await sheet.getByText("Stop the feed first, then send your feedback.").waitFor();
  assert.equal(await sheet.getByRole("button", { name: "Send", exact: true }).count(), 0);
  // Pressed twice in a row, as an impatient person does: one Stop, one send.
  await sheet.getByRole("button", { name: /^Stop (feed|test) and send$/ }).dblclick();
  await sheet.getByRole("heading", { name: "Thank you" }).waitFor({ timeout: 30000 });
  assert.equal((await page.evaluate(() => QV.api("/api/state"))).sender_state, "gone");
  assert.equal(hosted.requests().filter((r) => r.path === FEEDBACK).length, 1);
  noProblems(app);
});

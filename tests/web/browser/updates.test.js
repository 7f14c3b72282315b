// The Settings Updates row through the tray's real update check: the signed
// feed comes from the hosted stand-in over verified TLS, and the row tells
// what the check found.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openSettings, openApp, startHosted, seedFrom, signedFeed, shot, noProblems, waitFor } = require("./fixture");

const FEED = "GET /quorvane/latest-zv-beta.json";

const CASES = [
  { name: "a newer signed version", route: () => ({ body: signedFeed({ version: "1.2.0", seq: 7, notes: "Faster start" }) }),
    row: "Quorvane 1.2.0 is ready to install", button: "Update", notes: "Faster start" },
  { name: "a signature that does not verify", route: () => ({ body: signedFeed({ version: "1.2.0", seq: 7, badSignature: true }) }),
    row: "Couldn't verify the update", button: "Try again" },
  { name: "a feed the site does not have", route: () => ({ status: 404, body: "" }),
    row: "Couldn't check for updates: the site answered 404", button: "Try again" },
];

for (const c of CASES) {
  test("updates: check, then " + c.name, async (t) => {
    const hosted = await startHosted(t, {});
    hosted.script({ [FEED]: c.route() });
    const app = await openApp(t, { paired: "DESK", seed: seedFrom(hosted.seed) });
    const { page } = app;
    await openSettings(page, "About and help");
    const row = page.locator(".set-row", { hasText: "Updates" });
    await row.getByText("Not checked yet").waitFor();
    // By keyboard: the answer takes the button's place, focus stays in the row and the answer is read.
    await row.getByRole("button", { name: "Check for updates" }).focus();
    await page.keyboard.press("Enter");
    await row.getByText(c.row, { exact: true }).waitFor({ timeout: 30000 });
    await row.getByRole("button", { name: c.button }).waitFor();
    await waitFor(() => row.evaluate((el) => el.contains(document.activeElement)), 5000, "focus in the Updates row");
    await waitFor(async () => (await page.locator("#qv-live-region").textContent()).includes(c.row), 5000, "the answer read out");
    if (c.notes) await page.locator(".set-sub", { hasText: c.notes }).waitFor();
    else assert.equal(await page.getByText("Faster start").count(), 0, "notes of a feed that was refused stay hidden");
    assert.equal(hosted.requests().filter((r) => r.path === "/quorvane/latest-zv-beta.json").length, 1, JSON.stringify(hosted.requests()));
    await shot(page, "settings-updates-" + c.name.replace(/\W+/g, "-"));
    noProblems(app);
  });
}

test("updates: Try again at once is refused with a note that clears after 8 s", async (t) => {
  const hosted = await startHosted(t, {});
  hosted.script({ [FEED]: { status: 404, body: "" } });
  const app = await openApp(t, { paired: "DESK", seed: seedFrom(hosted.seed), clock: true });
  const { page } = app;
  await openSettings(page, "About and help");
  const row = page.locator(".set-row", { hasText: "Updates" });
  await row.getByRole("button", { name: "Check for updates" }).click();
  await row.getByRole("button", { name: "Try again" }).waitFor({ timeout: 30000 });
  await row.getByRole("button", { name: "Try again" }).click();
  const note = page.locator("#stage").getByText("Checked a moment ago.");
  await note.waitFor();
  assert.equal(hosted.requests().length, 1, "the refused check asked nobody");
  await page.clock.runFor(8500);
  await note.waitFor({ state: "detached" });
  noProblems(app);
});

test("updates: Update while sending is refused until the feed stops", async (t) => {
  const hosted = await startHosted(t, {});
  hosted.script({ [FEED]: { body: signedFeed({ version: "1.2.0", seq: 7 }) } });
  const app = await openApp(t, { paired: "DESK", seed: seedFrom(hosted.seed) });
  const { page } = app;
  await openSettings(page, "About and help");
  const row = page.locator(".set-row", { hasText: "Updates" });
  await row.getByRole("button", { name: "Check for updates" }).click();
  await row.getByRole("button", { name: "Update" }).waitFor({ timeout: 30000 });
  await page.locator(".set-send").getByRole("button", { name: "Start sending" }).click();
  await page.locator(".set-send").getByRole("button", { name: /^Stop/ }).waitFor({ timeout: 20000 });
  await row.getByRole("button", { name: "Update" }).click();
  await page.locator("#stage").getByText("Stop the feed first, then update.").waitFor();
  await row.getByText("Updates wait while you're live or playing").waitFor({ timeout: 10000 });
  assert.equal(hosted.requests().filter((r) => r.path.startsWith("/quorvane/download/")).length, 0, "nothing was downloaded");
  await shot(page, "settings-updates-deferred");
  noProblems(app);
});

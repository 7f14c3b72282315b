// The tray's own app window: the page it opens holds the one-window poll;
// a second start of the program brings that page forward instead of opening
// another window, and a page that says it did not come forward is retired
// and replaced by exactly one new window.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openAppWindow, waitFor, sleep, shot } = require("./fixture");

// The page's window polls, each as its query.
function windowPolls(page) {
  const polls = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/window") polls.push(Object.fromEntries(u.searchParams));
  });
  return polls;
}

test("the app window: one launch, a second start raises the page, a page behind is replaced once", async (t) => {
  const app = await openAppWindow(t);
  const { page } = app;
  const first = app.launches();
  assert.equal(first.length, 1);
  assert.match(first[0].args[0], /^--app=http:\/\/127\.0\.0\.1:\d+\/play\.html\?k=<redacted>$/);
  assert.equal(first[0].args.join(" ").includes(app.tray.key), false, "the page key stays out of the journal");
  await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor({ timeout: 20000 });
  assert.equal(new URL(page.url()).search, "", "the key left the address bar");
  await shot(page, "app-window");

  // The page holds its poll with a page id the tray gave it.
  const polls = windowPolls(page);
  await waitFor(() => page.evaluate(() => document.readyState === "complete"), 10000, "the page");
  const reported = polls.length;
  assert.equal(await app.again(), 0, "a second start hands over and ends");
  const report = await waitFor(() => polls.slice(reported).find((q) => q.rep === "1"), 20000, "the page's report");
  assert.match(report.page, /^\d+$/);
  assert.equal(report.vis, "1");
  assert.equal(report.foc, "1");
  assert.equal(report.on, "1");
  await page.waitForTimeout(2500);
  assert.equal(app.launches().length, 1, "forward and focused: nothing more opens");

  // The next time, the page says it could not take focus (rewritten on its
  // way out): the tray retires it and opens exactly one new window.
  await page.route("**/api/window?*", (route) => {
    const u = new URL(route.request().url());
    if (u.searchParams.get("rep") === "1") u.searchParams.set("foc", "0");
    return route.continue({ url: u.toString() });
  });
  assert.equal(await app.again(), 0);
  await waitFor(() => app.launches().length === 2, 20000, "the new window");
  await waitFor(async () => {
    try { return page.isClosed() || (await page.evaluate(() => document.body.innerText)).includes("This Quorvane window was replaced by a new one. You can close it."); }
    catch { return true; }
  }, 10000, "the old page retired");
  await sleep(2000);
  assert.equal(app.launches().length, 2);
  assert.deepEqual(app.problems, []);
});

// The main screen's headline while the game arrives, read from the Go Live
// check (crafted state documents stand in for the Streaming PC's answers),
// and the check itself under the headline: never while live.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, stateDoc, shot, noProblems, waitFor } = require("./fixture");

const sendingState = (status, over) => stateDoc({ running: 1, stale: 0, sender_alive: 1, sender_state: "alive", spawn: 1,
  stop_gen: 0, tray_run: "00000000000000aa", status: { line1: "THIS PC \u2192 Private feed to DESK", line2: "STREAMING PC \u2192 Not live",
    state2: "notlive", sound_ok: 1, rx_db: -20, ...status }, ...over });

test("the headline follows the Go Live check, which shows under it until live", async (t) => {
  let st = sendingState({});
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: st })) });
  const { page } = app;
  const bar = page.locator(".main .bar").first();
  await page.getByRole("heading", { name: "Everything is ready" }).waitFor();
  await bar.locator(".golive-check").getByText("4 of 4 ready").waitFor();
  assert.equal(await bar.locator(".golive-check").getAttribute("open"), null, "folded while nothing needs a look");
  await shot(page, "main-everything-ready");

  const cases = [
    [{ status: { hold: 1 } }, "Click into your game", "Viewers see your paused screen until a game is the front window."],
    [{ status: { rx_db: -80 } }, "No game sound yet", "Your picture arrives. Play something with sound to check it."],
    [{ over: { roles_missing: ["Music"] } }, "A sound device is missing", "Quorvane can't find the sound device for Music. Check Sound devices in Settings."],
    // (in the page's plain words)
    [{ status: { tone: "silent" } }, "Ready, but check Sound", "Your other PC didn't hear the test sound."],
  ];
  for (const [c, head, sub] of cases) {
    st = sendingState(c.status || {}, c.over);
    await page.getByRole("heading", { name: head }).waitFor();
    await bar.getByText(sub, { exact: true }).waitFor();
  }
  // A bad verdict opens the check, with the reminder that Go Live still works.
  await bar.locator(".golive-check[open]").getByText("This is only a check. Go Live and End Stream still work.").waitFor();
  await shot(page, "main-check-sound");

  st = sendingState({ state2: "live", line2: "STREAMING PC \u2192 LIVE on Twitch" });
  await page.getByRole("heading", { name: "You're live" }).waitFor();
  assert.equal(await page.locator(".main .golive-check").count(), 0, "never shown while live");
  noProblems(app);
});

test("music heard in the game sound takes the headline", async (t) => {
  // The music swings between two levels and the game sound follows it.
  let n = 0;
  const state = () => {
    const music = n++ % 2 ? -20 : -40;
    return sendingState({ rx_db: music + 1, rx_music_db: music, music_ack_gen: 1 },
      { exclude: { exe: "Spotify.exe", label: "Spotify", mode: "track", state: "armed", track_ok: 1 } });
  };
  const app = await openApp(t, { before: (page) => page.route("**/api/state", (route) => route.fulfill({ json: state() })) });
  const { page } = app;
  await page.getByRole("heading", { name: "Viewers can hear your music" }).waitFor({ timeout: 20000 });
  await page.getByText("Your music is also in your game sound. Set Spotify's output to your headset in Windows sound settings.", { exact: true }).waitFor();
  noProblems(app);
});

test("the live region: quiet while only the clock runs; a Stop pressed in Settings is read out", async (t) => {
  let secs = 1;
  const clock = () => "0:" + String(secs).padStart(2, "0");
  let st = () => sendingState({ state2: "live", line2: "STREAMING PC \u2192 LIVE on Twitch  " + clock() });
  let op = "";
  const app = await openApp(t, { before: (page) => Promise.all([
    page.route("**/api/state", (route) => route.fulfill({ json: st() })),
    page.route("**/api/stop", (route) => {
      op = JSON.parse(route.request().postData()).op;
      st = () => stateDoc({ stale: 0, tray_run: "00000000000000aa", stop_gen: 1, stop_acks: [{ op, gen: 1, target: 1, state: "done" }] });
      return route.fulfill({ json: { ok: 1, stop_op: op, stop_gen: 1, target: 1, tray_run: "00000000000000aa" } });
    }),
  ]) });
  const { page } = app;
  await page.getByRole("heading", { name: "You're live" }).waitFor();
  await page.evaluate(() => {
    window.__said = [];
    new MutationObserver(() => window.__said.push(document.getElementById("qv-live-region").textContent))
      .observe(document.getElementById("qv-live-region"), { childList: true, characterData: true, subtree: true });
  });
  for (; secs < 6; secs++) await page.locator(".main .bar").getByText("LIVE on Twitch  " + clock()).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__said), [], "the running clock is not read");
  assert.doesNotMatch(await page.locator("#qv-live-region").textContent(), /\d:\d\d/);

  // Not live any more, then Stop from Settings: its outcome is read, as the headline is.
  st = () => sendingState({});
  await page.getByRole("heading", { name: "Everything is ready" }).waitFor();
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  await page.evaluate(() => { window.__said = []; });
  await page.locator(".set-send").getByRole("button", { name: /^Stop/ }).click();
  await waitFor(async () => (await page.evaluate(() => window.__said)).includes("Nothing is leaving this PC."), 10000, "the stop read out");
  noProblems(app);
});

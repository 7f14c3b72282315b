// The sound check from Settings against the real tray, its fake sender and
// the Streaming-PC stand-in's sound-check side. The test plays the stand-in's
// media receiver through the folder the two share: it marks the feed as
// arriving while the fake sender sends, and answers a capture request with a
// clip of its own, which must reach the simulated speakers byte for byte.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openSettings, openApp, startPeer, pairWith, seedFrom, sim, shot, noProblems, waitFor } = require("./fixture");

const CLIP_BYTES = 960000;

// The machine's tick count (boot time in ms), as the stand-in reads it.
const tickMs = () => Math.floor(Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000);

// The media receiver's part: the feed counts as arriving while the fake
// sender's status (in state.data, once the tray runs) says it sends; a
// capture request gets the clip.
function mediaSide(t, clip) {
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "qv-sc-"));
  const state = { dir, data: "", captures: [] };
  const timer = setInterval(() => {
    let status = "";
    try { status = state.data ? fs.readFileSync(path.join(state.data, "sender-status.json"), "utf8") : ""; } catch { /* not yet */ }
    if (/"sending":1/.test(status)) fs.writeFileSync(path.join(dir, "media-tick"), String(tickMs()));
    for (const f of fs.readdirSync(dir)) {
      const m = /^capture-([0-9a-f]{16})\.req$/.exec(f);
      if (!m || fs.existsSync(path.join(dir, "capture-" + m[1] + ".pcm"))) continue;
      fs.writeFileSync(path.join(dir, "capture.tmp"), clip);
      fs.renameSync(path.join(dir, "capture.tmp"), path.join(dir, "capture-" + m[1] + ".pcm"));
      state.captures.push(m[1]);
    }
  }, 100);
  t.after(() => { clearInterval(timer); fs.rmSync(dir, { recursive: true, force: true }); });
  return state;
}

test("sound check: capture, stop the feed, play once on this PC, and sending starts again", async (t) => {
  const clip = Buffer.alloc(CLIP_BYTES);
  for (let i = 0; i < CLIP_BYTES; i += 2) clip.writeInt16LE(Math.round(8000 * Math.sin(i / 40)), i);
  const media = mediaSide(t, clip);
  const peer = await startPeer(t, { name: "DESK", edit: true, args: ["--soundcheck", media.dir] });
  // Speakers that play four times faster than real time.
  const seed = seedFrom((m) => { m.audio.render = [{ id: "spk", name: "Speakers", default: true, render_speed: 4 }]; });
  const app = await openApp(t, { seed });
  const { page } = app;
  media.data = app.tray.data;
  await pairWith(app, peer);
  const state = () => page.evaluate(() => QV.api("/api/state"));

  await openSettings(page, "Sound");
  await page.locator(".set-send").getByRole("button", { name: "Start sending" }).click();
  await page.locator(".set-send").getByRole("button", { name: /^Stop/ }).waitFor({ timeout: 20000 });
  await page.locator(".set-row", { hasText: "Sound check" }).getByRole("button", { name: "Open" }).click();
  const sc = page.locator(".ep-sc");
  const stopFeed = sc.getByRole("button", { name: "Stop feed to Streaming PC" });
  // Each answer of the Streaming PC must come within a second: on a busy
  // machine one may not, the clip fails, and the person takes a new one.
  await sc.getByRole("button", { name: "Capture" }).click();
  await waitFor(async () => {
    if (await stopFeed.isVisible()) return true;
    const retry = sc.getByRole("button", { name: "Take a new clip" });
    if (await sc.getByText(/^The sound check needs this PC sending/).isVisible() && media.captures.length < 3) await retry.click();
    return false;
  }, 60000, "a clip ready to play");
  await sc.getByText("Stop the feed to listen.").waitFor();
  await shot(page, "soundcheck-ready");

  await sc.getByRole("button", { name: "Stop feed to Streaming PC" }).click();
  await waitFor(async () => (await state()).sender_state === "gone", 20000, "the sender stopped for the sound check");
  // Once the feed is quiet at the Streaming PC, the clip may be played once
  // (a refused moment, as when a lease answer came late, is pressed again).
  const play = sc.getByRole("button", { name: "Play once" });
  const finished = sc.getByText("Sound check finished.");
  await waitFor(async () => {
    if (await finished.isVisible()) return true;
    if (await play.isVisible()) await play.click().catch(() => {});
    return false;
  }, 40000, "the clip played");
  const renders = sim(app.tray.sim, "journal").split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((j) => j.kind === "render");
  assert.equal(renders.length, 1);
  const played = fs.readFileSync(renders[0].file);
  assert.equal(played.length, 44 + CLIP_BYTES);
  assert.ok(played.subarray(44).equals(clip), "the speakers played the clip as captured");

  // Sending starts again by itself: a second sender, sending.
  await waitFor(async () => { const s = await state(); return s.spawn === 2 && s.running === 1; }, 30000, "sending again");
  await shot(page, "soundcheck-played");
  noProblems(app);
});

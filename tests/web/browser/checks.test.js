// The Music check and Stream Test blocks of Settings against the real tray,
// its fake sender (reporting a Music track and a Streaming PC that answers
// checks) and the Streaming-PC stand-in's check family.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openSettings, openApp, startPeer, pairWith, seedFrom, sim, shot, noProblems, waitFor } = require("./fixture");

// A display capture with a main track and a Music track; the Streaming PC
// answers the checks.
const SENDING_WITH_CHECKS = 'status_head="_status_ro":"1,0,0,48000,2,1,4,48000,2","rx_checks":1\n';

async function soundOptions(t, peerArgs = [], seed = undefined) {
  const peer = await startPeer(t, { name: "DESK", args: ["--checks", ...peerArgs] });
  const app = await openApp(t, { seed });
  const { page } = app;
  fs.writeFileSync(path.join(app.tray.sim, "fake-sender.txt"), SENDING_WITH_CHECKS);
  await pairWith(app, peer);
  await openSettings(page, "Sound");
  await page.getByText("Test sound and more options").click();
  return { peer, app, page };
}

const block = (page, title) => page.locator(".set-block", { has: page.getByRole("heading", { name: title }) });

async function startSending(page) {
  await page.locator(".set-send").getByRole("button", { name: "Start sending" }).click();
  await page.locator(".set-send").getByRole("button", { name: /^Stop/ }).waitFor({ timeout: 20000 });
}

// What the tray's gate makes of the sender's report while sending: the
// blocks offer a run or say why not.
const GATES = [
  { name: "a Streaming PC too old for the checks", head: '"_status_ro":"1,0,0,48000,2,1,4,48000,2","rx_checks":0',
    stream: "Update Quorvane on your Streaming PC to run Stream Test.", music: "Update your Streaming PC to run Music check (Preview)." },
  { name: "no Music track", head: '"_status_ro":"1,0,0,48000,2","rx_checks":1', stream: "Run Stream Test", music: "Check my music" },
  { name: "two Music tracks", head: '"_status_ro":"1,0,0,48000,2,1,4,48000,2,2,4,48000,2","rx_checks":1', stream: "Run Stream Test", music: "Check my music" },
];

for (const g of GATES) {
  test("check gates while sending: " + g.name, async (t) => {
    const { app, page } = await soundOptions(t);
    fs.writeFileSync(path.join(app.tray.sim, "fake-sender.txt"), "status_head=" + g.head + "\n");
    await startSending(page);
    for (const [title, want] of [["Stream Test (Preview)", g.stream], ["Music check (Preview)", g.music]]) {
      const b = block(page, title);
      if (/^(Run|Check)/.test(want)) await b.getByRole("button", { name: want }).waitFor({ timeout: 15000 });
      else await b.getByText(want, { exact: true }).waitFor({ timeout: 15000 });
    }
    noProblems(app);
  });
}

// Before sending, the card still says to connect: the Streaming PC is heard
// only while this PC sends.
test("Stream Test: waits for sending, runs on the Streaming PC, and keeps the result", async (t) => {
  const { peer, app, page } = await soundOptions(t);
  const stt = block(page, "Stream Test (Preview)");
  await stt.getByText("Connect your Streaming PC to run Stream Test.").waitFor({ timeout: 15000 });
  await startSending(page);
  await stt.getByRole("button", { name: "Run Stream Test" }).click();
  await stt.getByRole("button", { name: "Cancel" }).waitFor();
  await stt.getByText("Testing on your Streaming PC. Keep playing normally.").waitFor({ timeout: 20000 });
  await shot(page, "settings-streamtest-running");
  // About half a minute of samples; the block follows the state's polls.
  await stt.getByText("Stream Test finished.").waitFor({ timeout: 120000 });
  assert.ok(await stt.locator(".mc-line").count() >= 4);
  await stt.getByRole("button", { name: "Run Stream Test" }).waitFor();
  // The kept result: closed until opened, the verdict in words.
  await stt.getByText("Last result", { exact: true }).click();
  await stt.locator(".st-history li").getByText(/(Looked fine|Worth a look|Needs a fix|Not fully checked)( \(\d+ to check\))?$/).waitFor();
  await stt.getByText("Kept on this Gaming PC only.").waitFor();
  const asked = peer.saw("check-got ").map((l) => JSON.parse(l.slice(10)));
  assert.equal(asked[0].t, "check.prepare");
  assert.equal(asked[1].t, "check.start");
  assert.equal(asked[1].kind, "stream");
  assert.ok(asked.filter((r) => r.t === "check.sample").length >= 12);
  await shot(page, "settings-streamtest-done");
  noProblems(app);
});

test("Music check: Cancel during a step ends the run on the Streaming PC", async (t) => {
  const { peer, app, page } = await soundOptions(t);
  const mc = block(page, "Music check (Preview)");
  await mc.getByText("Connect your Streaming PC to run Music check (Preview).").waitFor({ timeout: 15000 });
  await startSending(page);
  await mc.getByRole("button", { name: "Check my music" }).click();
  await mc.getByText("Step 1 of 4: Play your music now and keep it playing.").waitFor({ timeout: 20000 });
  await shot(page, "settings-musiccheck-running");
  await mc.getByRole("button", { name: "Cancel" }).click();
  await mc.getByRole("button", { name: "Check my music" }).waitFor({ timeout: 20000 });
  assert.ok(peer.saw("check-got ").some((l) => l.includes('"check.start"') && l.includes('"music"')), peer.lines.join("\n"));
  await waitForLine(peer, '"check.cancel"');
  assert.equal(await mc.getByText(/^Step \d of/).count(), 0);
  noProblems(app);
});

test("Music check: a Streaming PC that does not answer ends the run with its sentence", async (t) => {
  const { app, page } = await soundOptions(t, ["--check-silent", "check.prepare"]);
  const mc = block(page, "Music check (Preview)");
  await startSending(page);
  await mc.getByRole("button", { name: "Check my music" }).click();
  await mc.getByText("Your Streaming PC didn't answer in time. Check that Quorvane and OBS are open there, then try again.").waitFor({ timeout: 30000 });
  await mc.getByRole("button", { name: "Check my music" }).waitFor();
  noProblems(app);
});

// The demo machine's music program, paused, with no anti-cheat running.
const MUSIC_PID = "5000300";
const musicMachine = () => seedFrom((m) => { delete m.registry["HKCU\\Software\\Quorvane"]; });

test("Music check: the person plays and pauses as asked, and the result lines and track buttons show", async (t) => {
  const { peer, app, page } = await soundOptions(t, [], musicMachine());
  sim(app.tray.sim, "audio-session", MUSIC_PID, "stop");
  await page.evaluate(async () => { await QV.api("/api/exclude-apps"); await QV.api("/api/exclude-apps", { exe: "Tunebox.exe", mode: "hide" }); });
  const mc = block(page, "Music check (Preview)");
  await startSending(page);
  await mc.getByRole("button", { name: "Check my music" }).click();
  await mc.getByRole("button", { name: "Cancel" }).waitFor({ timeout: 20000 });
  // Act on each prompt once, as the person reading the page would.
  const done = new Set();
  await waitFor(async () => {
    const text = await mc.innerText();
    const step = /Step (\d) of 4: (.*)/.exec(text);
    if (step && !done.has(step[1])) {
      done.add(step[1]);
      if (/^Play your music/.test(step[2])) sim(app.tray.sim, "audio-session", MUSIC_PID, "start");
      if (/^(Pause your music|Keep the music paused)/.test(step[2])) sim(app.tray.sim, "audio-session", MUSIC_PID, "stop");
    }
    return !/Step \d of 4/.test(text) && /Check my music/.test(text);
  }, 120000, "the Music check to end");
  const seen = "steps seen " + [...done].join(",") + "; the block says: " + (await mc.innerText());
  for (const n of ["1", "2", "3", "4"]) assert.ok(done.has(n), "step " + n + " was shown; " + seen);
  assert.ok(await mc.getByText("Music check (Preview) finished.").isVisible(), seen);
  // The stand-in's scripted readings: music on the stream, none on the VOD track.
  assert.deepEqual(await mc.locator(".mc-line b").allTextContents(), ["Your stream hears your music (track 1).", "Your VOD is music-free.",
    "Your recording's track 1 is your stream's sound, so it has music.", "No music heard on recording track 3."], seen);
  assert.equal(await mc.locator(".mc-line.mc-ok").count(), 3);
  await shot(page, "settings-musiccheck-done");

  // The recording tracks: a press toggles that track's mark on the tray.
  const track3 = mc.getByRole("button", { name: "Track 3" });
  await track3.click();
  await waitFor(async () => (await track3.getAttribute("aria-pressed")) === "true", 10000, "track 3 marked");
  assert.equal(((await page.evaluate(() => QV.api("/api/musiccheck"))).marks & 4), 4);
  await track3.click();
  await waitFor(async () => (await track3.getAttribute("aria-pressed")) === "false", 10000, "track 3 unmarked");
  assert.equal(((await page.evaluate(() => QV.api("/api/musiccheck"))).marks & 4), 0);
  assert.equal(peer.saw("check-got ").filter((l) => l.includes('"check.sample"')).length, 5);
  noProblems(app);
});

async function waitForLine(peer, part) {
  await waitFor(() => peer.saw("check-got ").some((l) => l.includes(part)), 15000, "the stand-in to get " + part);
}

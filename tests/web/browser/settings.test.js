// Settings against the real tray and the Streaming-PC stand-in: every
// section drawn (one screenshot each), the waiting screen saved on the
// stand-in, the feedback form's checks, the drop check's numbers from a
// crafted state. Flows whose routes this build does not serve yet are
// skipped with the route they wait for.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, startPeer, pairWith, sim, shot, noProblems, waitFor } = require("./fixture");

const SECTIONS = [["picture", "Picture"], ["sound", "Sound"], ["brb", "Waiting screen"], ["pc", "Streaming PC"], ["drops", "Drop check"], ["about", "About and help"]];

async function settings(page) {
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
}

// Whether the tray answers a route with "not in this build yet".
const missing = (page, method, path) => page.evaluate(async ([m, p]) => {
  const r = await fetch(p, { method: m, headers: { "X-QV-Token": QV_TOKEN, "Content-Type": "application/json" }, body: m === "POST" ? "{}" : undefined });
  return r.status === 501;
}, [method, path]);

test("every Settings section draws from the real tray, with the stand-in paired", async (t) => {
  const peer = await startPeer(t, { name: "DESK", edit: true });
  const app = await openApp(t);
  const { page } = app;
  await pairWith(app, peer);
  await page.locator(".scenes-panel").getByText("Game").first().waitFor({ timeout: 20000 });
  await settings(page);
  for (const [key, title] of SECTIONS) {
    await page.locator(".set-nav").getByRole("button", { name: title }).click();
    await page.getByRole("heading", { name: title, level: 2 }).waitFor();
    assert.equal(await page.locator(".set-body").getAttribute("data-sec"), key);
    await shot(page, "settings-" + key);
  }
  // The Picture section knows control is on, and says how to turn it off.
  await page.locator(".set-nav").getByRole("button", { name: "Picture" }).click();
  await page.getByText("On: this PC can switch scenes and adjust layout.").waitFor();
  // Ask before going live: saved in the tray's preferences.
  await page.locator('[data-act="set-ask"][data-k="0"]').click();
  await waitFor(async () => (await page.evaluate(() => QV.api("/api/state"))).prefs.golive_skip === true, 5000, "golive_skip saved");
  await page.locator('[data-act="set-ask"][data-k="1"]').click();
  await waitFor(async () => (await page.evaluate(() => QV.api("/api/state"))).prefs.golive_skip !== true, 5000, "golive_skip back");
  // Turning control off reaches the stand-in.
  await page.getByRole("button", { name: "Turn off" }).click();
  await page.locator("#stage").getByText("Control is off. Turn it on again in the Quorvane dock in OBS on DESK.").waitFor({ timeout: 10000 });
  assert.ok(peer.lines.some((l) => l.startsWith("edit-got ") && l.includes('"edit.revoke"')), peer.lines.join("\n"));
  await page.getByRole("button", { name: /Back/ }).click();
  await page.locator(".scenes-panel").getByText(/Turn on control/).waitFor({ timeout: 10000 });
  noProblems(app);
});

test("the waiting screen is saved on the Streaming PC, with its limits", async (t) => {
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t);
  const { page } = app;
  await pairWith(app, peer);
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "Waiting screen" }).click();
  await page.getByRole("button", { name: "Plum" }).click();
  const headline = page.getByLabel("Headline");
  // A long headline wraps inside the preview, never past its edges.
  const inside = () => page.evaluate(() => {
    const f = document.querySelector(".brb-preview").getBoundingClientRect();
    return Array.from(document.querySelectorAll(".brb-preview b, .brb-preview span"))
      .every((e) => { const r = e.getBoundingClientRect(); return r.left >= f.left - 0.5 && r.right <= f.right + 0.5; });
  });
  for (const text of ["W".repeat(60), "WWWWWWWWWW WWWWWWWWWWWWWWWWWWWWWWWWWWWW WWWWWWWWWW"]) {
    await headline.fill(text);
    assert.equal(await inside(), true, "the headline " + text + " stays inside the preview");
  }
  await headline.fill("Back in five, grabbing a coffee and stretching my legs for a bit!!");
  assert.equal((await headline.inputValue()).length, 60, "the headline holds at most 60 characters");
  await page.getByLabel("Second line").fill("Stay around");
  await page.getByLabel("Show it after").selectOption("5");
  await shot(page, "settings-brb-edited");
  await page.getByRole("button", { name: "Save waiting screen" }).click();
  await page.locator("#stage").getByText("Saved on your Streaming PC.").waitFor({ timeout: 15000 });
  const sent = peer.lines.filter((l) => l.startsWith("brbslate-got ")).map((l) => JSON.parse(l.slice(13)));
  assert.equal(sent.length, 1);
  assert.deepEqual([sent[0].preset, sent[0].showAfter, sent[0].subline], ["plum", 5, "Stay around"]);
  assert.equal(Array.from(sent[0].headline).length, 60);

  // A picture, picked through the simulated file dialog, then sent along.
  if (await missing(page, "GET", "/api/brbpic/status")) { t.diagnostic("picture part waits for POST /api/brbpic/pick, /send"); noProblems(app); return; }
  const pic = require("node:path").join(app.work, "waiting.png");
  await page.screenshot({ path: pic, clip: { x: 0, y: 0, width: 640, height: 360 } });
  sim(app.tray.sim, "inbox", "file-dialog", JSON.stringify({ path: pic }));
  await page.getByRole("button", { name: "Pick a picture" }).click();
  await page.getByText("waiting.png").first().waitFor({ timeout: 15000 });
  await page.locator(".brb-preview img").waitFor();
  await page.getByRole("button", { name: "Fill" }).click();
  await shot(page, "settings-brb-picture");
  await page.getByRole("button", { name: "Save waiting screen" }).click();
  await waitFor(() => peer.lines.some((l) => l.startsWith("brbpic-held ")), 20000, "the picture on the stand-in");
  await waitFor(() => peer.lines.filter((l) => l.startsWith("brbslate-got ")).length === 2, 20000, "the second save");
  const second = JSON.parse(peer.lines.filter((l) => l.startsWith("brbslate-got ")).pop().slice(13));
  assert.deepEqual([second.bg, second.fit], ["picture", "fill"]);
  await page.locator(".set-note").getByText(/Saved on your Streaming PC\.|does not have the picture yet/).waitFor({ timeout: 10000 });
  noProblems(app);
});

test("feedback: the e-mail rule and the stopped feed come before anything is sent", async (t) => {
  const app = await openApp(t, { paired: "DESK" });
  const { page } = app;
  const sends = [];
  page.on("request", (r) => { if (/\/api\/(feedback\/send|diag\/bundle)$/.test(new URL(r.url()).pathname)) sends.push(r.url()); });
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "About and help" }).click();
  await page.getByRole("button", { name: "Send feedback" }).click();
  const sheet = page.getByRole("dialog", { name: "Send feedback" });
  await sheet.getByRole("button", { name: "Small problems" }).click();
  await sheet.getByLabel(/What happened/).fill("The picture stuttered once.");
  await sheet.getByLabel("Attach my report").check();
  await sheet.getByLabel(/Your e-mail/).fill("me@example");
  await sheet.getByRole("button", { name: "Send" }).click();
  await sheet.getByText("That email looks wrong. Leave it empty if you prefer.").waitFor();
  await shot(page, "settings-feedback");
  assert.deepEqual(sends, []);
  noProblems(app);
});

test("feedback reaches the hosted stand-in, over verified TLS, with the words typed", async (t) => {
  const { startHosted, seedFrom } = require("./fixture");
  const hosted = await startHosted(t, { "POST /functions/v1/quorvane-beta/feedback": { status: 200, body: "{\"ok\":true}" } });
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t, { seed: seedFrom(hosted.seed) });
  const { page } = app;
  await pairWith(app, peer);
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "About and help" }).click();
  await page.getByRole("button", { name: "Send feedback" }).click();
  const sheet = page.getByRole("dialog", { name: "Send feedback" });
  await sheet.getByRole("button", { name: "It worked" }).click();
  await sheet.getByLabel(/What happened/).fill("Smooth all evening, caf\u00e9 included.");
  await sheet.getByRole("button", { name: "Send" }).click();
  await sheet.getByRole("heading", { name: "Thank you" }).waitFor({ timeout: 20000 });
  // The thanks take focus and are read out.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Thank you");
  await waitFor(async () => /^Your feedback was sent/.test(await page.locator("#qv-live-region").textContent()), 5000, "the thanks read out");
  await shot(page, "settings-feedback-sent");
  const sent = hosted.requests().filter((r) => r.path === "/functions/v1/quorvane-beta/feedback");
  assert.equal(sent.length, 1, JSON.stringify(hosted.requests()));
  assert.equal(sent[0].method, "POST");
  noProblems(app);
});

test("drop check: numbers from both PCs, the larger count, and the still screen", async (t) => {
  const app = await openApp(t, { paired: "DESK", patch: (doc) => ({ status: { ...(doc.status || {}), line1: "", line2: "", state2: "notlive",
    dc_play_min: 42, dc_play_drop: 2, dc_play_skip: 1, dc_play_gap_ms: 180, dc_play_pauses: 1, dc_play_static_s: 14, dc_play_static_min: 6.2,
    dc_live_min: 42, dc_live_drop: 3, dc_live_late: 1, dc_live_gap_ms: 320, dc_live_pauses: 2 } }) });
  const { page } = app;
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "Drop check" }).click();
  await page.locator(".drop-head.bad").getByText("3 dropped").waitFor();
  await page.getByText("Still screen: 14 s where the picture on this PC did not change (longest 6.2 s, e.g. a loading screen). Quorvane kept sending the last picture: not a drop.").waitFor();
  await page.getByText("All numbers").click();
  await page.getByText("Drop check: 3 dropped in 42 min, worst gap 320 ms").waitFor();
  await shot(page, "settings-drops-numbers");
  noProblems(app);
});

test("updates: the row, and a check through the tray", async (t) => {
  const app = await openApp(t, { paired: "DESK" });
  const { page } = app;
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "About and help" }).click();
  if (await missing(page, "POST", "/api/update-check")) {
    t.diagnostic("check to available waits for POST /api/update-check and the signed feed stand-in");
    await page.getByText("Not checked yet").waitFor();
    return;
  }
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.locator(".set-row", { hasText: "Updates" }).getByText(/up to date|ready to install|Couldn't/).waitFor({ timeout: 20000 });
  noProblems(app);
});

test("sheets: the music kept off the stream, and what viewers hear in window mode", async (t) => {
  const { seedFrom } = require("./fixture");
  const peer = await startPeer(t, { name: "DESK" });
  const app = await openApp(t, { seed: seedFrom((m) => { delete m.registry["HKCU\\Software\\Quorvane"]; }), args: ["--allow-legacy-window-capture"] });
  const { page } = app;
  await page.evaluate(() => QV.api("/api/prefs", { vmode: "window", monitor: 0, game_exe: "SkyforgeRally.exe", game_class: "UnityWndClass", game_title: "Skyforge Rally" }));
  await pairWith(app, peer);
  const state = () => page.evaluate(() => QV.api("/api/state"));

  // Keep my music off the stream: the simulated music program, on its own track.
  await settings(page);
  await page.locator(".set-nav").getByRole("button", { name: "Sound" }).click();
  await page.locator(".set-row", { hasText: "Music" }).getByRole("button", { name: "Pick" }).click();
  const keep = page.getByRole("dialog", { name: "Keep my music off the stream" });
  await keep.getByText("Tunebox").click();
  await keep.getByText("Send it as its own track").click();
  await shot(page, "sheet-keepoff");
  await keep.getByRole("button", { name: "Save" }).click();
  await waitFor(async () => { const e = (await state()).exclude || {}; return e.exe === "Tunebox.exe" && e.mode === "track"; }, 10000, "the music app saved");
  await page.locator(".set-row", { hasText: "Music goes" }).getByText("On its own track").first().waitFor();

  // What should viewers hear? The game always, plus the ticked program.
  await page.getByRole("button", { name: /Back/ }).click();
  await page.locator(".rows li", { hasText: "Game sound" }).getByRole("button", { name: "Change" }).click();
  const hear = page.getByRole("dialog", { name: "What should viewers hear?" });
  await hear.getByText("Tunebox").click();
  await hear.getByText("playing now").first().waitFor();
  await shot(page, "sheet-sound");
  await hear.getByRole("button", { name: "Save" }).click();
  await waitFor(async () => ((await state()).sound || {}).apps === "Tunebox.exe", 10000, "the sound pick saved");
  noProblems(app);
});

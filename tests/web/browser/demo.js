// scripts/demo's web part: a fresh tray and the Streaming-PC stand-in; the web
// application in headless Chromium pairs with the stand-in by its code, as a
// person types it, then finishes the setup and starts sending from the main
// screen. Saves a picture of each screen on the way.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { openApp, startPeer, seedFrom } = require("./fixture");

async function main() {
  const out = process.argv[2];
  fs.mkdirSync(out, { recursive: true });
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const save = async (page, name, what) => {
    const file = path.join(out, name + ".png");
    await page.screenshot({ path: file, fullPage: true });
    console.log(what + ": " + file);
  };
  try {
    const peer = await startPeer(t, { name: "STREAM-PC", edit: true });
    console.log("the Streaming-PC stand-in listens on " + peer.addr + " and shows the code " + peer.code());
    const app = await openApp(t, { seed: seedFrom() });
    const { page } = app;
    await page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
    await page.fill("#qv-host", peer.addr);
    await page.locator(".code input").first().click();
    await page.keyboard.type(peer.code().slice(0, 4));
    await save(page, "web-setup", "the Connect step, half typed");
    await page.keyboard.type(peer.code().slice(4));
    await page.getByRole("heading", { name: "What should viewers see?" }).waitFor({ timeout: 20000 });
    const st = await page.evaluate(() => QV.api("/api/state"));
    console.log("paired through the web app with " + st.live_pc);
    await save(page, "web-setup-picture", "the picture step");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("heading", { name: "Pick your microphone" }).waitFor();
    await save(page, "web-setup-mic", "the microphone step");

    // The rest of the setup needs OBS on the far side: mark it done.
    await page.evaluate(() => QV.api("/api/prefs", { setup_done: true }));
    await page.reload();
    await page.locator(".stream-panel").getByRole("button", { name: "Start sending" }).click();
    await page.getByRole("button", { name: /^Stop / }).waitFor({ timeout: 20000 });
    await save(page, "web-main", "sending, from the main screen");
    await page.getByRole("button", { name: /^Stop / }).click();
    await page.locator(".stream-panel").getByRole("button", { name: "Start sending" }).waitFor({ timeout: 40000 });
    console.log("stopped: the state proved the sender gone");

    // The scene control panel, steering the stand-in's OBS scenes.
    await page.locator(".scenes-panel").getByRole("button", { name: "Open control panel" }).click();
    const edit = page.locator("#qv-edit-page");
    await edit.locator(".ep-pic").waitFor({ timeout: 20000 });
    await edit.getByRole("button", { name: "Adjust layout" }).click();
    await edit.locator(".ep-item").first().waitFor();
    await edit.locator(".ep-item").nth(1).click();
    await save(page, "web-scenes", "the scene control panel, adjusting the layout");
    await edit.getByRole("button", { name: "Done" }).click();
    await edit.getByRole("button", { name: /Back/ }).click();

    // Settings, one picture per section.
    await page.getByRole("link", { name: "Settings" }).click();
    for (const [key, title] of [["picture", "Picture"], ["sound", "Sound"], ["brb", "Waiting screen"], ["pc", "Streaming PC"],
      ["drops", "Drop check"], ["about", "About and help"]]) {
      await page.locator(".set-nav").getByRole("button", { name: title }).click();
      await page.getByRole("heading", { name: title, level: 2 }).waitFor();
      // The Game row's mute in OBS comes with the scenes reader's first meters.
      if (key === "sound") await page.getByRole("button", { name: "Mute in OBS" }).waitFor({ timeout: 15000 });
      await save(page, "web-settings-" + key, "Settings: " + title);
    }
    if (app.problems.length) throw new Error(app.problems.join("\n"));
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });

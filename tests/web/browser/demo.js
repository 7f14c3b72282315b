// scripts/demo's web part: opens the web application of a fresh tray in
// headless Chromium, saves the setup screen, then (with the pairing laid
// over the state) starts sending and saves the main screen.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { openApp } = require("./fixture");

async function main() {
  const out = process.argv[2];
  fs.mkdirSync(out, { recursive: true });
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    const setup = await openApp(t);
    await setup.page.getByRole("heading", { name: "Connect your two PCs" }).waitFor();
    await setup.page.fill("#qv-host", "192.168.77.2");
    await setup.page.screenshot({ path: path.join(out, "web-setup.png"), fullPage: true });
    console.log("web app on " + setup.origin + ": saved " + path.join(out, "web-setup.png"));

    const main = await openApp(t, { paired: "STREAM-PC" });
    await main.page.getByRole("button", { name: "Start sending" }).click();
    await main.page.getByRole("button", { name: /^Stop / }).waitFor({ timeout: 20000 });
    await main.page.screenshot({ path: path.join(out, "web-main.png"), fullPage: true });
    console.log("sending from the main screen: saved " + path.join(out, "web-main.png"));
    const problems = setup.problems.concat(main.problems);
    if (problems.length) throw new Error(problems.join("\n"));
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });

// Browser-test fixture: the production tray (with the harness's scriptable
// fake sender) in its own data folder and simulated machine, and Debian's
// Chromium driven headless through playwright-core. A page error, a console
// error or a request to any other host or port fails the test.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");
const { AxeBuilder } = require("@axe-core/playwright");

const build = process.env.QV_BUILD || path.join(__dirname, "..", "..", "..", "build", "release");
const harness = path.join(build, "harness", "quorvane-tray-harness");
const simTool = path.join(build, "bin", "quorvane-sim");
const peerBin = path.join(build, "bin", "quorvane-peer");
const root = path.join(__dirname, "..", "..", "..");
const shots = path.join(build, "web-screens");

const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(pred, ms = 10000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

const APP_PATHS = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Runs quorvane-sim against one simulated machine; answers its output.
function sim(simDir, ...args) {
  const r = require("node:child_process").spawnSync(simTool, ["--sim", simDir, ...args], { encoding: "utf8" });
  if (r.status !== 0) throw new Error("quorvane-sim " + args.join(" ") + ": " + r.stderr);
  return r.stdout;
}

// A machine seed: the demo machine with changes laid over it by fn(seed).
function seedFrom(fn) {
  const seed = JSON.parse(fs.readFileSync(path.join(root, "platform", "sim", "demo", "machine.json"), "utf8"));
  return fn ? fn(seed) || seed : seed;
}

// The tray in a fresh data folder. Answers { port, key, data, sim, stop() }.
// opts.seed: a machine (object) to start from; opts.args: more tray
// arguments; opts.window: start as a person does (opens the app window)
// instead of --background.
async function startTray(work, opts = {}) {
  const local = path.join(work, "local");
  const data = path.join(local, "Quorvane");
  const sim = path.join(work, "sim");
  fs.mkdirSync(data, { recursive: true });
  if ((opts.seed || opts.window) && !fs.existsSync(path.join(sim, "machine.json"))) {
    const file = path.join(work, "seed.json");
    fs.writeFileSync(file, JSON.stringify(opts.seed || seedFrom()));
    fs.rmSync(sim, { recursive: true, force: true });
    require("node:child_process").execFileSync(simTool, ["init", sim, file]);
    // The browser the machine names for the app window: Debian's chromium
    // in app mode, headless, with a DevTools port for the tests.
    if (opts.window) require("node:child_process").execFileSync(simTool, ["--sim", sim, "reg-set", APP_PATHS, "", "sz", path.join(root, "scripts", "lib", "app-window")]);
  }
  fs.mkdirSync(sim, { recursive: true });
  // A tray started again in the same folder: wait for its own files.
  for (const f of ["play.port", "play.key"]) fs.rmSync(path.join(data, f), { force: true });
  // Desktop and Downloads inside the test's folder, whatever the caller's session says.
  const env = { ...process.env, LOCALAPPDATA: local, HOME: work, QUORVANE_SIM: sim,
    XDG_DESKTOP_DIR: path.join(work, "Desktop"), XDG_DOWNLOAD_DIR: path.join(work, "Downloads") };
  const out = fs.openSync(path.join(work, "tray.out"), "a");
  const args = (opts.window ? [] : ["--background"]).concat(opts.args || []);
  const child = spawn(harness, args, { env, stdio: ["ignore", out, out] });
  const exited = new Promise((r) => child.once("exit", r));
  const read = (f) => { try { return fs.readFileSync(path.join(data, f), "utf8").trim(); } catch { return ""; } };
  await waitFor(() => read("play.port") && read("play.key"), 15000, "play.port and play.key");
  const tray = { port: Number(read("play.port")), key: read("play.key"), data, sim, work, pid: child.pid, env, opts };
  tray.stop = async () => {
    if (child.exitCode !== null) return;
    try { fs.writeFileSync(path.join(sim, "quit-" + child.pid), ""); } catch { child.kill("SIGTERM"); }
    const t = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(t);
  };
  tray.log = () => { try { return fs.readFileSync(path.join(work, "tray.out"), "utf8"); } catch { return ""; } };
  return tray;
}

// The home-network test address when this runs in the private test network
// (scripts/lib/netns), else loopback.
function peerAddress() {
  const addrs = Object.values(os.networkInterfaces()).flat().map((a) => a && a.address);
  return addrs.includes("192.168.77.2") ? "192.168.77.2" : "127.0.0.1";
}

// quorvane-peer, the Streaming-PC stand-in, offering pairing by code.
// Answers { host, port, addr (host:port), code(), codes, lines, say(), stop() }.
async function startPeer(t, opts = {}) {
  const host = opts.host || peerAddress();
  const args = ["--listen", host + ":0", "--pair", "--name", opts.name || "STUDIO-PC", "--media-port", String(opts.mediaPort || 9010)]
    .concat(opts.edit ? ["--edit"] : [], opts.args || []);
  const child = spawn(peerBin, args, { stdio: ["pipe", "pipe", "pipe"] });
  const peer = { host, lines: [], codes: [], text: "" };
  const exited = new Promise((r) => child.once("exit", r));
  let partial = "";
  child.stdout.on("data", (d) => {
    partial += d.toString();
    const parts = partial.split("\n");
    partial = parts.pop();
    for (const l of parts) {
      peer.lines.push(l);
      if (l.startsWith("pair-code ")) peer.codes.push(l.slice(10).trim());
      if (l.startsWith("listening ")) peer.port = Number(l.slice(10));
    }
  });
  child.stderr.on("data", (d) => { peer.text += d.toString(); });
  peer.say = (line) => { try { child.stdin.write(line + "\n"); } catch { /* gone */ } };
  peer.code = () => peer.codes[peer.codes.length - 1];
  peer.saw = (prefix) => peer.lines.filter((l) => l.startsWith(prefix));
  peer.stop = async () => {
    if (child.exitCode !== null) return;
    child.stdin.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  };
  if (t) t.after(() => peer.stop());
  await waitFor(() => peer.port && peer.code(), 10000, "the peer's port and code");
  peer.addr = host + ":" + peer.port;
  return peer;
}

// The maker's hosted services on this machine: HTTPS with a test CA made now,
// scripted answers and a request log. seed(machine) points a machine at it.
async function startHosted(t, script = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-hosted-"));
  const tools = path.join(root, "tests", "tools", "hosted-stub");
  require("node:child_process").execFileSync(path.join(tools, "make-test-ca"), [path.join(dir, "ca")]);
  fs.writeFileSync(path.join(dir, "script.json"), JSON.stringify(script));
  fs.mkdirSync(path.join(dir, "store"));
  const child = spawn("python3", [path.join(tools, "hosted_stub.py"), "--cert", path.join(dir, "ca/server.pem"), "--key", path.join(dir, "ca/server.key"),
    "--port-file", path.join(dir, "port"), "--script", path.join(dir, "script.json"), "--log", path.join(dir, "log.jsonl"),
    "--store", path.join(dir, "store")], { stdio: "ignore" });
  const port = Number(await waitFor(() => { try { return fs.readFileSync(path.join(dir, "port"), "utf8").trim(); } catch { return ""; } }, 15000, "the hosted stand-in"));
  t.after(() => { child.kill("SIGTERM"); fs.rmSync(dir, { recursive: true, force: true }); });
  return {
    port,
    script: (s) => fs.writeFileSync(path.join(dir, "script.json"), JSON.stringify(s)),
    seed: (m) => { m.network = { https_ca_file: path.join(dir, "ca", "ca.pem"), https_hosts: [{ host: "service.quorvane.test", port }, { host: "updates.quorvane.test", port }] }; return m; },
    requests: () => { try { return fs.readFileSync(path.join(dir, "log.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)); } catch { return []; } },
  };
}

// A signed update feed (qv-make-feed): opts.version, opts.seq, opts.notes,
// opts.badSignature.
function signedFeed(opts = {}) {
  const args = [];
  if (opts.version) args.push("--version", opts.version);
  if (opts.seq) args.push("--seq", String(opts.seq));
  if (opts.notes) args.push("--notes", opts.notes);
  if (opts.badSignature) args.push("--bad-signature");
  return require("node:child_process").execFileSync(path.join(build, "bin", "qv-make-feed"), args, { encoding: "utf8" });
}

// Pairs the page's tray with the peer through the pairing route, as Connect
// does, and (opts.setupDone) marks the setup done; then reloads the page.
async function pairWith(app, peer, opts = {}) {
  const r = await app.page.evaluate(([host, code]) => QV.api("/api/pair", { host, code }), [peer.addr, peer.code()]);
  if (!r || !r.ok) throw new Error("pairing failed: " + JSON.stringify(r));
  if (opts.setupDone !== false) await app.page.evaluate(() => QV.api("/api/prefs", { setup_done: true }));
  await app.page.reload();
  return r;
}

// One test's world: a tray, a browser with a fresh profile and the page.
// opts.clock: install page.clock before the page loads. opts.paired: the
// state document says paired with opts.paired as the Streaming PC's name.
// opts.before(page): routes to lay before the page loads.
async function openApp(t, opts = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qv-web-"));
  const tray = await startTray(work, opts);
  const profile = path.join(work, "profile");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS, viewport: { width: 1180, height: 820 },
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  const origin = "http://127.0.0.1:" + tray.port;
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => {
    // A refused request is logged by the browser itself; the page handles those.
    if (m.type() === "error" && !/^Failed to load resource/.test(m.text())) problems.push("console error: " + m.text());
  });
  // A page resource that did not load (the error names why, where a missing
  // script would only show as a page error later).
  page.on("requestfailed", (r) => {
    if (["script", "stylesheet", "document"].includes(r.resourceType())) problems.push("not loaded: " + r.url() + " (" + (r.failure() || {}).errorText + ")");
  });
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) problems.push("request elsewhere: " + u);
  });
  const stateCalls = { inFlight: 0, most: 0, times: [] };
  page.on("request", (r) => {
    if (new URL(r.url()).pathname !== "/api/state") return;
    stateCalls.inFlight++;
    stateCalls.most = Math.max(stateCalls.most, stateCalls.inFlight);
    stateCalls.times.push(Date.now());
  });
  const settle = (r) => { if (new URL(r.url()).pathname === "/api/state") stateCalls.inFlight--; };
  page.on("requestfinished", settle);
  page.on("requestfailed", settle);

  if (opts.clock) await page.clock.install();
  if (opts.paired) await pairedView(page, opts.paired, opts.patch);
  if (opts.before) await opts.before(page);
  const app = { tray, context, page, problems, origin, stateCalls, work };
  t.after(async () => {
    await page.unrouteAll({ behavior: "ignoreErrors" }).catch(() => {});
    await context.close().catch(() => {});
    await tray.stop();
    if (!process.env.QV_KEEP) fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });
  app.response = await page.goto(origin + "/play.html?k=" + tray.key);
  return app;
}

// The tray's real state document, with the pairing that the Connect step
// would have made (and any other members a test needs) laid over it.
async function pairedView(page, name, patch) {
  await page.route("**/api/state", async (route) => {
    const res = await route.fetch().catch(() => null);
    if (!res) return route.abort().catch(() => {});
    const doc = await res.json();
    doc.paired = 1;
    doc.live_pc = name;
    doc.host = "192.168.77.2";
    doc.link_net = "lan";
    doc.prefs = { ...doc.prefs, setup_done: true };
    const extra = typeof patch === "function" ? patch(doc) : patch;
    await route.fulfill({ response: res, json: { ...doc, ...(extra || {}) } });
  });
}

// The tray started as a person starts it: it opens its own app window (the
// real chromium through the machine's App Paths entry), and the test attaches
// to that window over DevTools. Answers { tray, browser, page, problems,
// launches(), again() } where again() starts the program a second time.
async function openAppWindow(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qv-win-"));
  const tray = await startTray(work, { window: true });
  const launches = () => sim(tray.sim, "journal").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((j) => j.kind === "app_window");
  const portFile = path.join(tray.data, "edge-ui", "DevToolsActivePort");
  const cdp = await waitFor(() => { try { return fs.readFileSync(portFile, "utf8").split("\n")[0]; } catch { return ""; } },
    30000, "the app window's DevTools port");
  const browser = await chromium.connectOverCDP("http://127.0.0.1:" + cdp);
  const origin = "http://127.0.0.1:" + tray.port;
  const page = await waitFor(() => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(origin + "/play.html")),
    30000, "the app window's page");
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error" && !/^Failed to load resource/.test(m.text())) problems.push("console error: " + m.text()); });
  const app = { tray, browser, page, problems, origin, launches, work };
  app.again = () => new Promise((resolve) => {
    const c = spawn(harness, [], { env: tray.env, stdio: "ignore" });
    c.once("exit", (code) => resolve(code));
  });
  t.after(async () => {
    await browser.close().catch(() => {});
    const children = launches().map((l) => l.child).filter(Boolean);
    for (const c of children) { try { process.kill(c, "SIGTERM"); } catch { /* gone */ } }
    await tray.stop();
    // The browser may still be writing its profile into the work folder.
    const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
    await waitFor(() => !children.some(alive), 15000, "the app windows to close").catch(() => {});
    if (!process.env.QV_KEEP) fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });
  return app;
}

// A crafted state document in place of the tray's (for rendering tables).
function stateDoc(over = {}) {
  return {
    cloud_link_available: 0, cloud_selected: 0, paired: 1, live_pc: "DESK", host: "192.168.77.2", link_net: "lan", me: "PLAY",
    running: 0, sender_alive: 0, sender_state: "gone", stop_gen: 0, tray_run: "00000000000000aa", spawn_epoch: 0, spawn: 0,
    stop_acks: [], channels_ok: 1, camera_send: 0, legacy_window_tools: 0, mic_mix: {}, telemetry_notice: 0, stale: 1,
    monitors: 1, primary_monitor: 0, previous_crash: false, autostart: 0, autostart_available: 0,
    sound: { desktop: 0, apps: "" }, inputs: {}, prefs: { vmode: "screen", monitor: 0, setup_done: true }, sender_error: "",
    update: {}, roles_missing: [], exclude: {}, musiccheck: {}, streamtest: {}, status: null, ...over,
  };
}

// Opens Settings at a section (its title, as the section list shows it).
async function openSettings(page, section) {
  await page.getByRole("link", { name: "Settings" }).click();
  await page.locator(".set-nav").getByRole("button", { name: section }).click();
  await page.getByRole("heading", { name: section, level: 2 }).waitFor();
}

// WCAG 2.0 and 2.1, levels A and AA, at a wide and a narrow window.
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const AXE_WIDTHS = [1280, 480];

// The screen as it stands, as a page of its own: the DOM with the typed
// values, the style sheets inlined, no scripts. axe runs on this copy in a
// browser of its own, so neither the page's paused clock nor a resize
// touches the test's page.
async function screenCopy(page) {
  return page.evaluate(() => {
    const doc = document.documentElement.cloneNode(true);
    const live = document.querySelectorAll("input, textarea, select");
    doc.querySelectorAll("input, textarea, select").forEach((el, i) => {
      const from = live[i];
      if (el.tagName === "TEXTAREA") el.textContent = from.value;
      else if (el.tagName === "SELECT") Array.from(el.options).forEach((o, j) => o.toggleAttribute("selected", from.options[j].selected));
      else if (/^(checkbox|radio)$/.test(from.type)) el.toggleAttribute("checked", from.checked);
      else el.setAttribute("value", from.value);
    });
    doc.querySelectorAll("script").forEach((el) => el.remove());
    const css = Array.from(document.styleSheets).map((sh) => Array.from(sh.cssRules).map((r) => r.cssText).join("\n")).join("\n");
    doc.querySelectorAll('link[rel="stylesheet"]').forEach((el) => el.remove());
    const style = document.createElement("style");
    // Colours as they settle: a fade-in caught half way would blend them.
    style.textContent = css + "\n*, *::before, *::after { animation: none !important; transition: none !important; }";
    doc.querySelector("head").appendChild(style);
    return "<!doctype html>" + doc.outerHTML;
  });
}

// One browser for the copies, per test file; closed when the file's tests are done.
let axeBrowser = null;
require("node:test").after(async () => { if (axeBrowser) await axeBrowser.close().catch(() => {}); axeBrowser = null; });
// Checks the screen with axe; a violation fails the test with the rule, the
// element and the screen.
async function axeCheck(page, screen) {
  const html = await screenCopy(page);
  if (!axeBrowser) axeBrowser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  const ctx = await axeBrowser.newContext();
  const copy = await ctx.newPage();
  const found = [];
  try {
    // Nothing leaves this page: the copy has everything it needs.
    await copy.route("**/*", (r) => (r.request().url().startsWith("data:") ? r.continue() : r.abort()));
    for (const width of AXE_WIDTHS) {
      await copy.setViewportSize({ width, height: 800 });
      await copy.setContent(html);
      const r = await new AxeBuilder({ page: copy }).withTags(AXE_TAGS).analyze();
      for (const v of r.violations) {
        for (const n of v.nodes) found.push(screen + " at " + width + " px: " + v.id + " (" + v.impact + ") on " + n.target.join(" ") +
          ": " + String(n.failureSummary || v.help).replace(/\s+/g, " "));
      }
    }
  } finally {
    await ctx.close();
  }
  if (found.length) throw new Error("accessibility problems:\n" + found.join("\n"));
}

// A screenshot of the screen (for a person to look at), then the axe check.
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
  await axeCheck(page, name);
}

function noProblems(app) {
  if (app.problems.length) throw new Error(app.problems.join("\n") + "\n" + app.tray.log());
}

module.exports = { axeCheck, signedFeed, openSettings, openApp, openAppWindow, startTray, startPeer, startHosted, pairWith, sim, seedFrom, peerAddress, stateDoc, shot, noProblems, waitFor, sleep, pairedView, CHROMIUM_ARGS, build, shots };

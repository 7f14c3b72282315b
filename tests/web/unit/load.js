// Loads the web application's shared scripts into a fresh Node vm context,
// as the page loads them, with only the globals they touch while loading.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const dir = path.join(__dirname, "..", "..", "..", "web", "resources");
const files = ["qv.js", "fixit-data.js", "fixit.js", "qv-explain.js", "qv-edit.js", "qv-edit-view.js"];

function load() {
  const ctx = { console, setTimeout, clearTimeout };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const f of files) vm.runInContext(fs.readFileSync(path.join(dir, f), "utf8"), ctx, { filename: f });
  return ctx;
}

module.exports = { load, dir };

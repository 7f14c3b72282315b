// Quorvane web application: the shared script. The API client, the stored
// choices, the escaping template, the plain-words filter, the status lines,
// the address check and the Stop-proof rules live here. Nothing below touches
// the page while the script loads, so the pure parts load in Node for tests.
"use strict";

var QV = (function () {
  var root = typeof window !== "undefined" ? window : globalThis;

  // ---- Escaping: every piece of outside text reaches HTML through h`` ----

  function esc(text) {
    return String(text == null ? "" : text)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }

  // Markup that is already safe (made by h`` or raw()).
  function Html(s) { this.s = s; }
  Html.prototype.toString = function () { return this.s; };
  function raw(s) { return new Html(String(s)); }

  function part(v) {
    if (v instanceof Html) return v.s;
    if (Array.isArray(v)) return v.map(part).join("");
    if (v == null || v === false) return "";
    return esc(v);
  }

  // Tagged template: interpolated values are escaped unless they are Html;
  // arrays are joined; null, undefined and false vanish.
  function h(strings) {
    var out = strings[0];
    for (var i = 1; i < strings.length; i++) out += part(arguments[i]) + strings[i];
    return new Html(out);
  }

  // ---- Small formatters ----

  // Width of a meter bar (0 to 1) for a level in dB.
  function meterDb(db) {
    if (typeof db !== "number" || !(db > -60)) return 0;
    return Math.min(1, (db + 60) / 60);
  }

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function clock(seconds) {
    var s = Math.max(0, Math.floor(Number(seconds) || 0));
    var hh = Math.floor(s / 3600), mm = Math.floor((s % 3600) / 60), ss = s % 60;
    return hh > 0 ? hh + ":" + two(mm) + ":" + two(ss) : mm + ":" + two(ss);
  }

  // Plain words for status lines and problem notes.
  function qvPlain(text) {
    var t = String(text == null ? "" : text);
    t = t.replace(/Be Right Back screen/g, "paused screen").replace(/Be Right Back/g, "paused screen");
    t = t.replace(/Private feed to /g, "Sending to ").replace(/Sending privately, /g, "Sending, ");
    t = t.replace(/\b(?:(the|a) )?private feed\b/gi, "your game");
    t = t.replace(/\b(Your|your|The|the) (?:Live|streaming|Streaming|Play|gaming|Gaming) PC\b/g, function (m, w) {
      return (w === "Your" ? "Your" : "your") + " other PC";
    });
    t = t.replace(/\bthe feed\b/g, "your game").replace(/\bfeed\b/g, "game picture");
    t = t.replace(/the Sender|the Receiver|Quorvane Sender|Quorvane Receiver/g, "Quorvane");
    return t;
  }

  var MSG_NO_ANSWER = "Quorvane on this PC did not answer in time.";
  var MSG_NET = "Quorvane on this PC did not answer for a moment (it may be busy starting or stopping). " +
    "Trying again by itself\u2026";

  // Text for the live region: a running clock or a seconds count would make
  // it speak every second, so those are left out of what is read.
  function spoken(text) {
    return String(text).replace(/\s*\b\d{1,3}(?::\d{2}){1,2}\b/g, "").replace(/\b\d+ (?:s|min) ago\b/g, "a moment ago");
  }

  function isNetError(e) {
    if (!e) return false;
    if (e.name === "TypeError") return true;
    var m = String(e.message || "");
    return /Failed to fetch|NetworkError|Load failed/.test(m);
  }

  function errText(e) {
    if (isNetError(e)) return MSG_NET;
    return String(e && e.message != null ? e.message : e);
  }

  // ---- The two status lines ----

  var PREFIXES = ["THIS PC \u2192 ", "STREAMING PC \u2192 ", "LIVE PC \u2192 "];
  function stripPrefix(t) {
    t = String(t || "");
    for (var i = 0; i < PREFIXES.length; i++) if (t.indexOf(PREFIXES[i]) === 0) return t.slice(PREFIXES[i].length);
    return t;
  }

  // mem: the page's live memory (the Streaming PC was last seen live).
  function lines(st, mem) {
    var s = (st && st.status) || {};
    var stale = !st || !!st.stale;
    var sending = !!(st && st.running) && !stale;
    var wasLive = !!mem || s.state2 === "live";
    var line1 = sending ? stripPrefix(s.line1) || "Sending" : "Nothing is leaving this PC";
    var line2;
    if (stale && wasLive) line2 = "Quorvane stopped on this PC while you were live. You may still be live: check your channel.";
    else if (stale && !(st && st.paired)) line2 = "Connect your two PCs first.";
    else if (stale) line2 = "Can't tell right now";
    else if (s.line2) line2 = stripPrefix(s.line2);
    else line2 = "Can't tell yet";
    var state = stale && wasLive ? "unreachable" : (s.state2 || "unknown");
    return { line1: line1, line2: line2, state: state, live: state === "live" };
  }

  // ---- The address a user types on Connect ----

  var HINTS = {
    bad: "That doesn't look like an address. It's four numbers with dots, like 192.168.1.23.",
    nolink: "That address means the other PC has no network. Check its cable or Wi-Fi, then read its address again.",
    internet: "That is an internet address. Type the one your other PC shows in its Quorvane panel.",
    home: "A home network address. Both PCs need to be on the same network.",
    remote: "A remote link address. Remote access is not part of this beta.",
    remotename: "A remote link name. Remote access is not part of this beta.",
    name: "A PC name. If it doesn't connect, type the address with the numbers instead.",
    loopback: "That is this PC itself. Type the address your other PC shows."
  };

  function classifyAddress(text) {
    var t = String(text || "").trim().replace(/:\d*$/, "");
    var kind;
    if (!t) kind = "empty";
    else if (/^[0-9.]+$/.test(t)) {
      var p = t.split(".");
      var typing = p.length < 4 || (p.length === 4 && p[3] === "");
      if (typing && p.every(function (x, i) { return x !== "" || i === p.length - 1; }) &&
          p.every(function (x) { return x === "" || Number(x) <= 255; })) kind = "partial";
      else if (p.length !== 4 || p.some(function (x) { return !/^\d{1,3}$/.test(x) || Number(x) > 255; })) kind = "bad";
      else {
        var a = Number(p[0]), b = Number(p[1]);
        if (a === 127) kind = "loopback";
        else if (a === 169 && b === 254) kind = "nolink";
        else if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) kind = "home";
        else if (a === 100 && b >= 64 && b <= 127) kind = "remote";
        else kind = "internet";
      }
    } else if (t.length > 253 || !/^[A-Za-z0-9._-]+$/.test(t) || /^\d+\.\d+\.\d+\./.test(t) ||
               t.split(".").some(function (l) { return l.length > 63; })) kind = "bad";
    else if (/\.ts\.net\.?$/i.test(t)) kind = "remotename";
    else kind = "name";
    var off = kind === "bad" || kind === "nolink" || kind === "internet";
    return { kind: kind, hint: HINTS[kind] || "", off: off };
  }

  // ---- Sending control: intents, Stop ops and their proof ----

  function intentCurrent(intent, stopSeq, stopOn) {
    return !!intent && intent.seq === stopSeq && !stopOn;
  }

  function takeIntent(st, stopSeq) {
    return {
      seq: stopSeq,
      gen: st && typeof st.stop_gen === "number" ? st.stop_gen : null,
      run: (st && st.tray_run) || "",
      spawn: (st && Number(st.spawn)) || 0
    };
  }

  // Body members that bind a request to what the page saw.
  function intentBody(intent, body) {
    var b = Object.assign({}, body || {});
    if (intent && typeof intent.gen === "number") { b.stop_gen = intent.gen; b.tray_run = intent.run; }
    return b;
  }

  var B36 = "0123456789abcdefghijklmnopqrstuvwxyz";
  function newOpId(now, counter, rnd) {
    var r = rnd || Math.random, tail = "";
    for (var i = 0; i < 6; i++) tail += B36[Math.floor(r() * 36) % 36];
    return "p" + Math.floor(now).toString(36) + counter.toString(36) + tail;
  }

  // The acknowledgement of op in a Stop reply or in the state's stop_acks.
  function ackFromReply(reply, op, run) {
    if (!reply || !reply.ok || reply.stop_op !== op || (reply.tray_run && reply.tray_run !== run)) return null;
    return { op: op, gen: reply.stop_gen, target: reply.target, state: reply.superseded ? "sup" : "done" };
  }
  function ackFromState(st, op) {
    var list = st && Array.isArray(st.stop_acks) ? st.stop_acks : [];
    for (var i = 0; i < list.length; i++) if (list[i] && list[i].op === op) return list[i];
    return null;
  }

  function senderGone(st) {
    if (!st) return false;
    if (!("sender_alive" in st)) return !st.running;
    return !st.running && Number(st.sender_alive) === 0 && st.sender_state !== "unknown";
  }

  // Whether a fresh state proves the Stop of pend (op, run) done. Answers
  // "restarted" when the tray is another run.
  function stopProven(st, pend, ack) {
    if (!st) return false;
    if (pend.run && st.tray_run && st.tray_run !== pend.run) return "restarted";
    if (!Array.isArray(st.stop_acks)) return senderGone(st);
    if (st.sender_state === "unknown") return false;
    if (st.tray_run !== pend.run) return false;
    var a = ack || ackFromState(st, pend.op);
    if (!a) return false;
    if (senderGone(st)) return true;
    if (a.state !== "done") return false;
    if (typeof a.target === "number" && a.target > 0) return Number(st.spawn) > a.target;
    if (typeof a.target !== "number") return typeof a.gen === "number" && Number(st.spawn_epoch) >= a.gen;
    return false;
  }

  // The capture-mode retry counts a Stop reply as this press's own only when
  // it names the op, stands alone, comes from the same run, moved the stop
  // generation by exactly one and stopped the expected sender.
  function replyIsOwnStop(reply, op, intent, expect) {
    if (!reply || !reply.ok || reply.stop_op !== op) return false;
    if (reply.superseded || reply.overtaken || reply.dup) return false;
    if (!intent || reply.tray_run !== intent.run) return false;
    if (typeof intent.gen !== "number" || reply.stop_gen !== intent.gen + 1) return false;
    if (expect > 0 && reply.target !== expect) return false;
    return true;
  }

  function stopFailText(restarted, unconfirmed, acked) {
    if (restarted) return "Quorvane restarted since you pressed Stop. Press Stop feed again.";
    var again = acked ? "Press Stop feed again." : "Press Retry.";
    return (unconfirmed ? "Quorvane can't confirm that sending stopped. " : "Sending did not stop. ") + again;
  }

  // Which ways a Stop everything reached and missed.
  function stopAllWays(b) {
    var reached = [], missed = [];
    if (b.event === 1) reached.push("the Sender on this Windows session");
    else if (b.event === -1) missed.push("the Sender on this Windows session");
    if (b.file_gen === 1) reached.push("Senders on your other Windows sessions");
    else missed.push("Senders on your other Windows sessions");
    if (b.file_one === 1 && !(b.tokenless === 1 || b.legacy === "wildcard")) reached.push("the older Sender Quorvane last saw");
    else if (b.file_one === 1) {
      reached.push("Senders from most older test builds");
      missed.push("Senders from the very oldest test build");
    } else if (b.file_all === 1) {
      reached.push("Senders from one recent test build");
      missed.push("Senders from older test builds");
    } else missed.push("older Quorvane Senders");
    return { reached: reached, missed: missed };
  }

  // The sentence of a Stop everything that was not proven. body: the reply
  // or refusal body (null when no reply came at all).
  function stopAllText(body) {
    if (body == null) return "Quorvane did not confirm Stop everything. Press Stop everything again.";
    if (body.everything !== 1) return (body.error || "Quorvane did not take the request.") + " Press Stop everything again.";
    var w = stopAllWays(body);
    if (!w.reached.length && body.file_request === 0)
      return "Quorvane couldn't write its stop request (its folder in your user data can't be written). " +
        "Free up disk space or close what holds it, then press Stop everything again; or restart this PC.";
    if (w.reached.length)
      return "Quorvane asked " + w.reached.join(" and ") + " to stop but can't prove they did" +
        (w.missed.length ? ". It could not reach " + w.missed.join(" or ") : "") +
        ". Restart this PC, then open Quorvane: it starts fresh.";
    return "Quorvane asked every Sender to stop but can't prove they did. Restart this PC, then open Quorvane: it starts fresh.";
  }

  // Label of the Stop control.
  function stopLabel(stop, pending, offAirKnown, wasLive) {
    if (stop.on) return "Stopping\u2026";
    if (stop.err) return pending ? "Retry" : "Stop feed to Streaming PC";
    return offAirKnown && !wasLive ? "Stop test" : "Stop feed to Streaming PC";
  }

  // The refusal text of a Start.
  function startRefusal(message, current) {
    if (!current) return "Start canceled: sending was stopped. Press it again to start.";
    if (String(message).indexOf("Start canceled") === 0) return "Sending was stopped a moment ago. Press it again to start.";
    return String(message);
  }

  // Problems of making the Stop last, shown from the state.
  function durableProblems(st) {
    var out = [];
    if (!st) return out;
    if (st.resume_disarm === "failed")
      out.push("Sending stopped, but Quorvane couldn't turn off \u201cstart again after a restart\u201d yet. " +
        "It keeps trying. Close anything that has resume-display.txt open.");
    if (st.stop_durable === "pending") {
      if (st.stop_gen_saved === 0)
        out.push("This PC's sending was told to stop, but Quorvane couldn't save the Stop for your other Windows " +
          "sessions: sender-stop-gen.txt can't be written. Press Stop feed again, or Start to repair it.");
      else
        out.push("This PC's sending was told to stop, but Quorvane couldn't save the Stop for your other Windows " +
          "sessions and for \u201cstart again after a restart\u201d yet. Press Stop feed again in a moment.");
    }
    if (st.resume_rearm === "failed")
      out.push("Sending works, but Quorvane couldn't turn on \u201cstart again after a restart\u201d yet. It keeps " +
        "trying. Close anything that has resume-stop.txt or resume-mode.txt open.");
    return out;
  }

  // What viewers get, the sentence of the Go Live question.
  function viewersGet(o) {
    var what;
    if (o.vmode === "card") what = "your capture card picture";
    else if (o.vmode === "window") what = o.game || "your game window";
    else if (o.whole) what = o.screenName || (o.mon === 0 ? "your main screen" : "your screen");
    else what = "your game";
    return "Viewers will see " + what + " and hear your game" + (o.mic ? " and microphone" : "") + "." +
      " Starts your stream in OBS on " + o.name + ".";
  }

  // ---- Setup: why the private test did not get through ----

  var VERSION_TEXT = " is on a different Quorvane version. Install the same Quorvane version on both PCs, then try again.";
  function linkRefusal(code, name) {
    if (code === -1 || code === -3 || code === -6) return name + VERSION_TEXT;
    if (code === -4)
      return "Quorvane could not save a link setting in its data folder on this PC, so it did not connect. " +
        "Make sure that folder isn't full or read-only, restart Quorvane on this PC, then try again.";
    if (code === -7)
      return "The newer link is turned off on this PC, but your pairing needs it, so Quorvane did not connect. " +
        "Turn it back on (LinkV4) and try again.";
    return name + " refused the link between your PCs. Get a new pairing code and connect again.";
  }

  // The reason for the Check step, or "" while the test may still come
  // through. ms: time since the test started (-1 before it runs).
  function checkReason(st, err, ms) {
    var s = (st && st.status) || {};
    var name = (st && st.live_pc) || "Your Streaming PC";
    if (err) return { text: err };
    if (st && st.sender_error) return { text: st.sender_error };
    if (ms < 0) return null;
    if (typeof s.ctl_link === "number" && s.ctl_link < 0 && !st.stale) {
      var t = linkRefusal(s.ctl_link, name);
      return { text: t, newCode: !(s.ctl_link === -1 || s.ctl_link === -3 || s.ctl_link === -4 ||
                                   s.ctl_link === -6 || s.ctl_link === -7) };
    }
    var l2 = String(s.line2 || "");
    if (ms >= 4000 && s.state2 === "unreachable")
      return { text: name + " isn't answering. Wake it up and check that both PCs are on the same network. You don't need a new code." };
    if (ms >= 4000 && s.state2 === "unknown" && /OBS isn't open|plug-in isn't loaded|OBS stopped answering/.test(l2))
      return { text: "OBS isn't ready on " + name + ". Open OBS there and wait until it has loaded. You don't need a new code." };
    if (ms >= 25000)
      return { text: "Your Streaming PC hasn't received the feed yet. Wake it up, check that OBS is open there and " +
        "both PCs are on the same network, then try again." };
    if (ms >= 10000 && s.state2 && s.state2 !== "unreachable")
      return { text: name + " answers, but your game hasn't arrived there yet. Check that both PCs are on the same network. You don't need a new code." };
    return null;
  }

  // The Streaming PC gets the game: the sender's line 1 reads "Private feed to ...".
  function feedArriving(st) {
    var s = (st && st.status) || {};
    return !!(st && st.running && !st.stale) && stripPrefix(s.line1 || "").indexOf("Private feed") === 0;
  }

  // ---- Stored choices ----

  var QV_KEPT = ["qv_snd_all", "qv_music_default", "qv_mic_auto", "qv_pv_w", "qv_row_h", "qv_mix_w", "qv_ctl_w",
    "qv_hide_conn", "qv_hide_src", "qv_hide_mix"];

  function cookieGet(doc, k) {
    var parts = String(doc.cookie || "").split(";");
    for (var i = 0; i < parts.length; i++) {
      var p = parts[i].trim(), eq = p.indexOf("=");
      if (eq > 0 && p.slice(0, eq) === k) {
        try { return decodeURIComponent(p.slice(eq + 1)); } catch (e) { return p.slice(eq + 1); }
      }
    }
    return null;
  }

  var store = {
    get: function (k) {
      if (QV_KEPT.indexOf(k) >= 0 && root.document) {
        var c = cookieGet(root.document, k);
        if (c !== null) return c;
      }
      try { return root.localStorage ? root.localStorage.getItem(k) : null; } catch (e) { return null; }
    },
    set: function (k, v) {
      v = String(v);
      try { if (root.localStorage) root.localStorage.setItem(k, v); } catch (e) { /* private mode */ }
      if (QV_KEPT.indexOf(k) >= 0 && root.document)
        root.document.cookie = k + "=" + encodeURIComponent(v) + "; Path=/; Max-Age=31536000; SameSite=Lax";
    },
    del: function (k) {
      try { if (root.localStorage) root.localStorage.removeItem(k); } catch (e) { /* private mode */ }
      if (QV_KEPT.indexOf(k) >= 0 && root.document) root.document.cookie = k + "=; Path=/; Max-Age=0; SameSite=Lax";
    }
  };

  // ---- API client ----

  function api(path, body, signal) {
    var opt = { method: body === undefined ? "GET" : "POST", headers: { "X-QV-Token": root.QV_TOKEN || "" },
      credentials: "same-origin", cache: "no-store" };
    if (body !== undefined) { opt.headers["Content-Type"] = "application/json"; opt.body = JSON.stringify(body); }
    if (signal) opt.signal = signal;
    return root.fetch(path, opt).then(function (r) {
      return r.text().then(function (text) {
        var j = null;
        try { j = text ? JSON.parse(text) : {}; } catch (e) { j = null; }
        if (r.status >= 200 && r.status < 300) return j === null ? {} : j;
        var b = j && typeof j === "object" ? j : {};
        var err = new Error(typeof b.error === "string" && b.error ? b.error : String(r.status));
        err.status = r.status;
        err.kind = typeof b.kind === "string" ? b.kind : "";
        if (typeof b.code === "string") err.code = b.code;
        if (typeof b.old_id === "string") err.old_id = b.old_id;
        err.body = b;
        throw err;
      });
    });
  }

  // api with a time limit: past ms the request is aborted and the call
  // fails with message (marked as a time-out).
  function senderRequest(path, body, ms, message) {
    var ctl = new root.AbortController();
    var timedOut = false;
    var timer = root.setTimeout(function () { timedOut = true; ctl.abort(); }, ms);
    return api(path, body, ctl.signal).then(function (r) {
      root.clearTimeout(timer);
      return r;
    }, function (e) {
      root.clearTimeout(timer);
      if (timedOut) {
        var t = new Error(message || MSG_NO_ANSWER);
        t.timeout = true;
        throw t;
      }
      throw e;
    });
  }

  // A picture reply as an object URL (the caller revokes the one it replaces).
  function picture(path, signal) {
    return root.fetch(path, { headers: { "X-QV-Token": root.QV_TOKEN || "" }, signal: signal, cache: "no-store" })
      .then(function (r) {
        if (r.status !== 200) return { status: r.status, url: null };
        return r.blob().then(function (b) { return { status: 200, url: root.URL.createObjectURL(b) }; });
      });
  }

  // ---- Window size (the app window of /play.html) ----

  var WIN_COOKIE = "qv_win1_play";

  // "1200x800" as { w, h }, or null.
  function winParse(text) {
    var m = /^(\d{2,5})x(\d{2,5})$/.exec(String(text || ""));
    return m ? { w: Number(m[1]), h: Number(m[2]) } : null;
  }

  // The size to take at load, or null to stay: a saved size (at most the
  // available area), else a window that is not maximised grows once to a
  // comfortable size.
  function winStartSize(saved, avail, outer, maximised) {
    var s = winParse(saved);
    if (s) return { w: Math.min(s.w, avail.w), h: Math.min(s.h, avail.h) };
    if (maximised) return null;
    var w = Math.min(avail.w, Math.max(outer.w, Math.min(1116, avail.w - 48)));
    var hh = Math.min(avail.h, Math.max(outer.h, Math.min(760, avail.h - 48)));
    return w !== outer.w || hh !== outer.h ? { w: w, h: hh } : null;
  }

  // Where to move a window so it lies inside the available area, or null.
  function winInside(pos, size, avail) {
    var x = Math.min(Math.max(pos.x, avail.x), avail.x + Math.max(0, avail.w - size.w));
    var y = Math.min(Math.max(pos.y, avail.y), avail.y + Math.max(0, avail.h - size.h));
    return x !== pos.x || y !== pos.y ? { x: x, y: y } : null;
  }

  // Whether a size the user left the window at is worth keeping.
  function winKeep(size, avail, o) {
    if (o.hidden || size.w < 300 || size.h < 200) return false;
    if (size.w >= avail.w && size.h >= avail.h) return false;
    if (o.sinceLoad < 2500 && Math.abs(size.w - o.start.w) <= 2 && Math.abs(size.h - o.start.h) <= 2) return false;
    return true;
  }

  // Wires the size rules to a window (the page calls it once).
  function windowSize(win) {
    var doc = win.document, scr = win.screen;
    if (!/\/play\.html$/.test(win.location.pathname)) return;
    var avail = function () {
      return { x: scr.availLeft || 0, y: scr.availTop || 0, w: scr.availWidth, h: scr.availHeight };
    };
    var outer = function () { return { w: win.outerWidth, h: win.outerHeight }; };
    var a = avail();
    var maximised = win.outerWidth >= a.w && win.outerHeight >= a.h;
    var want = winStartSize(cookieGet(doc, WIN_COOKIE), a, outer(), maximised);
    var loadedAt = Date.now();
    try {
      if (want) win.resizeTo(want.w, want.h);
      var to = winInside({ x: win.screenX, y: win.screenY }, want || outer(), a);
      if (to) win.moveTo(to.x, to.y);
    } catch (e) { /* a browser that refuses keeps its size */ }
    var start = want || outer(), timer = 0;
    win.addEventListener("resize", function () {
      win.clearTimeout(timer);
      timer = win.setTimeout(function () {
        var size = outer();
        if (!winKeep(size, avail(), { hidden: doc.hidden, sinceLoad: Date.now() - loadedAt, start: start })) return;
        doc.cookie = WIN_COOKIE + "=" + size.w + "x" + size.h + "; Path=/; Max-Age=31536000; SameSite=Lax";
      }, 500);
    });
  }

  // ---- A tray that stopped answering ----
  // The screen stays, marked as not up to date. Controls that only move the
  // page itself keep working; every other one asks the tray and is off until
  // it answers again. Buttons and links stay focusable (aria-disabled) so a
  // keyboard or screen reader user still finds them with their reason;
  // fields that would send on change are disabled outright.
  var TRAY_FREE = ["help", "settings", "set-back", "set-sec", "close-sheet", "paused-hide", "usage-ok", "where-show",
    "hide", "show", "set-preview", "get-code", "fb-rate", "report-close", "whole", "pick-screen", "mic-pick"];
  var GONE_WHY = "Buttons that need Quorvane are off until it answers again.";

  // How a control goes off: "aria", "off" (disabled) or "" (it stays).
  function goneBlock(el) {
    var act = el.getAttribute("data-act"), hold = el.getAttribute("data-hold");
    if (act && !hold && TRAY_FREE.indexOf(act) >= 0) return "";
    if (el.tagName === "SELECT") return "off";
    if (el.tagName === "INPUT") return act || el.type === "range" ? "off" : "";  // typed text stays the user's
    return act || hold ? "aria" : "";
  }

  function markGone(root, whyId) {
    Array.prototype.forEach.call(root.querySelectorAll("[data-act], [data-hold], select, input"), function (el) {
      var how = goneBlock(el);
      if (!how || inactive(el)) return;
      if (how === "off") el.disabled = true;
      else el.setAttribute("aria-disabled", "true");
      var d = el.getAttribute("aria-describedby");
      el.setAttribute("aria-describedby", d ? d + " " + whyId : whyId);
    });
  }

  function inactive(el) { return !!el.disabled || el.getAttribute("aria-disabled") === "true"; }

  // ---- Click actions and hold buttons (wired by the page) ----

  function wireActs(el, handlers) {
    el.addEventListener("click", function (ev) {
      var t = ev.target && ev.target.closest ? ev.target.closest("[data-act]") : null;
      if (!t || !el.contains(t) || inactive(t)) return;
      var fn = handlers[t.getAttribute("data-act")];
      if (!fn) return;
      if (t.tagName === "A") ev.preventDefault();
      fn(t, ev);
    });
  }

  function wireHolds(el, handlers) {
    var held = null;
    function cancel() {
      if (!held) return;
      root.clearTimeout(held.timer);
      held.btn.classList.remove("holding");
      held = null;
    }
    function begin(btn, keyboard) {
      cancel();
      btn.classList.add("holding");
      held = { btn: btn, keyboard: keyboard, timer: root.setTimeout(function () {
        var b = held && held.btn;
        cancel();
        if (!b || !b.isConnected || inactive(b) || b.closest("[inert]") || root.document.hidden) return;
        if (keyboard && root.document.activeElement !== b) return;
        var fn = handlers[b.getAttribute("data-hold")];
        if (fn) fn(b);
      }, 1200) };
    }
    el.addEventListener("pointerdown", function (ev) {
      var b = ev.target.closest && ev.target.closest("[data-hold]");
      if (b && ev.isPrimary && ev.button === 0 && !inactive(b)) begin(b, false);
    });
    el.addEventListener("keydown", function (ev) {
      var b = ev.target.closest && ev.target.closest("[data-hold]");
      if (ev.key === "Escape") cancel();
      else if (b && !ev.repeat && (ev.key === " " || ev.key === "Enter")) { ev.preventDefault(); if (!inactive(b)) begin(b, true); }
    });
    ["pointerup", "pointerleave", "pointercancel", "keyup", "focusout"].forEach(function (n) {
      el.addEventListener(n, cancel, true);
    });
    root.addEventListener("blur", cancel);
    root.document.addEventListener("visibilitychange", cancel);
  }

  return {
    esc: esc, h: h, raw: raw, Html: Html, meterDb: meterDb, clock: clock, qvPlain: qvPlain, spoken: spoken, errText: errText,
    isNetError: isNetError, MSG_NET: MSG_NET, MSG_NO_ANSWER: MSG_NO_ANSWER, lines: lines, stripPrefix: stripPrefix,
    classifyAddress: classifyAddress, intentCurrent: intentCurrent, takeIntent: takeIntent, intentBody: intentBody,
    newOpId: newOpId, ackFromReply: ackFromReply, ackFromState: ackFromState, senderGone: senderGone,
    stopProven: stopProven, replyIsOwnStop: replyIsOwnStop, stopFailText: stopFailText, stopAllWays: stopAllWays,
    stopAllText: stopAllText, stopLabel: stopLabel, startRefusal: startRefusal, durableProblems: durableProblems,
    viewersGet: viewersGet, linkRefusal: linkRefusal, checkReason: checkReason, feedArriving: feedArriving,
    QV_KEPT: QV_KEPT, cookieGet: cookieGet, store: store, api: api, senderRequest: senderRequest, picture: picture,
    wireActs: wireActs, wireHolds: wireHolds, goneBlock: goneBlock, markGone: markGone, inactive: inactive, GONE_WHY: GONE_WHY, winParse: winParse, winStartSize: winStartSize, winInside: winInside,
    winKeep: winKeep, windowSize: windowSize
  };
})();

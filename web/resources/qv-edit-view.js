// Quorvane web application: the scene control panel's drawing. draw() turns
// a panel of qv-edit.js into HTML (every OBS name inserted as text); wire()
// connects the page element to the panel's presses, the drag of items and
// the arrow keys. Nothing runs while the script loads.
"use strict";

var QVEditView = (function () {
  var STATE_WORDS = { idle: "OBS ready", live: "Live", recording: "Recording", replay: "Replay buffer on", vcam: "Virtual camera on",
    projector: "LIVE Studio", other_output: "Output running", starting: "Starting", obs_closed: "OBS closed" };

  function pct(v) { return Math.round(v * 10000) / 100 + "%"; }

  function sceneList(p, h) {
    var idx = p.index;
    var shown = p.view || idx.program_scene;
    return h`<section class="panel ep-scenes"><header><h2>Scenes</h2></header><ul class="ep-list">${(idx.scenes || []).map(function (s) {
      var prog = s.uuid === idx.program_scene, picked = s.uuid === shown;
      return h`<li class="${picked ? "picked" : ""}"><button type="button" class="ep-scene" data-act="edit-pick" data-id="${s.uuid}" aria-pressed="${picked ? "true" : "false"}">
        <span class="ep-name">${s.name}</span>${prog ? h`<span class="chip chip-program">Program</span>` : null}</button>
        ${picked && !prog && s.switch !== false ? h`<button type="button" class="btn small primary" data-act="edit-switch" data-id="${s.uuid}" ${QV.raw(p.switching || p.isStale() ? "disabled" : "")}>${p.switching ? "Switching\u2026" : "Switch to scene"}</button>` : null}</li>`;
    })}</ul></section>`;
  }

  function canvasOf(p) {
    var c = (p.layout && p.layout.canvas) || (p.index && p.index.canvas) || {};
    return { w: c.w > 0 ? c.w : 1920, h: c.h > 0 ? c.h : 1080 };
  }

  function preview(p, h) {
    var cv = canvasOf(p);
    var pic = p.picture ? h`<img class="ep-pic ${p.pictureOld() || p.isStale() ? "old" : ""}" alt="What OBS shows" src="${p.picture}">` :
      h`<div class="ep-nopic">${p.index && p.index.grant ? "Waiting for a picture\u2026" : ""}</div>`;
    var boxes = null;
    if (p.layout) {
      boxes = (p.layout.items || []).filter(function (it) { return it.visible !== false; }).map(function (it) {
        var b = QVEdit.itemBox(it);
        var sel = p.layout.sel === it.id;
        return h`<div class="ep-item ${sel ? "sel" : ""} ${it.locked ? "locked" : ""}" data-item="${it.id}" role="button" tabindex="0" aria-label="${it.name}" aria-pressed="${sel ? "true" : "false"}" aria-describedby="ep-keys"
          style="left:${pct(b.x / cv.w)};top:${pct(b.y / cv.h)};width:${pct(b.w / cv.w)};height:${pct(b.h / cv.h)}"><span>${it.name}</span>${sel ? QV.raw('<i class="hd tl"></i><i class="hd tr"></i><i class="hd bl"></i><i class="hd br"></i>') : null}</div>`;
      });
    }
    var sel = p.layout && p.layout.sel !== null && p.layout.sel !== undefined ? p.canReorder(p.layout.sel) : null;
    var tools = p.layout
      ? h`<div class="ep-tools"><span class="muted ep-hint" id="ep-keys">Drag an item, or pick one with Enter and use the arrow keys. Changes go to OBS at once.</span>
          ${sel ? h`<span class="ep-order" role="group" aria-label="Order"><button type="button" class="btn small ghost" data-act="edit-front" ${QV.raw(sel.front ? "" : "disabled")}>Bring forward</button><button type="button" class="btn small ghost" data-act="edit-back-step" ${QV.raw(sel.back ? "" : "disabled")}>Send backward</button></span>` : null}
          <button type="button" class="btn small ep-undo" data-act="edit-undo" ${QV.raw(p.layout.canUndo ? "" : "disabled")}>Undo</button>
          <button type="button" class="btn small primary" data-act="edit-done">Done</button></div>`
      : h`<div class="ep-tools"><button type="button" class="btn small" data-act="edit-layout" ${QV.raw(p.canAdjust() ? "" : 'disabled aria-describedby="ep-why"')}>Adjust layout</button>
          ${p.adjustWhy() ? h`<span class="muted ep-hint" id="ep-why">${p.adjustWhy()}</span>` : null}
          ${p.index && p.index.can && p.index.can.vcam ? h`<button type="button" class="btn small ghost" data-act="edit-vcam" ${QV.raw(p.vcamming ? "disabled" : "")}>${p.index.vcam_on ? "Turn virtual camera off" : "Turn virtual camera on"}</button>` : null}</div>`;
    var ask = p.askVcamOff ? h`<div class="note fx-may ep-ask"><p>Turn OBS's virtual camera off? If LIVE Studio or a call uses it, they lose your picture.</p>
      <button type="button" class="btn small" data-act="edit-vcam-off">Turn it off</button><button type="button" class="btn small ghost" data-act="edit-vcam-keep">Keep it on</button></div>` : null;
    return h`<section class="panel ep-preview"><header><h2>${p.layout ? "Adjust layout: " + (p.layout.name || "") : "Preview"}</h2>
        <span class="muted">${p.isStale() ? "Not up to date" : p.view && p.view !== p.index.program_scene ? "Not on Program" : "Program"}</span></header>
      <div class="ep-canvas ${p.layout ? "adjusting" : ""}" style="aspect-ratio:${cv.w} / ${cv.h}">${pic}${boxes}</div>${tools}${ask}</section>`;
  }

  function sources(p, h) {
    var rows = (p.items && p.items.rows) || [];
    return h`<section class="panel ep-sources"><header><h2>Sources on Program</h2></header>${rows.length ? h`<ul class="rows">${rows.map(function (r) {
      return h`<li><span class="ep-name">${r.name}</span>${r.locked ? h`<span class="chip">Locked</span>` : null}
        <button type="button" class="btn small ghost eye ${r.visible ? "on" : ""}" data-act="edit-eye" data-id="${r.id}" aria-pressed="${r.visible ? "true" : "false"}" ${QV.raw(p.eyeing[p.items.scene + "/" + r.id] ? "disabled" : "")}>${r.visible ? "Shown" : "Hidden"}</button></li>`;
    })}</ul>` : h`<p class="muted">No sources yet.</p>`}</section>`;
  }

  function mixer(p, h) {
    var m = p.meters;
    var off = !p.metersFresh();
    var rows = m ? m.rows : [];
    return h`<section class="panel ep-mixer"><header><h2>Audio in OBS</h2>${off && m ? h`<span class="muted">Not up to date</span>` : null}</header>
      ${rows.length ? h`<ul class="ep-mix">${rows.map(function (r) {
        var w = r.muted ? 0 : QV.meterDb(r.peak);
        return h`<li class="${r.muted ? "muted-row" : ""}"><span class="ep-name">${r.name}</span>
          <span class="meter"><i style="width:${Math.round(w * 100)}%"></i></span>
          ${r.db !== null ? h`<input type="range" class="ep-fader" min="-60" max="20" step="1" value="${r.db}" data-src="${r.uuid}" aria-label="${r.name} volume" ${QV.raw(off || p.volumes[r.uuid] ? "disabled" : "")}>` : h`<span></span>`}
          <button type="button" class="btn small ep-mute ${r.muted ? "on" : ""}" data-act="edit-mute" data-id="${r.uuid}" aria-pressed="${r.muted ? "true" : "false"}" ${QV.raw(off || p.muting[r.uuid] ? "disabled" : "")}>${r.muted ? "Unmute" : "Mute"}</button></li>`;
      })}</ul>` : h`<p class="muted">${m ? "No audio sources." : "Reading the audio sources\u2026"}</p>`}</section>`;
  }

  function soundcheck(p, h, o) {
    var s = p.sc, text = p.scText();
    return h`<section class="panel ep-sc"><header><h2>Sound check</h2></header>
      <p class="muted">Take five seconds of what OBS sends and listen to it here, once.</p>
      ${text ? h`<p class="ep-sc-text">${text}</p>` : null}
      <div class="actions"><button type="button" class="btn small" data-act="edit-sc-capture" ${QV.raw(o.live ? "disabled" : "")}>${s ? "Take a new clip" : "Capture"}</button>
        ${s && s.state === "ready" && s.play ? h`<button type="button" class="btn small primary" data-act="edit-sc-play">Play once</button>` : null}
        ${s && s.state === "ready" && !s.play && s.stop ? h`<button type="button" class="btn small" data-act="edit-sc-stop">Stop feed to Streaming PC</button>` : null}</div>
      ${o.scNote ? h`<p class="note fx-may">${o.scNote}</p>` : null}</section>`;
  }

  // o: { name (the Streaming PC), live }
  function draw(p, o) {
    var h = QV.h;
    o = o || {};
    var idx = p.index;
    var st = idx ? idx.state : "";
    var head = h`${o.header || null}<header class="ep-top"><button type="button" class="btn small ghost" data-act="edit-back">\u2190 Back</button>
      <div><h1>Scenes on ${o.name || "your Streaming PC"}</h1><p class="muted">${p.lost ? "Your Streaming PC isn't answering right now." : "Changes here happen in OBS at once."}</p></div>
      ${idx ? h`<span class="chip ${st === "live" ? "chip-live" : st === "idle" ? "chip-ok" : "chip-wait"}">${STATE_WORDS[st] || st}</span>` : null}</header>`;
    var note = p.note ? h`<p class="note fx-may ep-note" role="status">${p.note}</p>` : null;
    if (!idx) {
      var why = p.refused ? p.sentence(p.refused) : "Asking your Streaming PC for its scenes\u2026";
      return h`<div class="edit-page">${head}${note}<section class="card ep-empty"><p>${why}</p></section></div>`;
    }
    if (!idx.grant) {
      return h`<div class="edit-page">${head}<section class="card ep-empty"><h2>Turn on control on your Streaming PC</h2>
        <p>${p.sentence("not_allowed")}</p><p class="muted">Control can only be turned on there, so nobody can take over your scenes from another PC.</p></section></div>`;
    }
    return h`<div class="edit-page">${head}${note}<div class="ep-grid">${sceneList(p, h)}<div class="ep-center">${preview(p, h)}${mixer(p, h)}</div>
      <div class="ep-side">${sources(p, h)}${soundcheck(p, h, o)}
      <p class="ep-revoke"><button type="button" class="link" data-act="edit-revoke">Turn control off</button></p></div></div></div>`;
  }

  // Presses, item drags and arrow keys of the panel page. hooks: { act(name,
  // el) for presses the page answers itself }.
  function wire(root, p, hooks) {
    var acts = {
      "edit-pick": function (el) { p.pickView(el.getAttribute("data-id")); },
      "edit-switch": function (el) { p.switchTo(el.getAttribute("data-id")); },
      "edit-layout": function () { p.startLayout(); },
      "edit-undo": function () { p.undo(); },
      "edit-front": function () { if (p.layout) p.reorder(p.layout.sel, 1); },
      "edit-back-step": function () { if (p.layout) p.reorder(p.layout.sel, -1); },
      "edit-done": function () { p.doneLayout(); },
      "edit-mute": function (el) {
        var id = el.getAttribute("data-id");
        var row = p.meters && p.meters.rows.find(function (r) { return r.uuid === id; });
        if (row) p.mute(id, !row.muted);
      },
      "edit-eye": function (el) {
        var id = Number(el.getAttribute("data-id"));
        var row = p.items && p.items.rows.find(function (r) { return r.id === id; });
        if (row) p.eye(p.items.scene, id, row.source, !row.visible);
      },
      "edit-vcam": function () { p.vcam(!(p.index && p.index.vcam_on)); },
      "edit-vcam-off": function () { p.vcam(false, true); },
      "edit-vcam-keep": function () { p.askVcamOff = false; hooks.redraw(); },
      "edit-sc-capture": function () { p.scCapture(); },
      "edit-sc-play": function () { p.scPlay(); }
    };
    QV.wireActs(root, new Proxy(acts, { get: function (t, k) { return t[k] || function (el) { hooks.act(k, el); }; } }));
    root.addEventListener("change", function (ev) {
      var t = ev.target;
      if (t.classList && t.classList.contains("ep-fader")) p.volume(p.index && p.index.program_scene, t.getAttribute("data-src"), Number(t.value));
    });
    var scale = function () {
      var c = root.querySelector(".ep-canvas");
      var cv = canvasOf(p);
      return c ? c.getBoundingClientRect().width / cv.w : 1;
    };
    root.addEventListener("pointerdown", function (ev) {
      var el = ev.target.closest && ev.target.closest(".ep-item");
      if (!el || !p.layout || ev.button !== 0) return;
      ev.preventDefault();
      var k = scale();
      if (!p.dragStart(Number(el.getAttribute("data-item")), { x: ev.clientX / k, y: ev.clientY / k })) return;
      var move = function (e) { p.dragTo({ x: e.clientX / k, y: e.clientY / k }, k, e.altKey); };
      var up = function () {
        window.removeEventListener("pointermove", move, true);
        window.removeEventListener("pointerup", up, true);
        p.dragEnd();
      };
      window.addEventListener("pointermove", move, true);
      window.addEventListener("pointerup", up, true);
    });
    // Keyboard, on the focused item: Enter or Space picks it, the arrow keys
    // move it (Shift: ten times the step), Enter drops it where it is and
    // Escape puts it back. Each move goes to OBS as a drag's would.
    var grab = null;
    var tell = function (text) { if (hooks.say) hooks.say(text); };
    root.addEventListener("keydown", function (ev) {
      var l = p.layout;
      var el = ev.target.closest && ev.target.closest(".ep-item");
      if (!l || !el) { grab = null; return; }
      var it = l.items.find(function (x) { return x.id === Number(el.getAttribute("data-item")); });
      if (!it) return;
      var at = it.pos ? { x: it.pos.x, y: it.pos.y } : { x: 0, y: 0 };
      var held = grab && grab.id === it.id;
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        if (held) { grab = null; tell(it.name + " dropped."); return; }
        p.select(it.id);
        if (it.locked) { tell(QVEdit.sentence("locked")); return; }
        grab = { id: it.id, from: at, moved: false };
        tell(it.name + " picked. Arrow keys move it, with Shift in bigger steps. Enter drops it, Escape puts it back.");
        return;
      }
      if (ev.key === "Escape" && held) {
        ev.preventDefault();
        ev.stopPropagation();
        if (grab.moved) p.move(it.id, grab.from, { key: true });
        grab = null;
        tell(it.name + " put back.");
        return;
      }
      var dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[ev.key];
      if (!dir || (l.sel !== it.id && !held) || it.locked) return;
      ev.preventDefault();
      var step = ev.shiftKey ? 10 : 1;
      if (held) grab.moved = true;
      p.move(it.id, { x: at.x + dir[0] * step, y: at.y + dir[1] * step }, { key: true });
    });
    root.addEventListener("click", function (ev) {
      var el = ev.target.closest && ev.target.closest(".ep-item");
      if (el && p.layout) { p.select(Number(el.getAttribute("data-item"))); var f = root.querySelector('.ep-item[data-item="' + el.getAttribute("data-item") + '"]'); if (f) f.focus(); }
    });
  }

  return { draw: draw, wire: wire, STATE_WORDS: STATE_WORDS };
})();

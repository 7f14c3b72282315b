// Quorvane web application: the catalogue of problems the fix-it guide knows.
// One entry per failure mode, in the order the guide lists them. Texts use
// three sample words that rendering replaces: "Fortnite" (the game),
// "BRELM-LIVE" (the Streaming PC) and "BRELM-PLAY" (the Gaming PC).
"use strict";

var FIXES = (function () {
  function e(group, label, sev, pc, msg, more) {
    var o = { group: group, label: label, sev: sev, pc: pc, bar: null, when: "", msg: msg, hint: null, btn: null,
      alt: null, after: null, undo: false, manual: [], real: "" };
    return Object.assign(o, more || {});
  }
  return {
    "not-found": e("Connection", "Live PC not found", "setup", "Play PC",
      "Can't find your streaming PC. Is it on, with OBS open?", {
        bar: "grey Can't reach BRELM-LIVE", when: "the link has been down for 5 s while sending",
        btn: "Look again", manual: [
          "Turn the streaming PC on and open OBS there.",
          "Put both PCs on the same network (same router).",
          "Still nothing: on the Connect screen, type the address Quorvane shows on your streaming PC (in OBS: Docks > Quorvane) into Address."],
        real: "the sender retries by itself; the button only asks again now" }),
    "firewall": e(null, "Firewall blocked", "setup", "Both",
      "Windows Firewall is stopping your gaming PC from reaching this PC.", {
        manual: ["Open Windows Security > Firewall > Allow an app, and tick Quorvane for Private networks."] }),
    "code-wrong": e(null, "Pairing code wrong", "setup", "Play PC",
      "That code doesn't match. Check the 6 digits on your other PC and type them again.", {
        btn: "Try again", when: "the pairing answer says the code doesn't match", manual: [
          "After 3 wrong tries the code closes. On your streaming PC open OBS > Docks > Quorvane and press Get a code (or Details > Connect another PC if it was set up before). If the panel still shows the code screen, press New code there. Type the new code."] }),
    "code-expired": e(null, "Pairing code expired", "setup", "Live PC", "That code ran out after 10 minutes.", {
      btn: "New code", manual: ["Press New code in the Quorvane panel and type the new code."] }),
    "version": e(null, "Version mismatch", "setup", "Both", "Your two PCs have different Quorvane versions.", {
      btn: "Update this PC", hint: "Update takes about a minute. Quorvane never updates a PC while you are live.",
      manual: ["Open Quorvane on the other PC and press Update. It takes about a minute.",
        "While you are live, the update waits until your stream ends."] }),
    "obs": e("OBS", "OBS not running", "setup", "Live PC",
      "OBS isn't open on this PC. Your feed is arriving, but nothing can go live until OBS is open.", {
        manual: ["Open OBS on this PC."] }),
    "obs-waiting": e(null, "\u21b3 OBS waiting for a click", "setup", "Live PC",
      "OBS is open but waiting for an answer to a question on screen.", { manual: ["Answer the question OBS shows."] }),
    "plugin": e(null, "\u21b3 OBS plugin missing", "setup", "Live PC",
      "OBS is open, but the Quorvane part isn't installed in it.", { manual: ["Run the Quorvane setup on this PC again."] }),
    "game-lost": e("Picture", "Game window lost", "now", "Both",
      "Can't find Fortnite. Viewers see your paused screen.", {
        btn: "Fix it", hint: "Fix it looks for the game again right now.", manual: [
          "Click back into your game. If it closed, start it again. The picture comes back by itself."] }),
    "feed-lost": e(null, "\u21b3 game stopped arriving (Live PC)", "now", "Live PC",
      "Your game hasn't arrived for 10 seconds. Viewers see your paused screen.", {
        manual: ["Check that Quorvane is still sending on BRELM-PLAY."] }),
    "whole-screen": e(null, "\u21b3 only whole screen possible", "now", "Play PC",
      "Can't see only the game right now. While you are live, viewers get your Be Right Back screen instead of your whole screen.", {
        manual: ["Put the game in front, or choose My whole screen."] }),
    "anticheat": e(null, "Game blocks capture", "now", "Play PC",
      "Valorant doesn't let its window be captured. Viewers see your Be Right Back screen.", {
        manual: ["Choose My whole screen for this game."] }),
    "pc-busy": e("Performance", "Graphics card too busy", "may", "Play PC",
      "Your gaming PC is too busy to send smoothly. Viewers may see stutter.", {
        btn: "Make it lighter", hint: "Make it lighter drops the picture to 720p. Your game is not changed.", manual: [
          "Cap the game's frame rate a little below what your PC reaches. That leaves room for sending.",
          "Close other things using the graphics card (browser video, a second game)."] }),
    "gpu-hot": e(null, "\u21b3 graphics card too hot", "may", "Play PC",
      "Your graphics card is very hot and slowing down. Viewers may see stutter.", {
        manual: ["Check the PC's fans and airflow."] }),
    "no-encoder": e(null, "\u21b3 no fast sender on this PC", "may", "Play PC",
      "This PC's graphics card can't encode video, so nothing can be sent. Quorvane needs an NVIDIA or AMD graphics card.", {
        manual: ["Update the graphics driver."] }),
    "quiet": e("Sound", "Game sound too quiet", "now", "Play PC",
      "Game sound is very quiet. Viewers can't hear the game.", {
        btn: "Fix it", hint: "Fix it raises Fortnite in the Windows mixer to 100%. Your headset volume is not touched.",
        undo: true }),
    "quiet-game": e(null, "\u21b3 game itself turned down", "now", "Play PC",
      "Fortnite itself is turned down. Raise Master Volume in Fortnite's sound settings, or let Quorvane boost it.", {
        btn: "Boost it", hint: "Boost it makes the game louder for viewers only. You hear no difference.",
        manual: ["Best fix: Fortnite \u2192 Settings \u2192 Audio \u2192 Master Volume up."], undo: true }),
    "silent": e(null, "\u21b3 no game sound at all", "now", "Play PC",
      "Can't hear Fortnite at all. It may be playing through a different sound device.", {
        btn: "Send everything I hear", hint: "Send everything I hear also sends Discord and music to viewers.",
        manual: ["Check the game isn't muted in the Windows volume mixer.",
          "Using SteelSeries Sonar or similar: set the game's output to your normal headset."], undo: true }),
    "no-sound": e(null, "\u21b3 Live PC hears nothing", "now", "Both",
      "Your other PC didn't hear the test sound. Viewers may hear nothing.", {
        manual: ["On your other PC, open OBS and check the Quorvane source isn't muted in the Audio Mixer.",
          "Check the sound the Quorvane source sends is set to Monitor and Output or Output only.",
          "Then press Play test sound again."] }),
    "capture-blocked": e(null, "\u21b3 capture blocked", "now", "Play PC",
      "Quorvane can't see your screen right now. Your other PC may be getting a black picture.", {
        manual: ["Close the program that blocks screen capture."] }),
    "mic": e(null, "Mic silent", "may", "Play PC", "Your mic has been silent for a minute.", {
      manual: ["Check that your mic is not muted."] }),
    "slow": e("Network", "Network too slow for 1080p60", "may", "Both",
      "Your connection can't carry this quality. Viewers may see blocks.", {
        manual: ["Use a cable between both PCs and the router, or pick a lower quality in Settings."] }),
    "wifi": e(null, "Wi-Fi drops", "now", "Both",
      "Your game stopped arriving. Viewers see your paused screen. It comes back by itself.", {
        manual: ["Use a cable for at least one of the two PCs."] }),
    "unknown": e("Live status", "Live status unknown", "unknown", "Both",
      "Quorvane can't tell right now whether you are live. Treat yourself as live.", {
        btn: "Why?", manual: ["Quorvane keeps checking every 2 seconds. Nothing to press.",
          "To be sure, look at your streaming PC or open your channel on your phone."] }),
    "blind": e(null, "\u21b3 live somewhere Quorvane can't see", "unknown", "Live PC",
      "TikTok LIVE Studio is open. Quorvane can't see whether it is live, so check there before you trust \"Not live\".", {
        manual: ["Look at TikTok LIVE Studio itself."] }),
    "dongle": e("Console", "Dongle unplugged", "now", "Play PC",
      "The USB capture device was unplugged. Plug it back into the same USB port.", {
        manual: ["Plug the capture device back in."] }),
    "no-signal": e(null, "\u21b3 no picture from the console", "now", "Play PC",
      "No picture from the console. Is it on? On a PlayStation, turn off HDCP in Settings.", {
        manual: ["Turn the console on."] })
  };
})();

// The page's folder buttons, onTracksDiscovered and its settings, in Node on a small stand-in
// for the DOM and the native bridge (each native call answers when the test says so).
// Usage: node PageShellTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const fs = require("fs");
const vm = require("vm");
const path = require("path");

const sourceDir = process.argv[2];
const pageScript = fs.readFileSync(path.join(sourceDir, "ui/src/app.js"), "utf8");

//------------------------------------------------------------------------------
class FakeElement {
  constructor(tag, id) {
    this.tagName = tag.toUpperCase();
    this.id = id || "";
    this.children = [];
    this.parent = null;
    this.dataset = {};
    this.style = {};
    this.hidden = false;
    this.className = "";
    this.ownText = "";
    this.checked = false;
    this.value = "";
    this.listeners = {};
    const classes = new Set();
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
      toggle: (c, on) => { if (on === undefined) on = !classes.has(c); if (on) classes.add(c); else classes.delete(c); return on; }
    };
  }
  get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(""); }
  set textContent(text) { this.children.forEach((c) => { c.parent = null; }); this.children = []; this.ownText = String(text); }
  appendChild(child) { child.parent = this; this.children.push(child); return child; }
  remove() { if (this.parent) { this.parent.children = this.parent.children.filter((c) => c !== this); this.parent = null; } }
  querySelector(selector) {
    const [tag, cls] = selector.split(".");
    for (const child of this.children) {
      if (child.tagName === tag.toUpperCase() && (!cls || child.className === cls)) return child;
      const inner = child.querySelector(selector);
      if (inner) return inner;
    }
    return null;
  }
  addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); }
  fire(type) { (this.listeners[type] || []).forEach((fn) => fn({ target: this, preventDefault() {} })); }
}

function makePage(options) {
  const elements = {};
  const add = (tag, id) => (elements[id] = new FakeElement(tag, id));
  ["input-path", "output-path", "backup-path", "progress-text", "revision", "drop-message", "error-title", "error-message"].forEach((id) => add("span", id));
  ["browse-input", "browse-output", "clear-output", "browse-backup", "start", "analyze", "cancel", "error-close"].forEach((id) => add("button", id));
  const dialog = add("dialog", "error-dialog");
  dialog.showModal = () => { dialog.open = true; };
  dialog.close = () => { dialog.open = false; };
  ["limiter", "limiter-mp3", "backup-enabled", "target"].forEach((id) => add("input", id));
  add("div", "progress-bar");
  const rows = add("tbody", "track-rows");
  rows.appendChild(new FakeElement("tr")).className = "empty";

  const documentListeners = {};
  const document = {
    body: new FakeElement("body"),
    getElementById: (id) => elements[id] || null,
    createElement: (tag) => new FakeElement(tag),
    addEventListener: (type, fn) => { (documentListeners[type] = documentListeners[type] || []).push(fn); }
  };

  const calls = [];
  const bridge = {
    getNativeFunction: (name) => (...args) => new Promise((resolve, reject) => {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)), resolve, reject });
    }),
    getInitialisationData: () => ["1.1.1"],
    hasNativeFunction: () => true
  };

  const storage = new Map(Object.entries(options.storage || {}));
  const localStorage = { getItem: (k) => (storage.has(k) ? storage.get(k) : null), setItem: (k, v) => storage.set(k, String(v)) };

  const window = { pegelwerkBridge: bridge, localStorage };
  const context = vm.createContext({ window, document, setTimeout, clearTimeout, Promise, Map, Array, Object, String,
                                     Number, Math, isFinite, JSON, console });
  vm.runInContext(pageScript, context);
  (documentListeners.DOMContentLoaded || []).forEach((fn) => fn());

  return {
    window, elements, calls, storage,
    callsTo: (name) => calls.filter((c) => c.name === name),
    trackRows: () => rows.children.filter((r) => r.className !== "empty").map((r) => r.track)
  };
}

//------------------------------------------------------------------------------
let failures = 0;
function check(condition, what) {
  if (!condition) { failures++; console.error("FAIL: " + what); }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const settle = async () => { for (let i = 0; i < 5; ++i) await new Promise((r) => setImmediate(r)); };

const defaults = { backup_enabled: false, backup_path: "", show_file_format: false, show_peak_levels: false,
                   show_overwrite_confirmation: true, enable_limiter: true, enable_limiter_for_mp3: true,
                   analytics_consented: false, analytics_declined: false, analytics_open_count: 0, analytics_timestamp: 0 };

async function main() {
  // onTracksDiscovered: each entry becomes a track keyed by its path; a listed path is updated.
  {
    const page = makePage({});
    page.window.onTracksDiscovered({ files: [
      { filename: "a.wav", path: "/m/Album/a.wav", extension: ".wav", inputPath: "/m" },
      { filename: "B.FLAC", path: "/m/Album/CD2/B.FLAC", extension: ".flac", inputPath: "/m" }] });
    page.window.onTracksDiscovered({ files: [
      { filename: "a.wav", path: "/m/Album/a.wav", extension: ".wav" },
      { filename: "c.mp3", path: "/m/Album/c.mp3", extension: ".mp3", inputPath: "/m" }] });
    page.window.onTracksDiscovered(null);
    page.window.onTracksDiscovered({});

    check(same(page.trackRows(), [
      { filePath: "/m/Album/a.wav", inputPath: "", filename: "a.wav", fileExtension: ".wav" },
      { filePath: "/m/Album/CD2/B.FLAC", inputPath: "/m", filename: "B.FLAC", fileExtension: ".flac" },
      { filePath: "/m/Album/c.mp3", inputPath: "/m", filename: "c.mp3", fileExtension: ".mp3" }]),
          "discovered tracks listed once each, in order, the repeated one updated");
  }

  // Settings are read at start and shown; the target comes from the page's own storage.
  {
    const page = makePage({ storage: { "pegelwerk.target": "-40" } });
    const [load] = page.callsTo("getAllSettings");
    check(load !== undefined, "settings are read at start");
    load.resolve(Object.assign({}, defaults, { enable_limiter: false, backup_enabled: true, backup_path: "/safe" }));
    await settle();
    check(page.elements["limiter"].checked === false && page.elements["limiter-mp3"].checked === true, "limiter switches shown");
    check(page.elements["backup-enabled"].checked === true, "backup switch shown");
    check(page.elements["backup-path"].dataset.path === "/safe" && page.elements["backup-path"].textContent === "/safe", "backup folder shown");
    check(page.elements["target"].value === "-30", "a stored target out of range is held to -30");

    // A switch written back: all seven options, the changed one included.
    page.elements["limiter-mp3"].checked = false;
    page.elements["limiter-mp3"].fire("change");
    const [save] = page.callsTo("setUISettings");
    check(save !== undefined && same(save.args, [{ backup_enabled: true, backup_path: "/safe", show_file_format: false,
          show_peak_levels: false, show_overwrite_confirmation: true, enable_limiter: false, enable_limiter_for_mp3: false }]),
          "setUISettings gets the seven options: " + JSON.stringify(save && save.args));

    for (const [typed, kept] of [["-14", "-14"], ["-7", "-8"], ["-12.6", "-13"], ["abc", "-12"], ["", "-12"]]) {
      page.elements["target"].value = typed;
      page.elements["target"].fire("change");
      check(page.elements["target"].value === kept && page.storage.get("pegelwerk.target") === kept, "target " + typed + " kept as " + kept);
    }
  }

  // Without an answer from the settings (a failed call), the defaults are shown.
  {
    const page = makePage({});
    page.callsTo("getAllSettings")[0].reject(new Error("no bridge"));
    await settle();
    check(page.elements["limiter"].checked === true && page.elements["backup-enabled"].checked === false, "defaults shown");
    check(page.elements["target"].value === "-12", "default target");
  }

  // Folder buttons: input scans the chosen folder afresh; output and backup are remembered.
  {
    const page = makePage({});
    page.window.onTracksDiscovered({ files: [{ filename: "old.wav", path: "/old/old.wav", extension: ".wav", inputPath: "/" }] });

    page.elements["browse-input"].fire("click");
    page.callsTo("browseForInputPath")[0].resolve({});
    await settle();
    check(page.callsTo("getAudioFilesInDirectory").length === 0 && page.trackRows().length === 1, "a cancelled dialog changes nothing");

    page.elements["browse-input"].fire("click");
    page.callsTo("browseForInputPath")[1].resolve({ path: "/m/Album" });
    await settle();
    check(page.elements["input-path"].dataset.path === "/m/Album", "input folder shown");
    check(same(page.callsTo("getAudioFilesInDirectory").map((c) => c.args), [["/m/Album"]]), "the chosen folder is scanned");
    check(page.trackRows().length === 0, "the tracks of the former folder are gone");

    page.elements["browse-output"].fire("click");
    page.callsTo("browseForOutputPath")[0].resolve({ path: "/out" });
    await settle();
    check(page.elements["output-path"].dataset.path === "/out" && page.elements["clear-output"].hidden === false, "output folder shown");
    page.elements["clear-output"].fire("click");
    check(page.elements["output-path"].dataset.path === "" && page.elements["output-path"].textContent === "In place", "back to in place");

    page.callsTo("getAllSettings")[0].resolve(defaults);
    await settle();
    page.elements["browse-backup"].fire("click");
    page.callsTo("browseForBackupPath")[0].resolve({ path: "/bak" });
    await settle();
    const saves = page.callsTo("setUISettings");
    check(saves.length === 1 && saves[0].args[0].backup_path === "/bak" && saves[0].args[0].backup_enabled === true,
          "a chosen backup folder is stored and switched on");
    check(page.elements["backup-enabled"].checked === true && page.elements["backup-path"].textContent === "/bak", "backup shown");
  }

  // A job gets the backup folder only while the backup is switched on.
  {
    const page = makePage({});
    page.callsTo("getAllSettings")[0].resolve(Object.assign({}, defaults, { backup_enabled: false, backup_path: "/bak" }));
    page.window.onTracksDiscovered({ files: [{ filename: "a.wav", path: "/m/A/a.wav", extension: ".wav", inputPath: "/m" }] });
    await settle();

    const backupArgument = () => {
      page.elements["start"].fire("click");
      const starts = page.callsTo("startProcessing");
      const args = starts[starts.length - 1].args;
      starts[starts.length - 1].resolve("done");
      return args[2];
    };

    check(page.elements["start"].disabled === false, "a discovered track enables Start");
    check(backupArgument() === "", "no backup folder while the backup is off");
    await settle();
    page.elements["backup-enabled"].checked = true;
    page.elements["backup-enabled"].fire("change");
    check(backupArgument() === "/bak", "the backup folder once it is on");
  }

  if (failures === 0) console.log("page shell test passed");
  process.exit(failures === 0 ? 0 : 1);
}

main();

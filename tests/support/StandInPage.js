// A small stand-in for the DOM and the native bridge on which the page's own script
// (ui/src/app.js) runs in Node, and the checks the page tests report with.
"use strict";

const fs = require("fs");
const vm = require("vm");
const path = require("path");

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
  insertBefore(child, reference) {
    if (reference === null) return this.appendChild(child);
    const at = this.children.indexOf(reference);
    if (at < 0) throw new Error("insertBefore: the reference is not a child");
    child.parent = this;
    this.children.splice(at, 0, child);
    return child;
  }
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

/** A clock whose timers run only when the test moves it with advance(ms). */
function makeManualClock() {
  let now = 0;
  let timers = [];
  return {
    setTimeout: (fn, ms) => { const t = { fn, at: now + ms }; timers.push(t); return t; },
    clearTimeout: (t) => { timers = timers.filter((x) => x !== t); },
    advance: (ms) => {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      due.forEach((t) => t.fn());
    }
  };
}

/**
 * Runs ui/src/app.js (from sourceDir) on a stand-in page and starts it (DOMContentLoaded).
 * Each native call is recorded in `calls` as { name, args, resolve, reject } and answers only
 * when the test resolves or rejects it.
 * options.storage: what the page's localStorage holds at start (default: nothing);
 * options.clock: the page's setTimeout and clearTimeout (default: Node's own).
 */
function loadPage(sourceDir, options) {
  const pageScript = fs.readFileSync(path.join(sourceDir, "ui/src/app.js"), "utf8");
  const elements = {};
  const add = (tag, id) => (elements[id] = new FakeElement(tag, id));
  ["input-path", "output-path", "backup-path", "backup-error", "progress-text", "progress-count", "revision", "drop-message",
   "error-title", "error-message", "target-error", "confirm-message"].forEach((id) => add("span", id));
  ["browse-input", "browse-output", "clear-output", "browse-backup", "start", "analyze", "cancel", "error-close",
   "confirm-overwrite", "confirm-cancel"].forEach((id) => add("button", id));
  ["error-dialog", "confirm-dialog"].forEach((id) => {
    const dialog = add("dialog", id);
    dialog.open = false;
    dialog.showModal = () => { dialog.open = true; };
    dialog.close = () => { if (dialog.open) { dialog.open = false; dialog.fire("close"); } };
  });
  ["limiter", "limiter-mp3", "backup-enabled", "ask-overwrite", "target", "confirm-dont-ask"].forEach((id) => add("input", id));
  add("div", "warning-message");
  add("div", "progress-bar");
  const rows = add("tbody", "track-rows");
  rows.appendChild(new FakeElement("tr")).className = "empty";

  const body = new FakeElement("body");
  const documentListeners = {};
  const document = {
    body,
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

  const clock = options.clock || { setTimeout, clearTimeout };
  const window = { pegelwerkBridge: bridge, localStorage };
  const context = vm.createContext({ window, document, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
                                     Promise, Map, Array, Object, String, Number, Math, isFinite, JSON, console });
  vm.runInContext(pageScript, context);
  (documentListeners.DOMContentLoaded || []).forEach((fn) => fn());

  /** Hands an event to the document's listeners (a key press: { key: "Escape" }); true when one
      of them called preventDefault. */
  const fireDocument = (type, fields) => {
    let prevented = false;
    const event = Object.assign({ preventDefault() { prevented = true; } }, fields);
    (documentListeners[type] || []).forEach((fn) => fn(event));
    return prevented;
  };

  return { window, body, elements, rows, calls, storage, fireDocument };
}

//------------------------------------------------------------------------------
let failures = 0;
function check(condition, what) {
  if (!condition) { failures++; console.error("FAIL: " + what); }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const settle = async () => { for (let i = 0; i < 5; ++i) await new Promise((r) => setImmediate(r)); };

/** Ends the test: exit status 0 (and the given line) when every check passed. */
function finish(passedLine) {
  if (failures === 0) console.log(passedLine);
  process.exit(failures === 0 ? 0 : 1);
}

module.exports = { FakeElement, makeManualClock, loadPage, check, same, settle, finish };

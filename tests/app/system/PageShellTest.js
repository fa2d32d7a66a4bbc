// The page's folder buttons, onTracksDiscovered and its settings, in Node on a small stand-in
// for the DOM and the native bridge (each native call answers when the test says so).
// Usage: node PageShellTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const path = require("path");
const { loadPage, check, same, settle, finish } = require(path.join(__dirname, "../../support/StandInPage.js"));

const sourceDir = process.argv[2];

//------------------------------------------------------------------------------
function makePage(options) {
  const { window, elements, rows, calls, storage } = loadPage(sourceDir, { storage: options.storage });

  return {
    window, elements, calls, storage,
    callsTo: (name) => calls.filter((c) => c.name === name),
    trackRows: () => rows.children.filter((r) => r.className !== "empty").map((r) => r.track)
  };
}

//------------------------------------------------------------------------------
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
      { filePath: "/m/Album/c.mp3", inputPath: "/m", filename: "c.mp3", fileExtension: ".mp3" },
      { filePath: "/m/Album/CD2/B.FLAC", inputPath: "/m", filename: "B.FLAC", fileExtension: ".flac" }]),
          "discovered tracks listed once each, in table order, the repeated one updated");
  }

  // The table is sorted by folder (a folder's tracks before its sub-folders'), then by file
  // name in natural order without regard to letter case, whatever order the tracks come in;
  // a job gets them in that order, and later records replace their rows in place.
  {
    const page = makePage({});
    const discovered = ["/m/Album/04 Four.wav", "/m/Album/CD10/1.wav", "/m/Album/01 One.wav", "/m/Album 2/a.wav",
                        "/m/Album/track 10.wav", "/m/Album/03 Three.wav", "/m/Album/CD2/1.wav", "/m/Album/b.flac",
                        "/m/Album/02 Two.wav", "/m/Album/A.mp3", "/m/Album/track 2.wav", "/m/album/z.wav"];
    page.window.onTracksDiscovered({ files: discovered.slice(0, 5).map((p) => ({ filename: path.posix.basename(p), path: p,
                                                                               extension: path.extname(p), inputPath: "/m" })) });
    page.window.onTracksDiscovered({ files: discovered.slice(5).map((p) => ({ filename: path.posix.basename(p), path: p,
                                                                            extension: path.extname(p), inputPath: "/m" })) });

    const tableOrder = ["/m/Album/01 One.wav", "/m/Album/02 Two.wav", "/m/Album/03 Three.wav", "/m/Album/04 Four.wav",
                        "/m/Album/A.mp3", "/m/Album/b.flac", "/m/Album/track 2.wav", "/m/Album/track 10.wav",
                        "/m/Album/CD2/1.wav", "/m/Album/CD10/1.wav", "/m/album/z.wav", "/m/Album 2/a.wav"];
    // ("album" differs from "Album" only in letter case: another folder, kept apart from it.)
    const shown = () => page.trackRows().map((t) => t.filePath);
    check(same(shown(), tableOrder), "tracks sorted by folder, then by name: " + JSON.stringify(shown()));

    page.window.captureTrackListEvent(JSON.stringify({ filename: "03 Three.wav", filePath: "/m/Album/03 Three.wav",
                                                       fileExtension: ".wav", originalLoudness: -20.5, outputPath: "/m/Album/03 Three.wav" }));
    check(same(shown(), tableOrder) && page.trackRows()[2].originalLoudness === -20.5, "a later record replaces its row in place");

    // A track that only a record names (no scan) finds its place too.
    page.window.captureTrackListEvent(JSON.stringify({ filename: "02b.wav", filePath: "/m/Album/02b.wav", fileExtension: ".wav" }));
    check(shown()[2] === "/m/Album/02b.wav", "a new record takes its sorted place: " + JSON.stringify(shown()));

    page.callsTo("getAllSettings")[0].resolve(Object.assign({}, defaults, { show_overwrite_confirmation: false }));
    await settle();
    page.elements["start"].fire("click");
    const [start] = page.callsTo("startProcessing");
    check(start !== undefined && same(start.args[6].map((t) => t.filePath), shown()), "the job gets the tracks in table order");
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

    // The field keeps what was typed (a valid target in its plain form); only a valid target
    // is stored for the next start.
    for (const [typed, shown, stored] of [["-14", "-14", "-14"], ["-7", "-7", "-14"], ["-12.6", "-12.6", "-14"],
                                          ["abc", "abc", "-14"], ["", "", "-14"], ["-9.0", "-9", "-9"]]) {
      page.elements["target"].value = typed;
      page.elements["target"].fire("change");
      check(page.elements["target"].value === shown && page.storage.get("pegelwerk.target") === stored,
            "target " + typed + " shown as " + page.elements["target"].value + ", stored " + page.storage.get("pegelwerk.target"));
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
    page.callsTo("getAllSettings")[0].resolve(Object.assign({}, defaults, { backup_enabled: false, backup_path: "/bak",
                                                                            show_overwrite_confirmation: false }));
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

  finish("page shell test passed");
}

main();

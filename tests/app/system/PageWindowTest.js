// What the window tells a user around a job, in Node on a small stand-in for the DOM and the
// native bridge: one set of outcome words on the rows and in the summary, rows of a run that
// did not finish, tracks with nothing measured, levels that round to zero, every folder the job
// touches, folders without tracks, a backup folder that holds the input, the overwrite question
// brought back, drops and folder dialogs refused during a job, and Escape as Cancel.
// Usage: node PageWindowTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const path = require("path");
const { makeManualClock, loadPage, check, same, settle, finish } = require(path.join(__dirname, "../../support/StandInPage.js"));

const sourceDir = process.argv[2];
const minus = "\u2212";
const arrow = " \u2192 ";
const n = (text) => text.replace(/-/g, minus);
const busyDrop = "A job is running; drop the folder when it has ended";
const busyDialog = "A job is running; choose the folder when it has ended";

//------------------------------------------------------------------------------
/** The page, started with the given settings, and the given tracks listed. */
async function makePage(settings, trackPaths) {
  const clock = makeManualClock();
  const { window, body, elements, rows, calls, fireDocument } = loadPage(sourceDir, { clock });
  calls.find((c) => c.name === "getAllSettings").resolve(Object.assign({
    backup_enabled: false, backup_path: "", show_overwrite_confirmation: false, enable_limiter: true,
    enable_limiter_for_mp3: true }, settings));
  await settle();
  if (trackPaths && trackPaths.length > 0)
    window.onTracksDiscovered({ files: trackPaths.map((p) => ({ filename: path.posix.basename(p), path: p,
                                                              extension: path.extname(p), inputPath: "/m" })) });
  const callsTo = (name) => calls.filter((c) => c.name === name);
  const page = {
    window, body, elements, calls, callsTo, clock, fireDocument,
    row: (filePath) => {
      const row = rows.children.find((r) => r.dataset.filePath === filePath);
      return row === undefined ? null : row.children.map((c) => c.textContent);
    },
    emptyText: () => {
      const row = rows.children.find((r) => r.className === "empty");
      return row === undefined ? null : row.textContent;
    },
    trackCount: () => rows.children.filter((r) => r.className !== "empty").length,
    strip: () => elements["progress-text"].textContent,
    shown: (id) => (elements[id].hidden ? null : elements[id].textContent),
    record: (fields) => window.captureTrackListEvent(JSON.stringify(Object.assign(
      { filename: path.posix.basename(fields.filePath), inputPath: "/m", fileExtension: path.extname(fields.filePath) }, fields))),
    press: (id) => {
      const before = calls.length;
      elements[id].fire("click");
      return calls.slice(before).find((c) => c.name === "startProcessing" || c.name === "analyzeTracksOnly");
    },
    /** Chooses the input folder with the picker; its scan finds the given tracks. */
    chooseInput: async (folder, found) => {
      elements["browse-input"].fire("click");
      callsTo("browseForInputPath").pop().resolve({ path: folder });
      await settle();
      if (found.length > 0)
        window.onTracksDiscovered({ files: found.map((p) => ({ filename: path.posix.basename(p), path: p,
                                                              extension: path.extname(p), inputPath: path.posix.dirname(folder) })) });
      callsTo("getAudioFilesInDirectory").pop().resolve({ success: true });
      await settle();
    }
  };
  return page;
}

/** A record as the engine sends it for a track written at the target with plain gain. */
function levelled(filePath, loudness, peak, target, extra) {
  return Object.assign({ filePath, originalLoudness: loudness, adjustedLoudness: target, originalPeak: peak,
                         adjustedPeak: peak + (target - loudness), limiterGainReductionDb: 0, outputPath: filePath }, extra);
}

/** A record of a track the run did not write, with its own levels and the given fields. */
function notWritten(filePath, extra) {
  return Object.assign(levelled(filePath, -24.2, -3.1, -14, { outputPath: "" }), extra);
}

//------------------------------------------------------------------------------
async function main() {
  // One set of words: each outcome's row status and the word that counts it in the summary.
  // A track with nothing measured (-300 LUFS: silence or bytes without audio) shows no figures
  // and counts as skipped, though its record keeps the flag the engine gave it.
  {
    const cases = [
      { record: levelled("/m/A/1.wav", -20, -8, -14), status: "Levelled",
        cells: [n("-20.0") + arrow + n("-14.0 LUFS"), n("-8.0") + arrow + n("-2.0 dB")] },
      { record: notWritten("/m/A/2.wav", { skippedDueToCaching: true }), status: "Skipped: already levelled" },
      { record: notWritten("/m/A/3.wav", { skippedDueToCaching: true }), status: "Skipped: already levelled" },
      { record: notWritten("/m/A/4.wav", { skippedDueToClipping: true }), status: "Skipped: would clip" },
      { record: notWritten("/m/A/5.wav", { skippedDueToChangeDuringRun: true }), status: "Changed during the run: left as it is now" },
      { record: notWritten("/m/A/6.wav", { errorDuringProcessing: "Could not read '6.wav'." }), status: "Could not read '6.wav'." },
      { record: { filePath: "/m/A/7.mp3", originalLoudness: -300, adjustedLoudness: -14, originalPeak: 0, adjustedPeak: 286,
                  limiterGainReductionDb: 0, outputPath: "", skippedDueToExcessiveGainReduction: true },
        status: "No audio measured (silent or unreadable)", cells: ["", ""] },
    ];
    const page = await makePage({}, cases.map((c) => c.record.filePath));
    page.elements["target"].value = "-14";
    const call = page.press("start");
    cases.forEach((c) => page.record(c.record));
    page.window.setProcessingPhase("saving");
    call.resolve("Processing Finished");
    await settle();
    for (const c of cases) {
      const row = page.row(c.record.filePath);
      check(row[3] === c.status, c.record.filePath + ": " + JSON.stringify(row));
      check(same(row.slice(1, 3), c.cells || [n("-24.2 LUFS"), n("-3.1 dB")]), c.record.filePath + " cells: " + JSON.stringify(row));
    }
    check(page.strip() === "Done: 1 levelled, 2 already levelled, 3 skipped, 1 failed", "summary: " + page.strip());

    // An analysis shows the track with nothing measured the same way: no -300, no predicted peak.
    const analysis = page.press("analyze");
    page.record(Object.assign({}, cases[6].record, { outputPath: "" }));
    page.record(notWritten("/m/A/1.wav"));
    analysis.resolve("Analysis Finished");
    await settle();
    const silent = page.row("/m/A/7.mp3");
    check(same(silent.slice(1), ["", "", "No audio measured (silent or unreadable)"]), "analysed silence: " + JSON.stringify(silent));
    check(!/300|286/.test(silent.join(" ")), "no -300 and no 286 dB on the row");
  }

  // Rows of a cancelled run: a track the run reached (made ready, then sent again as measured)
  // was not written and says so with its measured levels, no arrow; one never reached says
  // Cancelled; the strip counts what it can.
  {
    const page = await makePage({}, ["/m/A/a.wav", "/m/A/b.wav", "/m/A/c.wav", "/m/A/d.wav"]);
    page.elements["target"].value = "-14";
    const call = page.press("start");
    page.record(levelled("/m/A/d.wav", -14, -3, -14)); // already at the target: true, written or not
    page.record(levelled("/m/A/a.wav", -20, -8, -14, { actualOutputPeakDb: -0.2, limiterGainReductionDb: 1.5 }));
    page.record(notWritten("/m/A/b.wav", { skippedDueToCaching: true }));
    check(page.row("/m/A/a.wav")[3] === "Ready, written at the end", "ready during the run");
    page.record(levelled("/m/A/a.wav", -20, -8, -14, { outputPath: "", actualOutputPeakDb: -0.2, limiterGainReductionDb: 1.5 }));
    call.resolve("Processing Cancelled");
    await settle();
    check(same(page.row("/m/A/a.wav").slice(1), [n("-20.0 LUFS"), n("-8.0 dB"), "Not written: the run did not finish"]),
          "a reached row after Cancel: " + JSON.stringify(page.row("/m/A/a.wav")));
    check(page.row("/m/A/b.wav")[3] === "Skipped: already levelled" && page.row("/m/A/c.wav")[3] === "Cancelled",
          "cached and unreached rows: " + JSON.stringify([page.row("/m/A/b.wav"), page.row("/m/A/c.wav")]));
    check(page.row("/m/A/d.wav")[3] === "Already at the target", "a track at the target: " + page.row("/m/A/d.wav")[3]);
    check(page.strip() === "Cancelled: 1 already levelled, 2 not written", "cancelled strip: " + page.strip());
  }

  // Levels that round to zero have no sign: never "-0.0".
  {
    const page = await makePage({}, ["/m/A/a.wav", "/m/A/b.wav"]);
    page.elements["target"].value = "-14";
    const call = page.press("start");
    page.record(levelled("/m/A/a.wav", -20.02, -6.04, -14, { adjustedPeak: -0.04 }));
    page.record(levelled("/m/A/b.wav", -20, -0.5, -14, { actualOutputPeakDb: -0.06, limiterGainReductionDb: 0.03 }));
    call.resolve("Processing Finished");
    await settle();
    check(page.row("/m/A/a.wav")[2] === n("-6.0") + arrow + "0.0 dB", "a peak of -0.04 dB: " + page.row("/m/A/a.wav")[2]);
    check(page.row("/m/A/b.wav")[2] === n("-0.5") + arrow + n("-0.1 dB"), "-0.06 keeps its sign: " + page.row("/m/A/b.wav")[2]);
    check(page.row("/m/A/b.wav")[3] === "Levelled (limiter 0.0 dB)", "a limiter of 0.03 dB: " + page.row("/m/A/b.wav")[3]);
  }

  // The input line names every folder the job touches: the one chosen with the picker and every
  // dropped one (or the folder of a dropped track), each once, with the full paths on hover. A
  // folder chosen with the picker replaces the list; dropped tracks are added to the table.
  {
    const page = await makePage({}, []);
    const line = page.elements["input-path"];
    await page.chooseInput("/m/mixed", ["/m/mixed/a.wav", "/m/mixed/b.wav"]);
    check(line.textContent === "/m/mixed" && line.title === "/m/mixed", "one folder: its path: " + line.textContent);
    page.window.onFileDrop({ isValid: true, path: "/d/long40", files: ["/d/long40"] });
    await settle();
    check(line.textContent === "2 folders: mixed, long40", "after a drop: " + line.textContent);
    check(line.title === "/m/mixed\n/d/long40", "the full paths on hover: " + JSON.stringify(line.title));
    page.window.onFileDrop({ isValid: true, path: "/x/y", files: ["/x/y/one.wav", "/d/long40"] });
    await settle();
    check(line.textContent === "3 folders: mixed, long40, y", "a dropped track's folder, and a folder dropped again: " + line.textContent);
    check(page.trackCount() === 3, "dropped tracks join the table: " + page.trackCount());
    await page.chooseInput("/n/new", ["/n/new/z.wav"]);
    check(line.textContent === "/n/new" && line.title === "/n/new" && page.trackCount() === 1, "the picker replaces the list");
  }

  // A folder without tracks says so and which formats are read: in the empty table (also after a
  // folder with tracks was listed), or above a table that lists other tracks. A scan that failed
  // says nothing of the kind.
  {
    const page = await makePage({}, []);
    const formats = "Tracks are read from WAV (.wav), AIFF (.aiff, .aif), FLAC (.flac) and MP3 (.mp3) files.";
    await page.chooseInput("/m/full", ["/m/full/a.wav"]);
    await page.chooseInput("/m/empty", []);
    check(page.trackCount() === 0 && page.emptyText() === "No audio tracks in '/m/empty'. " + formats,
          "an empty folder: " + JSON.stringify(page.emptyText()));
    await page.chooseInput("/m/full", ["/m/full/a.wav"]);
    check(page.emptyText() === null, "tracks again: no empty row");
    page.window.onFileDrop({ isValid: true, path: "/d/none", files: ["/d/none"] });
    await settle();
    page.callsTo("getAudioFilesInDirectory").pop().resolve({ success: true });
    await settle();
    check(page.shown("drop-message") === "No audio tracks in '/d/none'. " + formats, "a dropped empty folder: " + page.shown("drop-message"));

    const failed = await makePage({}, []);
    failed.elements["browse-input"].fire("click");
    failed.callsTo("browseForInputPath").pop().resolve({ path: "/gone" });
    await settle();
    failed.callsTo("getAudioFilesInDirectory").pop().resolve({ success: false, error: "Scan failed or cancelled" });
    await settle();
    check(!/No audio tracks/.test(failed.emptyText() || ""), "a failed scan: " + failed.emptyText());
  }

  // A backup folder that is the input folder or holds it is refused when chosen: Start stays
  // disabled with the reason beside the option, as for a missing folder. One inside the input
  // folder, another folder, or the backup switched off free Start.
  {
    const cases = [
      { backup: "/m/mixed", error: "The backup folder is the input folder: choose another one" },
      { backup: "/m/mixed/", error: "The backup folder is the input folder: choose another one" },
      { backup: "/m", error: "The backup folder holds the input folder 'mixed': choose another one" },
      { backup: "/", error: "The backup folder holds the input folder 'mixed': choose another one" },
      { backup: "/m/mix", error: null },
      { backup: "/bak", error: null },
    ];
    for (const c of cases) {
      const page = await makePage({}, []);
      await page.chooseInput("/m/mixed", ["/m/mixed/a.wav"]);
      page.elements["browse-backup"].fire("click");
      page.callsTo("browseForBackupPath").pop().resolve({ path: c.backup });
      await settle();
      check(page.shown("backup-error") === c.error, c.backup + ": " + page.shown("backup-error"));
      check(page.elements["start"].disabled === (c.error !== null), c.backup + ": Start disabled " + page.elements["start"].disabled);
      check(page.press("start") === undefined || c.error === null, c.backup + ": a click starts nothing");
    }

    // Chosen first, the backup folder is checked against an input folder dropped later; the
    // check goes when the backup is switched off.
    const page = await makePage({ backup_enabled: true, backup_path: "/music" }, []);
    check(page.shown("backup-error") === null, "no input folder yet");
    page.window.onFileDrop({ isValid: true, path: "/music/album", files: ["/music/album"] });
    await settle();
    check(page.shown("backup-error") === "The backup folder holds the input folder 'album': choose another one",
          "a dropped folder inside the backup folder: " + page.shown("backup-error"));
    page.elements["backup-enabled"].checked = false;
    page.elements["backup-enabled"].fire("change");
    check(page.shown("backup-error") === null, "backup switched off: " + page.shown("backup-error"));
  }

  // After "Don't ask again" the option beside the others brings the question back.
  {
    const page = await makePage({ show_overwrite_confirmation: true }, ["/m/a.wav"]);
    const ask = page.elements["ask-overwrite"];
    check(ask.checked === true, "the option shows the stored setting");
    page.press("start");
    page.elements["confirm-dont-ask"].checked = true;
    page.elements["confirm-overwrite"].fire("click");
    check(ask.checked === false, "Don't ask again clears the option");
    page.callsTo("startProcessing")[0].resolve("Processing Finished");
    await settle();
    check(page.press("start") !== undefined && !page.elements["confirm-dialog"].open, "not asked");
    page.callsTo("startProcessing")[1].resolve("Processing Finished");
    await settle();

    ask.checked = true;
    ask.fire("change");
    const saves = page.callsTo("setUISettings");
    check(saves.length === 2 && saves[1].args[0].show_overwrite_confirmation === true, "the option is stored: " + JSON.stringify(saves.map((s) => s.args)));
    check(page.press("start") === undefined && page.elements["confirm-dialog"].open, "Start asks again");
  }

  // A drop refused during a job says why until the job has ended (the program's verdict, or a
  // valid one that the page refuses itself); afterwards drops are taken again.
  {
    const page = await makePage({}, ["/m/a.wav"]);
    const call = page.press("start");
    page.window.onNativeDragEnter({ isValid: false, path: "", error: busyDrop });
    check(page.shown("drop-message") === busyDrop, "hovering during a job says why");
    page.window.onFileDrop({ isValid: false, path: "", error: busyDrop });
    page.clock.advance(10000);
    check(page.shown("drop-message") === busyDrop, "a refused drop says why while the job runs");
    page.window.onFileDrop({ isValid: true, path: "/other", files: ["/other"] });
    check(page.shown("drop-message") === busyDrop && page.elements["input-path"].dataset.path !== "/other",
          "a valid drop during the job is refused with the same words");
    call.resolve("Processing Finished");
    await settle();
    check(page.shown("drop-message") === null, "the message goes when the job ends");
    page.window.onFileDrop({ isValid: true, path: "/other", files: ["/other"] });
    check(page.elements["input-path"].dataset.path === "/other", "after the job a drop is taken");
  }

  // A folder dialog answered during a job is refused on the page, not only in the log: the
  // program's refusal ({refused: true}) and a folder that arrives while the page runs a job.
  for (const reply of [{ refused: true }, { path: "/new-output" }]) {
    const page = await makePage({}, ["/m/a.wav"]);
    page.elements["browse-output"].fire("click");
    const call = page.press("start");
    page.callsTo("browseForOutputPath")[0].resolve(reply);
    await settle();
    check(page.shown("drop-message") === busyDialog, JSON.stringify(reply) + ": " + page.shown("drop-message"));
    check(page.elements["output-path"].dataset.path !== "/new-output", JSON.stringify(reply) + ": the folder is not taken");
    call.resolve("Processing Finished");
    await settle();
    check(page.shown("drop-message") === null, JSON.stringify(reply) + ": the message goes when the job ends");
  }
  {
    // A dialog simply cancelled during a job says nothing.
    const page = await makePage({}, ["/m/a.wav"]);
    page.elements["browse-output"].fire("click");
    page.press("start");
    page.callsTo("browseForOutputPath")[0].resolve({});
    await settle();
    check(!page.shown("drop-message"), "a cancelled dialog says nothing");
  }

  // Escape acts as Cancel while a job runs and can be cancelled, and only then.
  {
    const page = await makePage({}, ["/m/a.wav"]);
    const cancels = () => page.callsTo("cancelProcessing").length;
    const escape = () => page.fireDocument("keydown", { key: "Escape" });
    check(escape() === false && cancels() === 0, "no job: Escape does nothing");

    const call = page.press("start");
    page.fireDocument("keydown", { key: "Enter" });
    check(cancels() === 0, "another key does nothing");
    check(escape() === true && cancels() === 1, "during a job Escape cancels: " + cancels());

    page.window.handleErrorEvent("ERROR Exception thrown: : Type(std::runtime_error) - x");
    escape();
    check(cancels() === 1, "with the error dialog open Escape only closes it");
    page.elements["error-close"].fire("click");

    page.window.setProcessingPhase("saving");
    escape();
    check(cancels() === 1, "while saving, when Cancel is disabled, Escape does nothing");
    call.resolve("Processing Finished");
    await settle();
    escape();
    check(cancels() === 1, "after the job Escape does nothing");

    const analysis = page.press("analyze");
    escape();
    check(cancels() === 2, "an analysis is cancelled too");
    analysis.resolve("Analysis Cancelled");
    await settle();
  }

  finish("page window test passed");
}

main();

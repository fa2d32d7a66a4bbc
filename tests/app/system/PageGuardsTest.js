// How the page guards a job, in Node on a small stand-in for the DOM and the native bridge: no
// Start while the backup has no folder, nothing that defines a job changes while one runs, a
// question before overwriting in place, what the strip says at the end and during a run, and
// the minus sign in the target field.
// Usage: node PageGuardsTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const path = require("path");
const { loadPage, check, same, settle, finish } = require(path.join(__dirname, "../../support/StandInPage.js"));

const sourceDir = process.argv[2];

//------------------------------------------------------------------------------
/** The page, started, with the given settings answered and the given tracks listed. */
async function makePage(settings, trackPaths) {
  const { window, body, elements, rows, calls } = loadPage(sourceDir, {});
  calls.find((c) => c.name === "getAllSettings").resolve(Object.assign({
    backup_enabled: false, backup_path: "", show_file_format: false, show_peak_levels: false,
    show_overwrite_confirmation: false, enable_limiter: true, enable_limiter_for_mp3: true }, settings));
  await settle();
  window.onTracksDiscovered({ files: (trackPaths || []).map((p) => ({ filename: path.posix.basename(p), path: p,
                                                                       extension: path.extname(p), inputPath: "/m" })) });
  const callsTo = (name) => calls.filter((c) => c.name === name);
  return {
    window, body, elements, calls, callsTo,
    jobCalls: () => calls.filter((c) => c.name === "startProcessing" || c.name === "analyzeTracksOnly"),
    status: (filePath) => rows.children.find((r) => r.dataset.filePath === filePath).children[3].textContent,
    strip: () => [elements["progress-count"].textContent, elements["progress-text"].textContent],
    shown: (id) => (elements[id].hidden ? null : elements[id].textContent),
    record: (fields) => window.captureTrackListEvent(JSON.stringify(Object.assign(
      { filename: path.posix.basename(fields.filePath), inputPath: "/m", fileExtension: path.extname(fields.filePath) }, fields)))
  };
}

const jobControls = ["browse-input", "browse-output", "clear-output", "backup-enabled", "browse-backup", "target",
                     "limiter", "limiter-mp3"];

//------------------------------------------------------------------------------
async function main() {
  // Backup switched on without a folder: Start stays disabled and the page says why; Analyze
  // writes nothing and stays enabled. A chosen folder (or the backup switched off) frees Start.
  {
    const page = await makePage({ backup_enabled: true, backup_path: "" }, ["/m/a.wav"]);
    check(page.elements["start"].disabled === true && page.elements["analyze"].disabled === false,
          "Start disabled, Analyze enabled while the backup has no folder");
    check(page.shown("backup-error") === "Choose a backup folder", "the page asks for a backup folder: " + page.shown("backup-error"));
    page.elements["start"].fire("click");
    check(page.jobCalls().length === 0, "a click on Start starts nothing");

    page.elements["browse-backup"].fire("click");
    page.callsTo("browseForBackupPath")[0].resolve({ path: "/bak" });
    await settle();
    check(page.elements["start"].disabled === false && page.shown("backup-error") === null, "a chosen backup folder frees Start");
    page.elements["start"].fire("click");
    check(page.jobCalls()[0].args[2] === "/bak", "the job gets the backup folder: " + JSON.stringify(page.jobCalls()[0].args));

    const fresh = await makePage({ backup_enabled: false }, ["/m/a.wav"]);
    fresh.elements["backup-enabled"].checked = true;
    fresh.elements["backup-enabled"].fire("change");
    check(fresh.elements["start"].disabled === true && fresh.shown("backup-error") === "Choose a backup folder",
          "ticking Backup without a folder disables Start");
    fresh.elements["backup-enabled"].checked = false;
    fresh.elements["backup-enabled"].fire("change");
    check(fresh.elements["start"].disabled === false && fresh.shown("backup-error") === null, "unticking it frees Start");
  }

  // From Start (or Analyze) until the job has ended, every control that defines a job is
  // disabled and Cancel is not; a folder dialog answered meanwhile and a drop change nothing.
  for (const [button, reply] of [["start", "Processing Finished"], ["analyze", "Analysis Cancelled"]]) {
    const page = await makePage({}, ["/m/a.wav"]);
    page.elements["browse-output"].fire("click"); // a dialog open when the job starts
    page.elements[button].fire("click");
    const call = page.jobCalls()[0];
    check(jobControls.every((id) => page.elements[id].disabled === true), button + ": the job's controls are disabled");
    check(page.elements["cancel"].disabled === false, button + ": Cancel stays active");

    page.callsTo("browseForOutputPath")[0].resolve({ path: "/new-output" });
    await settle();
    check(page.elements["output-path"].dataset.path !== "/new-output", button + ": a folder chosen during the job is not taken");
    page.window.onFileDrop({ isValid: true, path: "/dropped", files: ["/dropped/x.wav"] });
    check(page.elements["input-path"].dataset.path !== "/dropped" && page.status("/m/a.wav") !== undefined,
          button + ": a drop during the job changes nothing");

    call.resolve(reply);
    await settle();
    check(jobControls.every((id) => page.elements[id].disabled === false), button + ": the controls come back when the job ends");
    page.elements["browse-input"].fire("click");
    page.callsTo("browseForInputPath")[0].resolve({ path: "/other" });
    await settle();
    check(page.elements["input-path"].dataset.path === "/other" && same(page.strip(), ["", ""]),
          button + ": a folder chosen after the job is taken, with a fresh strip: " + JSON.stringify(page.strip()));
  }

  // A dropped set of folders is scanned one after the other; once another input folder is
  // chosen, the folders of the drop still waiting are not scanned into its table.
  {
    const page = await makePage({}, []);
    page.window.onFileDrop({ isValid: true, path: "/d", files: ["/d/A", "/d/B"] });
    await settle();
    page.elements["browse-input"].fire("click");
    page.callsTo("browseForInputPath")[0].resolve({ path: "/new" });
    await settle();
    page.callsTo("getAudioFilesInDirectory")[0].resolve({ success: true });
    await settle();
    check(same(page.callsTo("getAudioFilesInDirectory").map((c) => c.args[0]), ["/d/A", "/new"]),
          "the rest of the drop is not scanned: " + JSON.stringify(page.callsTo("getAudioFilesInDirectory").map((c) => c.args)));
  }

  // In place without a backup, Start asks first, naming the number of files; Cancel starts
  // nothing; "Don't ask again" stores the option as false and the run starts.
  {
    const page = await makePage({ show_overwrite_confirmation: true }, ["/m/a.wav", "/m/b.wav", "/m/c.mp3"]);
    const dialog = page.elements["confirm-dialog"];
    page.elements["start"].fire("click");
    check(dialog.open === true && page.jobCalls().length === 0, "Start in place asks before anything runs");
    check(page.elements["confirm-message"].textContent === "Start will overwrite 3 files in place. No backup will be made.",
          "the question names the number of files: " + page.elements["confirm-message"].textContent);
    page.elements["confirm-cancel"].fire("click");
    check(dialog.open === false && page.jobCalls().length === 0 && page.callsTo("setUISettings").length === 0, "Cancel starts nothing");

    page.elements["start"].fire("click");
    page.elements["confirm-overwrite"].fire("click");
    check(page.jobCalls().length === 1 && page.callsTo("setUISettings").length === 0, "Overwrite starts the run and stores nothing");
    page.jobCalls()[0].resolve("Processing Finished");
    await settle();

    page.elements["start"].fire("click");
    page.elements["confirm-dont-ask"].checked = true;
    page.elements["confirm-overwrite"].fire("click");
    const saves = page.callsTo("setUISettings");
    check(saves.length === 1 && saves[0].args[0].show_overwrite_confirmation === false && saves[0].args[0].enable_limiter === true,
          "Don't ask again stores the option as false: " + JSON.stringify(saves.map((s) => s.args)));
    check(page.jobCalls().length === 2, "and the run starts");
    page.jobCalls()[1].resolve("Processing Finished");
    await settle();
    page.elements["start"].fire("click");
    check(dialog.open === false && page.jobCalls().length === 3, "it is not asked again");

    // Nothing is asked when the run writes elsewhere or keeps a backup, nor for an analysis.
    for (const [settings, output] of [[{ backup_enabled: true, backup_path: "/bak" }, ""], [{}, "/out"], [{}, null]]) {
      const other = await makePage(Object.assign({ show_overwrite_confirmation: true }, settings), ["/m/a.wav"]);
      if (output) {
        other.elements["browse-output"].fire("click");
        other.callsTo("browseForOutputPath")[0].resolve({ path: output });
        await settle();
      }
      other.elements[output === null ? "analyze" : "start"].fire("click");
      check(other.elements["confirm-dialog"].open === false && other.jobCalls().length === 1,
            "no question for " + JSON.stringify(settings) + " " + output);
    }
  }

  // At the end of a run the strip tells what became of the tracks when any failed or were
  // skipped; a track skipped with a reason (its error text is the reason) is skipped, not failed,
  // and one found in the cache was levelled before. After Cancel, unreached rows say so.
  {
    const files = ["/m/1.wav", "/m/2.wav", "/m/3.wav", "/m/4.wav", "/m/5.wav", "/m/6.wav"];
    const cases = [
      { name: "all levelled", kind: "start", reply: "Processing Finished", records: [{}, {}], text: "Done!" },
      { name: "levelled and cached", kind: "start", reply: "Processing Finished",
        records: [{}, {}, { skippedDueToCaching: true }], text: "Done: 2 levelled, 1 already levelled" },
      { name: "a rerun that wrote nothing", kind: "start", reply: "Processing Finished",
        records: [{ skippedDueToCaching: true }, { skippedDueToCaching: true }], text: "Done: 2 already levelled" },
      { name: "skipped and failed", kind: "start", reply: "Processing Finished",
        records: [{}, {}, { skippedDueToClipping: true }, { errorDuringProcessing: "Could not read" },
                  { skippedDueToConflict: true, errorDuringProcessing: "Skipped: a link to a track already in the job" },
                  { skippedDueToExcessiveGainReduction: true }],
        text: "Done: 2 levelled, 3 skipped, 1 failed" },
      { name: "analysis with a damaged track", kind: "analyze", reply: "Analysis Finished",
        records: [{}, { skippedDueToUnsupportedChannelLayout: true }, { errorDuringProcessing: "Could not analyze '3.wav'." }],
        text: "Done: 1 measured, 1 skipped, 1 failed" },
    ];
    for (const c of cases) {
      const page = await makePage({}, files.slice(0, c.records.length));
      page.elements[c.kind].fire("click");
      c.records.forEach((fields, i) => page.record(Object.assign({ filePath: files[i], originalLoudness: -20, originalPeak: -6,
        adjustedLoudness: -14, adjustedPeak: 0, outputPath: c.kind === "start" ? files[i] : "" }, fields)));
      page.jobCalls()[0].resolve(c.reply);
      await settle();
      check(page.elements["progress-text"].textContent === c.text, c.name + ": " + page.elements["progress-text"].textContent);
      check(page.body.dataset.jobState === "completed", c.name + ": the job completed");
    }

    const page = await makePage({}, files.slice(0, 3));
    const conflict = "Skipped: a link to a track already in the job";
    page.elements["start"].fire("click");
    page.record({ filePath: files[0], skippedDueToConflict: true, errorDuringProcessing: conflict });
    page.record({ filePath: files[1] }); // the track the cancel stopped
    page.jobCalls()[0].resolve("Processing Cancelled");
    await settle();
    check(same([files[0], files[1], files[2]].map(page.status), [conflict, "Cancelled", "Cancelled"]),
          "rows never reached say Cancelled: " + JSON.stringify(files.slice(0, 3).map(page.status)));
    check(page.elements["track-rows"].children.find((r) => r.dataset.filePath === files[0]).classList.contains("track-error") === false,
          "a track skipped with a reason is not shown as an error");
    page.elements["analyze"].fire("click");
    check(page.status(files[2]) === "Waiting", "a new job waits for them again");
  }

  // During a run the strip shows the phase and its own count; the percentage stays beside it.
  {
    const page = await makePage({}, ["/m/1.wav", "/m/2.wav", "/m/3.wav", "/m/4.wav"]);
    page.elements["start"].fire("click");
    const steps = [
      [() => page.window.setProcessingPhase("processing"), "Processing 0 of 4"],
      [() => page.window.updateProgress(0, 6), "Processing 0 of 4"],
      [() => page.window.updateProgress(3, 7), "Processing 3 of 4"],
      [() => page.window.updateProgress(4, 7), "Processing 4 of 4"],
      [() => page.window.setProcessingPhase("saving"), "Saving 0 of 3"],   // three of the four to write
      [() => page.window.updateProgress(5, 7), "Saving 1 of 3"],
      [() => page.window.updateProgress(7, 7), "Saving 3 of 3"],
    ];
    for (const [step, count] of steps) {
      step();
      check(page.strip()[0] === count, "strip count " + JSON.stringify(page.strip()) + ", expected " + count);
    }
    page.jobCalls()[0].resolve("Processing Finished");
    await settle();
    check(same(page.strip(), ["", "Done!"]), "the count goes when the run ends: " + JSON.stringify(page.strip()));

    page.elements["analyze"].fire("click");
    page.window.updateProgress(0, 3);
    page.window.updateProgress(2, 4);
    check(same(page.strip(), ["Analyzing 2 of 4", "50%"]), "an analysis counts its tracks: " + JSON.stringify(page.strip()));
  }

  // The target field takes the minus sign the table prints (U+2212) as "-".
  {
    const page = await makePage({}, ["/m/a.wav"]);
    page.elements["target"].value = "\u221214";
    page.elements["target"].fire("input");
    check(page.shown("target-error") === null && page.elements["start"].disabled === false, "\u221214 is a valid target");
    page.elements["target"].fire("change");
    check(page.elements["target"].value === "-14", "and is written back with a plain minus: " + page.elements["target"].value);
    page.elements["start"].fire("click");
    check(page.jobCalls()[0].args[3] === -14, "the job gets -14: " + JSON.stringify(page.jobCalls()[0].args[3]));
  }

  finish("page guards test passed");
}

main();

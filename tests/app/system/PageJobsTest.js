// What the page shows of a job, in Node on a small stand-in for the DOM and the native bridge:
// the progress strip at the end of a job, the target field, and the rows of the track table
// (names, loudness, peak and status) before, during and after a run.
// Usage: node PageJobsTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const path = require("path");
const { loadPage, check, same, settle, finish } = require(path.join(__dirname, "../../support/StandInPage.js"));

const sourceDir = process.argv[2];
const minus = "\u2212";
const arrow = " \u2192 ";
const n = (text) => text.replace(/-/g, minus); // "-14.0" as the table writes it

//------------------------------------------------------------------------------
/** The page, started, with its settings answered (limiters on; Start in place asks nothing unless
    options.confirm) and the given tracks listed. */
async function makePage(trackPaths, options) {
  const { window, body, elements, rows, calls } = loadPage(sourceDir, {});
  calls.find((c) => c.name === "getAllSettings").resolve({ enable_limiter: true, enable_limiter_for_mp3: true,
                                                           show_overwrite_confirmation: Boolean(options && options.confirm) });
  await settle();
  if (options && options.inputFolder !== undefined) {
    elements["browse-input"].fire("click");
    calls.find((c) => c.name === "browseForInputPath").resolve({ path: options.inputFolder });
    await settle();
  }
  window.onTracksDiscovered({ files: trackPaths.map((p) => ({ filename: path.posix.basename(p), path: p,
                                                            extension: path.extname(p), inputPath: "/m" })) });

  const page = {
    window, body, elements, calls,
    callsTo: (name) => calls.filter((c) => c.name === name),
    /** The cells of each row: [name, loudness, peak, status]. */
    table: () => rows.children.filter((r) => r.className !== "empty").map((r) => r.children.map((c) => c.textContent)),
    row: (filePath) => {
      const row = rows.children.find((r) => r.dataset.filePath === filePath);
      return row === undefined ? null : row.children.map((c) => c.textContent);
    },
    strip: () => [elements["progress-bar"].style.width, elements["progress-text"].textContent],
    buttons: () => ({ start: elements["start"].disabled, analyze: elements["analyze"].disabled }),
    typeTarget: (text) => {
      elements["target"].value = text;
      elements["target"].fire("input");
    },
    leaveTarget: () => elements["target"].fire("change"),
    record: (fields) => window.captureTrackListEvent(JSON.stringify(Object.assign(
      { filename: path.posix.basename(fields.filePath), inputPath: "/m", fileExtension: path.extname(fields.filePath) }, fields))),
    /** Presses the button and returns the job call it made (undefined for none). */
    press: (id) => {
      const before = calls.length;
      elements[id].fire("click");
      return calls.slice(before).find((c) => c.name === "startProcessing" || c.name === "analyzeTracksOnly");
    }
  };
  return page;
}

/** A record as the engine sends it for a track levelled to the target with plain gain. */
function levelled(filePath, loudness, peak, target, extra) {
  return Object.assign({ filePath, originalLoudness: loudness, adjustedLoudness: target, originalPeak: peak,
                         adjustedPeak: peak + (target - loudness), limiterGainReductionDb: 0, outputPath: filePath }, extra);
}

/** A record as an analysis sends it: measured, with what the target would give. */
function measured(filePath, loudness, peak, target) {
  return { filePath, originalLoudness: loudness, adjustedLoudness: target, originalPeak: peak,
           adjustedPeak: peak + (target - loudness), limiterGainReductionDb: 0, outputPath: "" };
}

//------------------------------------------------------------------------------
async function main() {
  // A job that completes fills the strip with "Done!", also when its total counted a saving
  // phase that never came (every track in the cache); a cancelled or failed one does not.
  {
    const cases = [
      { name: "processing, all cached", kind: "start", reports: [[0, 2], [1, 3], [2, 3]], reply: "Processing Finished",
        strip: ["100%", "Done!"], state: "completed" },
      { name: "processing, 2000 cached", kind: "start", reports: [[0, 3998], [2000, 3999]], reply: "Processing Finished",
        strip: ["100%", "Done!"], state: "completed" },
      { name: "processing with a saving phase", kind: "start", reports: [[0, 2], [2, 3], [3, 3]], saving: true,
        reply: "Processing Finished", strip: ["100%", "Done!"], state: "completed" },
      { name: "analysis", kind: "analyze", reports: [[0, 1], [1, 2], [2, 2]], reply: "Analysis Finished",
        strip: ["100%", "Done!"], state: "completed" },
      { name: "cancelled", kind: "start", reports: [[0, 2], [1, 3]], reply: "Processing Cancelled",
        strip: [(1 / 3 * 100) + "%", "Cancelled"], state: "cancelled" },
      { name: "failed", kind: "start", reports: [[0, 2], [1, 3]], error: true, reply: "Processing Finished",
        strip: [(1 / 3 * 100) + "%", "Failed"], state: "failed" },
    ];
    for (const c of cases) {
      const page = await makePage(["/m/A/a.wav", "/m/A/b.wav"]);
      const call = page.press(c.kind);
      page.window.setProcessingPhase(c.kind === "start" ? "processing" : "");
      c.reports.forEach(([current, total]) => page.window.updateProgress(current, total));
      if (c.saving) page.window.setProcessingPhase("saving");
      if (c.error) page.window.handleErrorEvent("ERROR Exception thrown: : Type(std::runtime_error) - disk full");
      call.resolve(c.reply);
      await settle();
      check(same(page.strip(), c.strip), c.name + ": strip " + JSON.stringify(page.strip()));
      check(page.body.dataset.jobState === c.state && page.buttons().start === false, c.name + ": the job ended");
    }
  }

  // The target field: anything but a whole number from -30 to -8 is shown as invalid, keeps
  // Start and Analyze disabled and starts nothing; a valid target goes to the job as typed.
  {
    const page = await makePage(["/m/A/a.wav"]);
    const message = page.elements["target-error"];
    const invalid = ["+30", "-100", "-14.5", "abc", "", "-14,5", "-7", "-31", "0", "1e1", "- 14", "-14.01"];
    for (const typed of invalid) {
      page.typeTarget("-14");
      page.typeTarget(typed);
      check(message.hidden === false && message.textContent === "Enter a whole number from -30 to -8",
            "'" + typed + "' is shown as invalid: " + JSON.stringify(message.textContent));
      check(page.elements["target"].classList.contains("invalid"), "'" + typed + "' marks the field");
      check(same(page.buttons(), { start: true, analyze: true }), "'" + typed + "' disables Start and Analyze");
      // Clicking Start right after typing: the field is left first, then the click arrives.
      page.leaveTarget();
      check(page.elements["target"].value === typed, "'" + typed + "' stays in the field as typed");
      check(page.press("start") === undefined && page.press("analyze") === undefined, "'" + typed + "' starts nothing");
    }

    const valid = [["-30", -30], ["-8", -8], ["-14", -14], [" -12 ", -12], ["-014", -14], ["-9.0", -9]];
    for (const [typed, sent] of valid) {
      page.typeTarget(typed);
      check(message.hidden === true && !page.elements["target"].classList.contains("invalid"), "'" + typed + "' is valid");
      check(same(page.buttons(), { start: false, analyze: false }), "'" + typed + "' enables Start and Analyze");
      const call = page.press("start");
      check(call !== undefined && call.args[3] === sent, "'" + typed + "' sends " + sent + ": " + JSON.stringify(call && call.args[3]));
      call.resolve("Processing Finished");
      await settle();
    }

    // A number field that cannot read what was typed reports it only through its validity.
    page.elements["target"].validity = { badInput: true };
    page.typeTarget("");
    check(message.hidden === false && page.press("start") === undefined, "text the number field cannot read starts nothing");
  }

  // During a processing run a row whose working copy is ready is not "Levelled": files are
  // written at the end. Once the run completed (or its saving phase began) they are; after a
  // cancel the engine sends them again as measured; a run that stopped before saving wrote none,
  // and its rows show their measured levels with no arrow to the target.
  {
    const ready = "Ready, written at the end";
    const notWritten = "Not written: the run did not finish";
    const outcomes = [
      { name: "completed", reply: "Processing Finished", saving: true, status: "Levelled" },
      { name: "completed with nothing to save", reply: "Processing Finished", saving: false, status: "Levelled" },
      { name: "failed while saving", reply: "Processing Finished", saving: true, error: true, status: "Levelled" },
      { name: "failed before saving", reply: "Processing Finished", saving: false, error: true, status: notWritten,
        loudness: n("-20.0 LUFS") },
      { name: "cancelled", reply: "Processing Cancelled", saving: false, resendMeasured: true, status: notWritten,
        loudness: n("-20.0 LUFS") },
      { name: "cancelled, not sent again", reply: "Processing Cancelled", saving: false, status: notWritten,
        loudness: n("-20.0 LUFS") },
    ];
    for (const o of outcomes) {
      const page = await makePage(["/m/A/a.wav", "/m/A/b.wav"]);
      page.typeTarget("-14");
      const call = page.press("start");
      page.record({ filePath: "/m/A/a.wav" });
      page.record(levelled("/m/A/a.wav", -20, -8, -14));
      page.record({ filePath: "/m/A/b.wav" });
      check(page.row("/m/A/a.wav")[3] === ready && page.row("/m/A/b.wav")[3] === "Waiting", o.name + ": ready during the run");
      if (o.saving) {
        page.window.setProcessingPhase("saving");
        check(page.row("/m/A/a.wav")[3] === ready, o.name + ": still ready while saving");
      }
      if (o.resendMeasured) page.record(levelled("/m/A/a.wav", -20, -8, -14, { outputPath: "" }));
      if (o.error) page.window.handleErrorEvent("ERROR Exception thrown: : Type(std::runtime_error) - stopped");
      call.resolve(o.reply);
      await settle();
      check(page.row("/m/A/a.wav")[3] === o.status, o.name + ": " + page.row("/m/A/a.wav")[3]);
      check(page.row("/m/A/a.wav")[1] === (o.loudness || n("-20.0") + arrow + n("-14.0 LUFS")), o.name + ": loudness " + page.row("/m/A/a.wav")[1]);
      check(page.row("/m/A/a.wav")[2] === (o.loudness ? n("-8.0 dB") : n("-8.0") + arrow + n("-2.0 dB")), o.name + ": peak " + page.row("/m/A/a.wav")[2]);
    }

    // A record that arrives outside a run tells what was done; its target is not known, so it is
    // not measured against the one in the field.
    const page = await makePage([]);
    page.record(levelled("/m/A/a.wav", -20, -8, -14));
    check(page.row("/m/A/a.wav")[3] === "Levelled", "a levelled record outside a run: " + page.row("/m/A/a.wav")[3]);
  }

  // Status of a written track: unchanged, levelled, and how far it missed the target and why.
  {
    const cases = [
      { name: "MP3 0.3 dB from the target: no gain step", record: levelled("/m/A/near.mp3", -14.3, -3, -14.3),
        status: "Already at the target" },
      { name: "WAV exactly at the target", record: levelled("/m/A/at.wav", -14, -3, -14), status: "Already at the target" },
      { name: "MP3 1.0 dB short, whose one step up would clip", record: levelled("/m/A/short.mp3", -15, -0.5, -15),
        status: "Unchanged, 1.0 LU below the target: MP3 gain goes in steps of 1.5 dB" },
      { name: "limited to the target", record: levelled("/m/A/lim.wav", -20, -1, -14, { actualOutputPeakDb: -0.2, limiterGainReductionDb: 2.5 }),
        status: "Levelled (limiter " + minus + "2.5 dB)", peak: n("-1.0") + arrow + n("-0.2 dB") },
      { name: "quiet noise with a loud burst, 3.9 LU short at the limit",
        record: levelled("/m/A/burst.wav", -18.3, -0.5, -14, { adjustedLoudness: -17.9, actualOutputPeakDb: -0.2, limiterGainReductionDb: 5.96 }),
        status: "Levelled (limiter " + minus + "6.0 dB), 3.9 LU below the target: held back by the limiter's limit",
        loudness: n("-18.3") + arrow + n("-17.9 LUFS") },
      // Only a track limited up to the limit was held back by it.
      { name: "limited, 0.8 LU short with room under the limit",
        record: levelled("/m/A/room.wav", -18.3, -0.5, -14, { adjustedLoudness: -14.8, actualOutputPeakDb: -0.2, limiterGainReductionDb: 4 }),
        status: "Levelled (limiter " + minus + "4.0 dB), 0.8 LU below the target" },
      { name: "limited MP3, 0.8 LU short with room under the limit",
        record: levelled("/m/A/room.mp3", -18.3, -0.5, -14, { adjustedLoudness: -14.8, actualOutputPeakDb: -1.1, limiterGainReductionDb: 4 }),
        status: "Levelled (limiter " + minus + "4.0 dB), 0.8 LU below the target" },
      { name: "MP3 whole gain steps, 0.6 LU short", record: levelled("/m/A/steps.mp3", -20, -8, -14, { adjustedLoudness: -14.6, adjustedPeak: -2.6 }),
        status: "Levelled, 0.6 LU below the target: MP3 gain goes in steps of 1.5 dB" },
      { name: "0.5 LU off is near enough", record: levelled("/m/A/half.mp3", -20, -8, -14, { adjustedLoudness: -14.5, adjustedPeak: -2.5 }),
        status: "Levelled" },
      { name: "above the target", record: levelled("/m/A/above.wav", -20, -8, -14, { adjustedLoudness: -13.2 }),
        status: "Levelled, 0.8 LU above the target" },
      { name: "a limited MP3 is not unchanged", record: levelled("/m/A/lim.mp3", -14, -3, -14, { limiterGainReductionDb: 1 }),
        status: "Levelled (limiter " + minus + "1.0 dB)" },
    ];
    const page = await makePage(cases.map((c) => c.record.filePath));
    page.typeTarget("-14");
    const call = page.press("start");
    cases.forEach((c) => page.record(c.record));
    check(page.row("/m/A/near.mp3")[3] === "Already at the target", "an unchanged track says so during the run");
    page.window.setProcessingPhase("saving");
    call.resolve("Processing Finished");
    await settle();
    for (const c of cases) {
      const row = page.row(c.record.filePath);
      check(row[3] === c.status, c.name + ": " + row[3]);
      if (c.peak) check(row[2] === c.peak, c.name + ": peak " + row[2]);
      if (c.loudness) check(row[1] === c.loudness, c.name + ": loudness " + row[1]);
    }

    // The target in the field afterwards does not change what the run was measured against.
    page.typeTarget("-20");
    check(page.row("/m/A/steps.mp3")[3] === "Levelled, 0.6 LU below the target: MP3 gain goes in steps of 1.5 dB",
          "the run's own target stays the measure");
  }

  // Predictions of measured tracks are the engine's: an analysis decides each track as a run
  // would and its record says what the run would write (the limiter's measured peak, a loudness
  // that the limit holds back) or why it would skip. They hold while the limiter switches say
  // for the track what they said for the analysis.
  {
    const files = { wav: "/m/A/loud.wav", mp3: "/m/A/loud.mp3", fits: "/m/A/fits.wav", over: "/m/A/over.flac",
                    held: "/m/A/held.wav", clip: "/m/A/clip.mp3" };
    const page = await makePage(Object.values(files));
    page.typeTarget("-12");
    const call = page.press("analyze");
    const limited = (file, peak, extra) => Object.assign(measured(file, -18.3, -0.5, -12),
                                                         { actualOutputPeakDb: peak, limiterGainReductionDb: 5.1 }, extra);
    page.record(limited(files.wav, -0.3));
    page.record(limited(files.mp3, -1.1, { adjustedLoudness: -12.1, predictionIsEstimate: true }));
    page.record(measured(files.fits, -20, -9.5, -12));    // +8 dB: 1.5 dB of headroom left
    page.record(Object.assign(measured(files.over, -20, -1.5, -12), { skippedDueToExcessiveGainReduction: true }));
    page.record(limited(files.held, -0.2, { adjustedLoudness: -13.4, limiterGainReductionDb: 6 }));
    page.record(Object.assign(measured(files.clip, -18.3, -0.5, -12), { skippedDueToClipping: true }));
    call.resolve("Analysis Finished");
    await settle();

    const cells = (file) => page.row(file).slice(1);
    const expected = {
      wav: [n("-18.3") + arrow + n("-12.0 LUFS"), n("-0.5") + arrow + n("-0.3 dB (limiter)"), "Measured, needs the limiter"],
      // An MP3 through the limiter is encoded again, which the prediction does not do.
      mp3: [n("-18.3") + arrow + "about " + n("-12.1 LUFS"), n("-0.5") + arrow + "about " + n("-1.1 dB (limiter)"),
            "Measured, needs the limiter; an estimate: encoding the MP3 again moves its levels"],
      fits: [n("-20.0") + arrow + n("-12.0 LUFS"), n("-9.5") + arrow + n("-1.5 dB"), "Measured"],
      over: [n("-20.0 LUFS"), n("-1.5") + arrow + "+6.5 dB (clips)", "Measured, needs too much limiting"],
      held: [n("-18.3") + arrow + n("-13.4 LUFS"), n("-0.5") + arrow + n("-0.2 dB (limiter)"),
             "Measured, needs the limiter, 1.4 LU below the target: held back by the limiter's limit"],
      clip: [n("-18.3 LUFS"), n("-0.5") + arrow + "+5.8 dB (clips)", "Measured, would clip"],
    };
    for (const [key, cellsOf] of Object.entries(expected))
      check(same(cells(files[key]), cellsOf), key + ": " + JSON.stringify(cells(files[key])));

    // Switching the MP3 limiter off changes what a run would do to MP3 tracks only (the one
    // predicted to clip had it off already); switching the limiter off changes it for every track
    // the limiter could act on. Those show their measured levels until they are measured again.
    const measuredOnly = (loudness, peak) => [n(loudness + " LUFS"), n(peak + " dB"), "Measured"];
    page.elements["limiter-mp3"].checked = false;
    page.elements["limiter-mp3"].fire("change");
    check(same(cells(files.mp3), measuredOnly("-18.3", "-0.5")), "MP3 limiter off: " + JSON.stringify(cells(files.mp3)));
    check(same(cells(files.wav), expected.wav), "MP3 limiter off, WAV: " + JSON.stringify(cells(files.wav)));
    page.elements["limiter"].checked = false;
    page.elements["limiter"].fire("change");
    check(same(cells(files.wav), measuredOnly("-18.3", "-0.5")), "limiter off: " + JSON.stringify(cells(files.wav)));
    check(same(cells(files.over), measuredOnly("-20.0", "-1.5")), "limiter off, over: " + JSON.stringify(cells(files.over)));
    page.elements["limiter"].checked = true;
    page.elements["limiter"].fire("change");
    page.elements["limiter-mp3"].checked = true;
    page.elements["limiter-mp3"].fire("change");
    check(same(cells(files.held), expected.held), "switches back: " + JSON.stringify(cells(files.held)));
  }

  // A track that a run did not write (skipped, taken from the cache, failed) shows its own
  // loudness and peak, without an arrow to a target it did not get.
  {
    const skipped = (file, flag, extra) => Object.assign(levelled(file, -24.2, -3.1, -14, { outputPath: "" }),
                                                         flag ? { [flag]: true } : {}, extra);
    const cases = [
      { record: skipped("/m/A/over.wav", "skippedDueToExcessiveGainReduction"), status: "Skipped: needs too much limiting" },
      { record: skipped("/m/A/clip.wav", "skippedDueToClipping"), status: "Skipped: would clip" },
      { record: skipped("/m/A/worse.wav", "skippedDueToLimiterCounterproductive"), status: "Skipped: the limiter would not help" },
      { record: skipped("/m/A/failed.wav", null, { errorDuringProcessing: "Could not process 'failed.wav'." }),
        status: "Could not process 'failed.wav'." },
      { record: skipped("/m/A/refused.wav", null, { errorDuringProcessing: "Could not process 'refused.wav'.", errorReason: "8-bit WAV" }),
        status: "Could not process 'refused.wav'. (8-bit WAV)" },
      { record: skipped("/m/A/cached.wav", "skippedDueToCaching", { adjustedLoudness: -24.2, adjustedPeak: -3.1, actualOutputPeakDb: -3.1 }),
        status: "Skipped: already levelled" },
    ];
    const page = await makePage(cases.map((c) => c.record.filePath));
    page.typeTarget("-14");
    const call = page.press("start");
    cases.forEach((c) => page.record(c.record));
    call.resolve("Processing Finished");
    await settle();
    for (const c of cases) {
      const row = page.row(c.record.filePath);
      check(same(row.slice(1), [n("-24.2 LUFS"), n("-3.1 dB"), c.status]), c.record.filePath + ": " + JSON.stringify(row));
    }
  }

  // Tracks are named by their path below the input folder (or below the folder they were found
  // in), with the full path on hover, so that two files of one name stay apart.
  {
    const cases = [
      { input: "/m/Music", files: [["/m/Music/A/intro.wav", "A/intro.wav"], ["/m/Music/B/intro.wav", "B/intro.wav"],
                                   ["/m/Music/top.wav", "top.wav"]] },
      { input: "/m/Music/", files: [["/m/Music/A/intro.wav", "A/intro.wav"]] },
      { input: "/", files: [["/A/intro.wav", "A/intro.wav"]] },
      // Only a name that begins like the folder: shown below the folder it was found in (/m).
      { input: "/m/Mus", files: [["/m/Music/A/intro.wav", "Music/A/intro.wav"]] },
      { input: "C:\\Music", files: [["C:\\Music\\A\\intro.wav", "A\\intro.wav"],
                                     ["C:\\Other\\CD\\intro.wav", "CD\\intro.wav", "C:\\Other"]] },
    ];
    for (const c of cases) {
      const page = await makePage([], { inputFolder: c.input });
      page.window.onTracksDiscovered({ files: c.files.map(([file, , inputPath]) => ({
        filename: "intro.wav", path: file, extension: ".wav", inputPath: inputPath || "/m" })) });
      for (const [file, name] of c.files) {
        const row = page.row(file);
        check(row !== null && row[0] === name, c.input + ": " + file + " shown as " + (row && row[0]));
      }
    }

    // The full path on hover, and a name that follows the input folder when it changes.
    const page = await makePage([], { inputFolder: "/m/Music" });
    page.window.onTracksDiscovered({ files: [{ filename: "intro.wav", path: "/m/Music/A/intro.wav", extension: ".wav", inputPath: "/m" }] });
    const cell = () => page.elements["track-rows"].children.find((r) => r.dataset.filePath === "/m/Music/A/intro.wav").children[0];
    check(cell().title === "/m/Music/A/intro.wav", "the full path on hover: " + cell().title);
    // A second input folder (a drop): each name begins with the innermost input folder that holds it.
    page.window.onFileDrop({ isValid: true, path: "/m/Music/A", files: ["/m/Music/A/x.wav"] });
    check(cell().textContent === "A/intro.wav", "names follow the input folders: " + cell().textContent);
    check(page.row("/m/Music/A/x.wav")[0] === "A/x.wav", "a dropped track too: " + page.row("/m/Music/A/x.wav")[0]);
    page.window.onFileDrop({ isValid: true, path: "/n", files: ["/n/B/intro.wav"] });
    check(page.row("/n/B/intro.wav")[0] === "B/intro.wav", "one of the same name elsewhere: " + page.row("/n/B/intro.wav")[0]);
  }

  // Stale figures: a new input folder resets the strip; a new target drops the predictions of
  // measured tracks until they are measured for it (going back to their target shows them again).
  {
    const page = await makePage(["/m/A/a.wav", "/m/A/b.wav"], { inputFolder: "/m" });
    page.typeTarget("-12");
    const analysis = page.press("analyze");
    page.record(measured("/m/A/a.wav", -20, -9, -12));
    page.record(levelled("/m/A/b.wav", -20, -9, -12, { outputPath: "/m/A/b.wav" }));
    page.window.updateProgress(2, 2);
    analysis.resolve("Analysis Finished");
    await settle();
    check(same(page.row("/m/A/a.wav").slice(1), [n("-20.0") + arrow + n("-12.0 LUFS"), n("-9.0") + arrow + n("-1.0 dB"), "Measured"]),
          "predictions for the target they were made for");

    page.typeTarget("-14");
    check(same(page.row("/m/A/a.wav").slice(1), [n("-20.0 LUFS"), n("-9.0 dB"), "Measured"]),
          "a new target drops the predictions: " + JSON.stringify(page.row("/m/A/a.wav")));
    check(page.row("/m/A/b.wav")[1] === n("-20.0") + arrow + n("-12.0 LUFS"), "a levelled track keeps what was done");
    page.typeTarget("abc");
    check(page.row("/m/A/a.wav")[1] === n("-20.0 LUFS"), "no predictions for an invalid target");
    page.typeTarget("-12");
    check(page.row("/m/A/a.wav")[1] === n("-20.0") + arrow + n("-12.0 LUFS"), "back at their target, the predictions return");

    // An analysis under way keeps its own target even when the field changes meanwhile.
    page.typeTarget("-14");
    const second = page.press("analyze");
    page.typeTarget("-16");
    page.record(measured("/m/A/a.wav", -20, -9, -14));
    second.resolve("Analysis Finished");
    await settle();
    check(page.row("/m/A/a.wav")[1] === n("-20.0 LUFS"), "a prediction for -14 is not shown at -16");
    page.typeTarget("-14");
    check(page.row("/m/A/a.wav")[1] === n("-20.0") + arrow + n("-14.0 LUFS"), "and is shown at -14");

    check(same(page.strip(), ["100%", "Done!"]), "the strip shows the finished job");
    page.elements["browse-input"].fire("click");
    page.callsTo("browseForInputPath").pop().resolve({ path: "/other" });
    await settle();
    check(same(page.strip(), ["0%", ""]) && page.body.dataset.jobState === undefined, "a new folder resets the strip: " + JSON.stringify(page.strip()));
  }

  // A warning (a cache that cannot be read or saved) shows as a line of its own: it marks no
  // track as failed, opens no error dialog and does not end the job; the next job starts without it.
  {
    const page = await makePage(["/m/A/a.wav"]);
    const box = page.elements["warning-message"];
    const readText = "The cache file '/c.yml' could not be read (it is a folder): this run measures every track again.";
    const savedText = "The cache file '/c.yml' could not be saved (Is a directory): the next run will measure these tracks again.";
    const lines = () => box.children.map((line) => line.textContent);

    const call = page.press("start");
    page.window.handleWarning(readText);
    page.window.setProcessingPhase("processing");
    page.record(levelled("/m/A/a.wav", -20, -9, call.args[3]));
    page.window.updateProgress(1, 1);
    page.window.setProcessingPhase("saving");
    page.window.updateProgress(2, 2);
    page.window.handleWarning(savedText);
    call.resolve("Processing Finished");
    await settle();

    check(box.hidden === false && same(lines(), [readText, savedText]), "both warnings are shown: " + JSON.stringify(lines()));
    check(page.body.dataset.jobState === "completed" && same(page.strip(), ["100%", "Done!"]), "the job completed");
    check(!page.elements["error-dialog"].open, "no error dialog");
    check(page.row("/m/A/a.wav")[3] === "Levelled", "the track is not marked failed: " + JSON.stringify(page.row("/m/A/a.wav")));

    const next = page.press("start");
    check(box.hidden === true && same(lines(), []), "the next job starts without them");
    next.resolve("Processing Finished");
    await settle();
  }

  finish("page jobs test passed");
}

main();

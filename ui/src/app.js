// The page: shows the revision, the folders and settings, and the track table.
"use strict";

(function () {
  var bridge = window.pegelwerkBridge;

  //--------------------------------------------------------------------------
  // Track table: one row per track, keyed by filePath; a later record for the
  // same path replaces the earlier one in its row. Rows show loudness, peak and
  // status, sorted by folder and then by file name in natural order, which is
  // also the order in which a job gets them.
  var trackFormats = [".aiff", ".aif", ".mp3", ".wav", ".flac"];
  var tracks = new Map(); // filePath -> { record, row, sortKey }
  var orderedTracks = []; // the same entries, in table order

  /** The record's extension: fileExtension, else the text from the last "." of filePath (or filename). */
  function trackExtension(record) {
    if (record.fileExtension) return String(record.fileExtension);
    var source = record.filePath ? String(record.filePath) : String(record.filename || "");
    var dot = source.lastIndexOf(".");
    return dot >= 0 ? source.substring(dot) : "";
  }

  function isSupportedTrack(record) {
    var extension = trackExtension(record).toLowerCase();
    return trackFormats.some(function (format) { return extension.endsWith(format); });
  }

  /** Compares names as people sort them: runs of digits by their value ("2" before "10"),
      everything else without regard to letter case. 0 for names that differ only in case
      or in leading zeros. */
  function compareNatural(a, b) {
    var partsA = a.match(/\d+|\D+/g) || [];
    var partsB = b.match(/\d+|\D+/g) || [];
    for (var i = 0; i < partsA.length && i < partsB.length; ++i) {
      var x = partsA[i], y = partsB[i];
      if (/^\d/.test(x) && /^\d/.test(y)) {
        x = x.replace(/^0+/, "");
        y = y.replace(/^0+/, "");
        if (x.length !== y.length) return x.length < y.length ? -1 : 1;
      } else {
        x = x.toLowerCase();
        y = y.toLowerCase();
      }
      if (x !== y) return x < y ? -1 : 1;
    }
    return partsA.length - partsB.length;
  }

  function trackSortKey(filePath) {
    var slash = filePath.lastIndexOf("/");
    return { folders: slash >= 0 ? filePath.substring(0, slash).split("/") : [],
             name: filePath.substring(slash + 1) };
  }

  function compareExactly(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }

  /** Table order: folder by folder (a folder's own tracks before those of its sub-folders),
      then by file name. Two folders whose names differ only in letter case stay apart, and
      names that compare equal keep a fixed order by their exact text. */
  function compareTracks(a, b) {
    var order;
    for (var i = 0; i < a.folders.length && i < b.folders.length; ++i) {
      order = compareNatural(a.folders[i], b.folders[i]) || compareExactly(a.folders[i], b.folders[i]);
      if (order !== 0) return order;
    }
    if (a.folders.length !== b.folders.length) return a.folders.length - b.folders.length;
    return compareNatural(a.name, b.name) || compareExactly(a.name, b.name);
  }

  /** Where a new entry goes in orderedTracks. */
  function tablePosition(sortKey) {
    var low = 0, high = orderedTracks.length;
    while (low < high) {
      var middle = (low + high) >> 1;
      if (compareTracks(orderedTracks[middle].sortKey, sortKey) <= 0) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  function isLevel(value) {
    return typeof value === "number" && isFinite(value);
  }

  /** A level to one decimal with a real minus sign; a value that rounds to zero has no sign. */
  function formatLevel(value) {
    var text = value.toFixed(1);
    if (Number(text) === 0) text = "0.0";
    return text.replace("-", "\u2212");
  }

  /** "before → after unit" ("before → about after unit" for an estimate), or whichever half is known. */
  function levelChange(before, after, unit, estimate) {
    if (isLevel(before) && isLevel(after))
      return formatLevel(before) + " \u2192 " + (estimate ? "about " : "") + formatLevel(after) + " " + unit;
    if (isLevel(before)) return formatLevel(before) + " " + unit;
    return "";
  }

  function isMp3Track(record) {
    return trackExtension(record).toLowerCase().endsWith(".mp3");
  }

  /** Whether the next run may use the limiter on the track (the switches as they are now). */
  function limiterAllowedFor(record) {
    return checkboxSetting("limiter") && (!isMp3Track(record) || checkboxSetting("limiter-mp3"));
  }

  /** True when the record shows that the track was left as it was: levels unchanged, no limiting. */
  function isUnchanged(record) {
    var same = function (a, b) { return isLevel(a) && isLevel(b) && Math.abs(a - b) < 1e-4; };
    return same(record.originalLoudness, record.adjustedLoudness) && same(record.originalPeak, record.adjustedPeak)
           && !(record.limiterGainReductionDb > 0);
  }

  /** The gain reduction, in dB, at which the engine's search for a limited track's gain stops at
      the limit: only a track limited this much has been held back by it. */
  var heldBackReductionDb = 5.9;

  /** ", 3.9 LU below the target: why" when the written loudness is more than 0.5 LU from the
      target that the track was levelled to, else "". */
  function missedTarget(entry) {
    var record = entry.record;
    if (entry.target === null || !isLevel(record.adjustedLoudness)) return "";
    var off = record.adjustedLoudness - entry.target;
    if (Math.abs(off) <= 0.5) return "";
    var text = ", " + Math.abs(off).toFixed(1) + " LU " + (off < 0 ? "below" : "above") + " the target";
    if (off < 0 && record.limiterGainReductionDb >= heldBackReductionDb) return text + ": held back by the limiter's limit";
    if (isMp3Track(record) && !(record.limiterGainReductionDb > 0)) return text + ": MP3 gain goes in steps of 1.5 dB";
    return text;
  }

  // The skips that an analysis predicts (the engine decides them as a run would), and what a
  // measured row adds for each.
  var predictedSkips = [["skippedDueToClipping", ", would clip"],
                        ["skippedDueToExcessiveGainReduction", ", needs too much limiting"],
                        ["skippedDueToLimiterCounterproductive", ", the limiter would not help"]];

  /** What the engine predicted a run at the analysis's target would write, as the record of an
      analysis (or a record that was not written) gives it: the loudness and peak cells and what
      the status adds. */
  function predictedFigures(entry) {
    var record = entry.record;
    var skip = predictedSkips.filter(function (s) { return record[s[0]]; });
    if (skip.length > 0) {
      var before = isLevel(record.originalPeak) ? formatLevel(record.originalPeak) + " \u2192 " : "";
      var over = isLevel(record.adjustedPeak) ? "+" + record.adjustedPeak.toFixed(1) + " dB (clips)" : "";
      return { loudness: levelChange(record.originalLoudness, NaN, "LUFS"), peak: before + over, note: skip[0][1] };
    }
    // An MP3 through the limiter is encoded again, which the prediction does not do: its figures
    // are an estimate.
    var estimate = record.predictionIsEstimate === true;
    var loudness = levelChange(record.originalLoudness, record.adjustedLoudness, "LUFS", estimate);
    if (isLevel(record.actualOutputPeakDb))
      return { loudness: loudness, peak: levelChange(record.originalPeak, record.actualOutputPeakDb, "dB", estimate) + " (limiter)",
               note: ", needs the limiter" + missedTarget(entry)
                     + (estimate ? "; an estimate: encoding the MP3 again moves its levels" : "") };
    return { loudness: loudness, peak: levelChange(record.originalPeak, record.adjustedPeak, "dB"), note: missedTarget(entry) };
  }

  /** Whether a measured track's prediction holds for the job that Start would run now: the same
      target, and (for an analysis) the same say of the limiter switches on the track. */
  function predictionHolds(entry) {
    if (entry.target === null || entry.target !== currentTarget()) return false;
    return entry.limiterAllowed === null || entry.limiterAllowed === limiterAllowedFor(entry.record);
  }

  // The skip flags of a record, first match first, and what its row says for each.
  var skipReasons = [["skippedDueToUnsupportedFormat", "Skipped: unsupported format"],
                     ["skippedDueToUnsupportedChannelLayout", "Skipped: more than two channels"],
                     ["skippedDueToCaching", "Skipped: already levelled"],
                     ["skippedDueToClipping", "Skipped: would clip"],
                     ["skippedDueToExcessiveGainReduction", "Skipped: needs too much limiting"],
                     ["skippedDueToLimiterCounterproductive", "Skipped: the limiter would not help"]];

  /** True when nothing could be measured in the track: digital silence, or bytes that hold no
      audio (the meter gives -300 LUFS). Its figures mean nothing to the user. */
  function nothingMeasured(record) {
    return isLevel(record.originalLoudness) && record.originalLoudness <= -299.9;
  }

  /** The loudness, peak and status cells of a track, whether its status is an error, and what
      the job did with it, in the words of the summary: "levelled", "already levelled",
      "skipped", "failed", "not written" or "measured" ("" while there is nothing to count). */
  function describeTrack(entry) {
    var record = entry.record;
    var peakAfter = isLevel(record.actualOutputPeakDb) ? record.actualOutputPeakDb : record.adjustedPeak;
    var shown = { loudness: levelChange(record.originalLoudness, record.adjustedLoudness, "LUFS"),
                  peak: levelChange(record.originalPeak, peakAfter, "dB"), status: "", error: false, outcome: "" };
    // An analysis's skips are predictions: its row says what a run would do.
    var predicted = entry.kind === "analysis";
    var skipped = skipReasons.filter(function (skip) {
      return record[skip[0]] && !(predicted && predictedSkips.some(function (p) { return p[0] === skip[0]; }));
    });
    // A track that was not written shows its own levels, without an arrow to what it did not get.
    var ownLevels = function () {
      shown.loudness = levelChange(record.originalLoudness, NaN, "LUFS");
      shown.peak = levelChange(record.originalPeak, NaN, "dB");
    };

    if (record.skippedDueToChangeDuringRun === true) {
      shown.status = "Changed during the run: left as it is now";
      shown.outcome = "skipped";
      ownLevels();
    } else if (record.errorDuringProcessing) {
      // A track skipped with a reason (a conflict) carries the reason as its error text.
      shown.status = String(record.errorDuringProcessing)
                     + (record.errorReason ? " (" + String(record.errorReason) + ")" : "");
      shown.error = !record.skippedDueToConflict;
      shown.outcome = record.skippedDueToConflict ? "skipped" : "failed";
      if (!record.outputPath) ownLevels();
    } else if (nothingMeasured(record)) {
      shown.status = "No audio measured (silent or unreadable)";
      shown.outcome = "skipped";
      shown.loudness = "";
      shown.peak = "";
    } else if (skipped.length > 0) {
      shown.status = skipped[0][1];
      shown.outcome = skipped[0][0] === "skippedDueToCaching" ? "already levelled" : "skipped";
      ownLevels();
    } else if (entry.notWritten && !(record.outputPath && isUnchanged(record))) {
      // Reached by a run that stopped before its files were written.
      shown.status = "Not written: the run did not finish";
      shown.error = true;
      shown.outcome = "not written";
      ownLevels();
    } else if (record.outputPath) {
      // Files are written only at the end of a run: until then a track is ready, not levelled.
      var reduction = record.limiterGainReductionDb;
      var missed = missedTarget(entry);
      shown.outcome = entry.notWritten ? "not written" : "levelled"; // (one already at the target says so)
      if (isUnchanged(record)) shown.status = missed ? "Unchanged" + missed : "Already at the target";
      else if (entry.pending) { shown.status = "Ready, written at the end"; shown.outcome = ""; }
      else shown.status = (isLevel(reduction) && reduction > 0 ? "Levelled (limiter " + formatLevel(-reduction) + " dB)" : "Levelled")
                          + missed;
    } else if (isLevel(record.originalLoudness)) {
      // Measured only: what levelling would give holds for the target it was worked out for.
      shown.status = "Measured";
      shown.outcome = "measured";
      if (predictionHolds(entry)) {
        var prediction = predictedFigures(entry);
        shown.loudness = prediction.loudness;
        shown.peak = prediction.peak;
        shown.status += prediction.note;
      } else {
        ownLevels();
      }
    } else {
      shown.status = entry.stoppedBy === "cancelled" ? "Cancelled" : entry.stoppedBy === "failed" ? "Not processed" : "Waiting";
    }
    return shown;
  }

  /** Where a path lies below a folder ("A/intro.wav"), or "" when it does not. */
  function pathBelow(folder, path) {
    if (folder === "") return "";
    var last = folder.charAt(folder.length - 1);
    var prefix = last === "/" || last === "\\" ? folder : null;
    if (prefix === null) {
      var separator = path.charAt(folder.length);
      if (separator !== "/" && separator !== "\\") return "";
      prefix = folder + separator;
    }
    return path.length > prefix.length && path.substring(0, prefix.length) === prefix ? path.substring(prefix.length) : "";
  }

  /** A track's name in the table: its path below the input folder (or below the folder it was
      found in), so that tracks of the same name in different folders stay apart. With several
      input folders it begins with the name of the innermost one that holds it ("mixed/a.wav"). */
  function shownName(record) {
    var path = String(record.filePath || "");
    return (inputFolders.length > 1 ? belowInputFolders(path) : pathBelow(folderOf("input"), path))
           || pathBelow(String(record.inputPath || ""), path) || (record.filename ? String(record.filename) : path);
  }

  function belowInputFolders(path) {
    var holder = "", below = "";
    inputFolders.forEach(function (folder) {
      var inside = pathBelow(folder, path);
      if (inside !== "" && folder.length > holder.length) { holder = folder; below = inside; }
    });
    return holder === "" ? "" : (baseName(holder.replace(/[\/\\]+$/, "")) || holder) + "/" + below;
  }

  function renderTrack(entry) {
    var record = entry.record;
    var shown = describeTrack(entry);
    var cells = [shownName(record), shown.loudness, shown.peak, shown.status];

    entry.row.textContent = "";
    cells.forEach(function (text) {
      var cell = document.createElement("td");
      cell.textContent = text;
      entry.row.appendChild(cell);
    });
    entry.row.children[0].title = String(record.filePath || "");
    entry.row.classList.toggle("track-error", shown.error);
  }

  function renderAllTracks() {
    orderedTracks.forEach(renderTrack);
  }

  /** Adds or replaces the track of the record's filePath. The record's figures belong to the
      target of the job that sent it (unknown for a record that came outside a job); a levelled
      track of a processing job is written only when the job ends. */
  function putTrack(record) {
    var key = String(record.filePath);
    var entry = tracks.get(key);
    if (entry === undefined) {
      var body = document.getElementById("track-rows");
      var empty = body.querySelector("tr.empty");
      if (empty !== null) empty.remove();
      entry = { record: record, row: document.createElement("tr"), sortKey: trackSortKey(key) };
      entry.row.dataset.filePath = key;
      var position = tablePosition(entry.sortKey);
      var next = orderedTracks[position];
      body.insertBefore(entry.row, next !== undefined ? next.row : null);
      orderedTracks.splice(position, 0, entry);
      tracks.set(key, entry);
    }
    entry.record = record;
    entry.target = job !== null ? job.target : null;
    entry.kind = job !== null ? job.kind : null;
    entry.limiterAllowed = job !== null && job.kind === "analysis"
                           ? job.limiter && (!isMp3Track(record) || job.limiterMp3) : null;
    entry.pending = job !== null && job.kind === "processing" && Boolean(record.outputPath);
    entry.notWritten = false;
    entry.stoppedBy = "";
    entry.row.track = record;
    renderTrack(entry);
    updateJobButtons();
  }

  window.captureTrackListEvent = function (text) {
    var record;
    try {
      record = JSON.parse(text);
    } catch (error) {
      console.error("captureTrackListEvent: not a track record", error);
      return;
    }
    if (record === null || typeof record !== "object" || !isSupportedTrack(record)) return;
    putTrack(record);
  };

  //--------------------------------------------------------------------------
  // Jobs: Start (level and rewrite), Analyze (measure only) and Cancel; the
  // program reports progress, phases, track records and errors while a job runs.

  // While a job runs: its kind ("processing" or "analysis"), its target, its tracks (paths) and
  // whether an error was reported; and its phase ("saving" once its files are being written).
  var job = null;
  var progress = { current: 0, total: 0, percent: 0 };
  var phase = "";

  function folderSetting(id) {
    var element = document.getElementById(id);
    return element !== null && element.dataset.path ? element.dataset.path : "";
  }

  /** The target in the field as a whole number of LUFS, or null when the field holds anything
      else than a whole number from -30 to -8: then no job may start. */
  function currentTarget() {
    var field = document.getElementById("target");
    if (field.validity && field.validity.badInput) return null; // text that a number field cannot read
    var text = String(field.value).replace(/\u2212/g, "-").trim(); // the minus sign the table prints
    if (!/^[+-]?\d+(\.0*)?$/.test(text)) return null;
    var value = Number(text);
    return value >= -30 && value <= -8 ? value : null;
  }

  function checkboxSetting(id) {
    var box = document.getElementById(id);
    return box === null ? true : box.checked;
  }

  /** The page's seven job arguments, the tracks in table order; an analysis writes nothing,
      so it gets no output or backup folder. */
  function jobArguments(kind) {
    var list = orderedTracks.map(function (entry) {
      return { filePath: String(entry.record.filePath || ""), inputPath: String(entry.record.inputPath || "") };
    });
    return [folderSetting("input-path"),
            kind === "processing" ? folderSetting("output-path") : "",
            kind === "processing" ? backupFolderForJob() : "",
            currentTarget(), checkboxSetting("limiter"), checkboxSetting("limiter-mp3"), list];
  }

  /** The running job's phase and its own count: "Processing 120 of 500", "Saving 40 of 500",
      "Analyzing 3 of 12"; "" when no job runs. A processing run reports its tracks as
      (k, 2n - 1) and then its saving as (n + k, n + written), n being its number of tracks. */
  function phaseCount() {
    if (job === null) return "";
    var count = job.paths.length;
    var done = Math.max(0, progress.current);
    if (job.kind === "analysis") return "Analyzing " + Math.min(done, count) + " of " + count;
    if (phase === "saving") {
      var written = progress.total - count;
      return written > 0 ? "Saving " + Math.min(Math.max(0, done - count), written) + " of " + written : "Saving";
    }
    return "Processing " + Math.min(done, count) + " of " + count;
  }

  function showProgress() {
    var text = progress.percent >= 100 ? "Done!" : progress.percent > 0 ? Math.round(progress.percent) + "%" : "";
    if (job !== null && job.kind === "processing" && phase === "saving") text = "Saving";
    document.getElementById("progress-bar").style.width = progress.percent + "%";
    document.getElementById("progress-text").textContent = text;
    document.getElementById("progress-count").textContent = phaseCount();
  }

  // The controls that define a job: none of them changes while a job runs.
  var jobDefiningControls = ["browse-input", "browse-output", "clear-output", "backup-enabled", "browse-backup",
                             "target", "limiter", "limiter-mp3"];

  /** True while the backup is switched on but has no folder: no processing run may start. */
  function backupFolderMissing() {
    return pageSettings.backup_enabled && folderOf("backup") === "";
  }

  /** Why the backup folder cannot take the backups of this job ("" when it can): it is an input
      folder, or holds one, so that every track would lie inside it. */
  function backupFolderProblem() {
    var backup = backupFolderForJob();
    if (backup === "") return "";
    var trimmed = function (folder) { return folder.length > 1 ? folder.replace(/[\/\\]+$/, "") : folder; };
    for (var i = 0; i < inputFolders.length; ++i) {
      if (trimmed(inputFolders[i]) === trimmed(backup)) return "The backup folder is the input folder: choose another one";
      if (pathBelow(backup, inputFolders[i]) !== "")
        return "The backup folder holds the input folder '" + baseName(trimmed(inputFolders[i])) + "': choose another one";
    }
    return "";
  }

  function updateJobButtons() {
    var running = job !== null;
    var cancel = document.getElementById("cancel");
    var saving = running && job.kind === "processing" && phase === "saving";
    var blocked = running || tracks.size === 0 || currentTarget() === null;
    var backupProblem = backupFolderMissing() ? "Choose a backup folder" : backupFolderProblem();
    document.getElementById("start").disabled = blocked || backupProblem !== "";
    document.getElementById("analyze").disabled = blocked;
    cancel.disabled = !running || saving;
    cancel.textContent = saving ? "Saving..." : "Cancel";

    var backupError = document.getElementById("backup-error");
    backupError.textContent = backupProblem;
    backupError.hidden = backupProblem === "";
    jobDefiningControls.forEach(function (id) { document.getElementById(id).disabled = running; });
    document.body.classList.toggle("job-running", running);
  }

  window.updateProgress = function (current, total) {
    progress.current = current;
    progress.total = total;
    progress.percent = total === 0 ? 0 : Math.min(100, Math.max(0, current / total * 100));
    showProgress();
  };

  window.setProcessingPhase = function (newPhase) {
    phase = newPhase;
    showProgress();
    updateJobButtons();
  };

  /** The message of an error text: what follows its first " - ", or the whole text. */
  function errorMessage(text) {
    var at = text.indexOf(" - ");
    return at >= 0 ? text.substring(at + 3) : text;
  }

  window.handleErrorEvent = function (text) {
    if (job !== null) job.failed = true;
    var dialog = document.getElementById("error-dialog");
    document.getElementById("error-title").textContent = "Processing Error";
    document.getElementById("error-message").textContent = errorMessage(String(text));
    if (!dialog.open) dialog.showModal();
  };

  // The words of a job's summary, in the order it names them.
  var processingOutcomes = ["levelled", "already levelled", "skipped", "failed", "not written"];
  var analysisOutcomes = ["measured", "skipped", "failed"];

  /** What a job did with one of its tracks, in the summary's words; "" when there is nothing to
      count. An analysis skips only what it cannot measure; anything else it measured. */
  function trackOutcome(kind, entry) {
    var outcome = describeTrack(entry).outcome;
    if (kind === "processing") return outcome;
    return outcome === "failed" || outcome === "skipped" || outcome === "" ? outcome : "measured";
  }

  /** The strip's text for an ended job: "Done!" when every track was levelled (or measured),
      else the head ("Done", "Cancelled" or "Failed") followed by every count that is not zero:
      "Done: 9 levelled, 3 already levelled, 2 skipped, 1 failed". */
  function jobSummary(finished, outcome) {
    var words = finished.kind === "processing" ? processingOutcomes : analysisOutcomes;
    var counts = {};
    finished.paths.forEach(function (path) {
      var entry = tracks.get(path);
      var word = entry !== undefined ? trackOutcome(finished.kind, entry) : "";
      if (word !== "") counts[word] = (counts[word] || 0) + 1;
    });
    var parts = words.filter(function (word) { return counts[word] > 0; })
                     .map(function (word) { return counts[word] + " " + word; });
    var head = outcome === "cancelled" ? "Cancelled" : outcome === "failed" ? "Failed" : "Done";
    if (parts.length === 0 || (head === "Done" && parts.length === 1 && counts[words[0]] > 0)) return head === "Done" ? "Done!" : head;
    return head + ": " + parts.join(", ");
  }

  // Warnings of the job under way (a cache that cannot be read or saved), one line each above
  // the table until the next job starts. They mark no track as failed and do not end the job.
  function clearWarnings() {
    var box = document.getElementById("warning-message");
    if (box === null) return;
    box.textContent = "";
    box.hidden = true;
  }

  window.handleWarning = function (text) {
    var box = document.getElementById("warning-message");
    if (box === null) return;
    var line = document.createElement("div");
    line.textContent = String(text);
    box.appendChild(line);
    box.hidden = false;
  };

  /** How a job ended: "completed", "cancelled" or "failed". A completed job fills the strip (its
      progress total may count a saving phase that had nothing to write). The tracks a processing
      run made ready were written when it completed or reached its saving phase, else not at all:
      every track it reached then says so; the tracks a stopped job never did say so too. The
      strip says what became of the tracks. */
  function endJob(outcome) {
    var finished = job;
    var written = outcome === "completed" || (job !== null && phase === "saving");
    var processing = finished !== null && finished.kind === "processing";
    job = null;
    phase = "";
    var inJob = finished !== null ? new Set(finished.paths) : new Set();
    orderedTracks.forEach(function (entry) {
      var ofJob = inJob.has(entry.row.dataset.filePath);
      // A track of a stopped job that has nothing to show yet was never done: it says so.
      var stopped = outcome !== "completed" && ofJob;
      // A track the run reached, measured or made ready, whose file was never written.
      var reached = processing && ofJob && !written && isLevel(entry.record.originalLoudness) && !entry.record.errorDuringProcessing;
      if (!entry.pending && !stopped && !reached) return;
      if (reached) entry.notWritten = true;
      entry.pending = false;
      if (stopped) entry.stoppedBy = outcome;
      renderTrack(entry);
    });

    document.body.dataset.jobState = outcome;
    document.getElementById("progress-count").textContent = "";
    var summary = finished !== null ? jobSummary(finished, outcome) : outcome === "completed" ? "Done!" : "";
    if (outcome === "completed") {
      progress.current = progress.total;
      progress.percent = 100;
      showProgress();
    }
    document.getElementById("progress-text").textContent =
      summary !== "" ? summary : outcome === "cancelled" ? "Cancelled" : "Failed";
    document.body.classList.toggle("job-problems", outcome === "completed" && summary !== "Done!");
    clearJobNotice();
    updateJobButtons();
  }

  /** True when Start would overwrite the tracks in place with no backup and the user wants to be asked first. */
  function needsOverwriteConfirmation(kind) {
    return kind === "processing" && pageSettings.show_overwrite_confirmation === true
           && folderOf("output") === "" && backupFolderForJob() === "";
  }

  /** Asks before overwriting in place: "Overwrite" starts the run (and "Don't ask again" turns
      the question off in the settings), "Cancel" starts nothing. */
  function confirmOverwrite(onConfirmed) {
    var dialog = document.getElementById("confirm-dialog");
    var count = tracks.size;
    document.getElementById("confirm-message").textContent =
      "Start will overwrite " + count + (count === 1 ? " file" : " files") + " in place. No backup will be made.";
    document.getElementById("confirm-dont-ask").checked = false;
    pendingConfirmation = onConfirmed;
    if (!dialog.open) dialog.showModal();
  }

  var pendingConfirmation = null;

  function answerConfirmation(confirmed) {
    var onConfirmed = pendingConfirmation;
    pendingConfirmation = null;
    var dialog = document.getElementById("confirm-dialog");
    if (dialog.open) dialog.close();
    if (!confirmed || onConfirmed === null) return;
    if (document.getElementById("confirm-dont-ask").checked) {
      pageSettings.show_overwrite_confirmation = false;
      document.getElementById("ask-overwrite").checked = false;
      saveSettings();
    }
    onConfirmed();
  }

  function canStart(kind) {
    return job !== null || tracks.size === 0 || currentTarget() === null ? false
           : !(kind === "processing" && (backupFolderMissing() || backupFolderProblem() !== ""));
  }

  function startJob(kind) {
    if (!canStart(kind)) return;
    if (needsOverwriteConfirmation(kind)) confirmOverwrite(function () { runJob(kind); });
    else runJob(kind);
  }

  function runJob(kind) {
    if (!canStart(kind)) return;
    var name = kind === "processing" ? "startProcessing" : "analyzeTracksOnly";
    var args = jobArguments(kind);
    job = { kind: kind, target: args[3], limiter: args[4], limiterMp3: args[5], failed: false,
            paths: args[6].map(function (track) { return track.filePath; }) };
    phase = "";
    orderedTracks.forEach(function (entry) {
      if (!entry.stoppedBy) return;
      entry.stoppedBy = "";
      renderTrack(entry);
    });

    clearWarnings();
    document.body.dataset.jobState = "running";
    document.body.classList.remove("job-problems");
    window.updateProgress(0, 0);
    updateJobButtons();

    var thisJob = job;
    bridge.getNativeFunction(name).apply(null, args).then(function (reply) {
      if (thisJob.failed) endJob("failed");
      else endJob(String(reply).indexOf("Cancelled") >= 0 ? "cancelled" : "completed");
    }, function (error) {
      console.error(name + " failed", error);
      endJob("failed");
    });
  }

  function wireJobControls() {
    var cancel = bridge.getNativeFunction("cancelProcessing");
    document.getElementById("start").addEventListener("click", function () { startJob("processing"); });
    document.getElementById("analyze").addEventListener("click", function () { startJob("analysis"); });
    document.getElementById("cancel").addEventListener("click", function () {
      if (job !== null) cancel().then(function () {}, function () {});
    });
    // Escape acts as Cancel while a job runs (and can be cancelled), and only then; with a
    // dialog open it closes the dialog alone.
    document.addEventListener("keydown", function (event) {
      if (event.key !== "Escape" || job === null || document.getElementById("cancel").disabled) return;
      if (document.getElementById("error-dialog").open || document.getElementById("confirm-dialog").open) return;
      event.preventDefault();
      cancel().then(function () {}, function () {});
    });
    document.getElementById("error-close").addEventListener("click", function () {
      document.getElementById("error-dialog").close();
    });
    document.getElementById("confirm-overwrite").addEventListener("click", function () { answerConfirmation(true); });
    document.getElementById("confirm-cancel").addEventListener("click", function () { answerConfirmation(false); });
    // Escape closes the dialog: the same as Cancel.
    document.getElementById("confirm-dialog").addEventListener("close", function () { answerConfirmation(false); });
    updateJobButtons();
  }

  document.addEventListener("DOMContentLoaded", wireJobControls);

  function showRevision() {
    var version = bridge.getInitialisationData("version");
    var first = Array.isArray(version) ? version[0] : version;
    document.getElementById("revision").textContent = "Rev. " + (first !== undefined ? String(first) : "");
  }

  //--------------------------------------------------------------------------
  // Tracks found by a folder scan or a drop go into the one track table (putTrack).
  function upsertTrack(track) {
    putTrack(track);
  }

  /** The text of the empty table: what to do first, or which folders held no tracks. */
  var emptyTableText = "No tracks yet. Choose an input folder.";
  var readFormatsText = "Tracks are read from WAV (.wav), AIFF (.aiff, .aif), FLAC (.flac) and MP3 (.mp3) files.";

  function showEmptyTable(text) {
    var body = document.getElementById("track-rows");
    var row = body.querySelector("tr.empty");
    if (tracks.size > 0) {
      if (row !== null) row.remove();
      return;
    }
    if (row === null) {
      row = document.createElement("tr");
      row.className = "empty";
      body.appendChild(row);
    }
    row.textContent = "";
    var cell = document.createElement("td");
    cell.colSpan = 4;
    cell.textContent = text;
    row.appendChild(cell);
  }

  function clearTracks() {
    tracks.forEach(function (entry) { entry.row.remove(); });
    tracks.clear();
    orderedTracks = [];
    showEmptyTable(emptyTableText);
    updateJobButtons();
  }

  //--------------------------------------------------------------------------
  // Folders: input, output (empty: write in place) and backup. Each is shown in
  // its #<kind>-path element, which keeps the folder in data-path. The input line
  // names every folder whose tracks the table lists: the one chosen with the
  // picker, and every folder dropped after it (or that holds a dropped track).
  var folderPlaceholders = { input: "No folder chosen", output: "In place", backup: "No backup folder" };
  var inputFolders = [];

  function folderOf(kind) {
    var element = document.getElementById(kind + "-path");
    return element !== null && element.dataset.path ? element.dataset.path : "";
  }

  var inputFolderChanges = 0; // counts the input folders shown, so that a scan of an earlier one can stop

  /** "/m/mixed" alone, or "2 folders: mixed, long40" with the full paths on hover. */
  function showInputFolders() {
    var element = document.getElementById("input-path");
    if (inputFolders.length > 1) {
      element.textContent = inputFolders.length + " folders: " + inputFolders.map(function (folder) {
        return baseName(folder.replace(/\/+$/, "")) || folder;
      }).join(", ");
      element.title = inputFolders.join("\n");
    } else {
      element.textContent = inputFolders.length === 1 ? inputFolders[0] : folderPlaceholders.input;
      element.title = inputFolders.length === 1 ? inputFolders[0] : "";
    }
  }

  function showFolder(kind, path) {
    if (kind === "input") inputFolderChanges += 1;
    var element = document.getElementById(kind + "-path");
    element.dataset.path = path;
    element.textContent = path !== "" ? path : folderPlaceholders[kind];
    if (kind === "output") document.getElementById("clear-output").hidden = path === "";
    if (kind === "input") {
      showInputFolders();
      renderAllTracks();
    }
    updateJobButtons();
  }

  /** Adds folders to those the input line names, each once. */
  function addInputFolders(folders) {
    folders.forEach(function (folder) {
      if (folder !== "" && inputFolders.indexOf(folder) < 0) inputFolders.push(folder);
    });
    showInputFolders();
    updateJobButtons();
  }

  /** Opens the program's folder dialog; resolves to the chosen folder, or "" when none was
      chosen or a job is running by the time the dialog closes (a dialog opened before Start
      cannot change the job, nor the table that belongs to it): then the page says so. */
  function chooseFolder(nativeName) {
    return bridge.getNativeFunction(nativeName)().then(function (reply) {
      var chosen = reply && typeof reply.path === "string";
      if ((chosen || (reply && reply.refused === true)) && job !== null) {
        showJobNotice("A job is running; choose the folder when it has ended");
        return "";
      }
      if (reply && reply.refused === true) showDropMessage("A job is running; choose the folder when it has ended", 4000);
      return chosen && job === null ? reply.path : "";
    }, function () { return ""; });
  }

  // Tracks found so far by folder scans, so that a scan can tell whether its folder held any.
  var discoveredTracks = 0;
  var foldersWithoutTracks = [];

  /** Scans a folder; its tracks arrive in batches through onTracksDiscovered. A folder that
      holds none is named: in the empty table, or above a table that lists other tracks. */
  function scanFolder(path) {
    var before = discoveredTracks;
    return bridge.getNativeFunction("getAudioFilesInDirectory")(path).then(function (reply) {
      if (!reply || reply.success !== true || discoveredTracks !== before) return;
      foldersWithoutTracks.push(path);
      var text = "No audio tracks in '" + foldersWithoutTracks.join("', '") + "'. " + readFormatsText;
      if (tracks.size === 0) showEmptyTable(text);
      else if (job === null) showDropMessage(text);
    }, function () {});
  }

  /** Lists the tracks of a new input folder in place of those listed. */
  function openInputFolder(path) {
    inputFolders = [path];
    foldersWithoutTracks = [];
    clearDropMessage();
    showFolder("input", path);
    clearTracks();
    resetProgressAndErrors();
    return scanFolder(path);
  }

  window.onTracksDiscovered = function (message) {
    if (!message || !Array.isArray(message.files)) return;
    message.files.forEach(function (entry) {
      discoveredTracks += 1;
      upsertTrack({ filePath: entry.path, inputPath: entry.inputPath || "", filename: entry.filename,
                    fileExtension: entry.extension });
    });
  };

  function wireFolderButtons() {
    document.getElementById("browse-input").addEventListener("click", function () {
      chooseFolder("browseForInputPath").then(function (path) {
        if (path !== "") openInputFolder(path);
      });
    });
    document.getElementById("browse-output").addEventListener("click", function () {
      chooseFolder("browseForOutputPath").then(function (path) {
        if (path !== "") showFolder("output", path);
      });
    });
    document.getElementById("clear-output").addEventListener("click", function () {
      if (job === null) showFolder("output", "");
    });
    document.getElementById("browse-backup").addEventListener("click", function () {
      chooseFolder("browseForBackupPath").then(function (path) {
        if (path === "") return;
        showFolder("backup", path);
        pageSettings.backup_path = path;
        pageSettings.backup_enabled = true;
        showSettings();
        saveSettings();
      });
    });
  }

  //--------------------------------------------------------------------------
  // Settings: the program's settings file holds the page's options (read with
  // getAllSettings, written with setUISettings); the target loudness is kept
  // by the page itself.
  var pageSettings = { backup_enabled: false, backup_path: "", show_file_format: false, show_peak_levels: false,
                       show_overwrite_confirmation: true, enable_limiter: true, enable_limiter_for_mp3: true };
  var targetStorageKey = "pegelwerk.target";
  var defaultTarget = -12;

  /** A stored target as a whole number of LUFS from -30 to -8; -12 for anything else. */
  function validTarget(value) {
    var number = Number(value);
    if (value === null || value === "" || !isFinite(number)) return defaultTarget;
    return Math.min(-8, Math.max(-30, Math.round(number)));
  }

  function readStoredTarget() {
    try { return validTarget(window.localStorage.getItem(targetStorageKey)); }
    catch (e) { return defaultTarget; }
  }

  function storeTarget(value) {
    try { window.localStorage.setItem(targetStorageKey, String(value)); } catch (e) { /* kept for this session only */ }
  }

  function showTargetCheck() {
    var invalid = currentTarget() === null;
    var message = document.getElementById("target-error");
    message.textContent = invalid ? "Enter a whole number from -30 to -8" : "";
    message.hidden = !invalid;
    document.getElementById("target").classList.toggle("invalid", invalid);
  }

  function showSettings() {
    document.getElementById("limiter").checked = pageSettings.enable_limiter;
    document.getElementById("limiter-mp3").checked = pageSettings.enable_limiter_for_mp3;
    document.getElementById("backup-enabled").checked = pageSettings.backup_enabled;
    document.getElementById("ask-overwrite").checked = pageSettings.show_overwrite_confirmation === true;
    showFolder("backup", pageSettings.backup_path);
    renderAllTracks(); // what measured tracks would get depends on the limiter switches
  }

  function saveSettings() {
    return bridge.getNativeFunction("setUISettings")(pageSettings).then(function () {}, function () {});
  }

  function loadSettings() {
    document.getElementById("target").value = String(readStoredTarget());
    showTargetCheck();
    updateJobButtons();
    return bridge.getNativeFunction("getAllSettings")().then(function (settings) {
      if (settings && typeof settings === "object") {
        Object.keys(pageSettings).forEach(function (key) {
          if (Object.prototype.hasOwnProperty.call(settings, key))
            pageSettings[key] = key === "backup_path" ? String(settings[key] || "") : settings[key] === true;
        });
      }
      showSettings();
    }, function () { showSettings(); });
  }

  function wireSettings() {
    function onSwitch(id, key) {
      document.getElementById(id).addEventListener("change", function (event) {
        pageSettings[key] = event.target.checked === true;
        saveSettings();
      });
    }
    onSwitch("limiter", "enable_limiter");
    onSwitch("limiter-mp3", "enable_limiter_for_mp3");
    onSwitch("backup-enabled", "backup_enabled");
    // Brings back the question before overwriting in place after "Don't ask again".
    onSwitch("ask-overwrite", "show_overwrite_confirmation");
    document.getElementById("backup-enabled").addEventListener("change", updateJobButtons);

    // The target field keeps what was typed. Anything but a whole number from -30 to -8 is
    // shown as invalid, and Start and Analyze wait until it is valid; a valid one is kept for the
    // next start, and the measured tracks show what it would give.
    var field = document.getElementById("target");
    var onTargetEdited = function (finished) {
      var target = currentTarget();
      if (target !== null && finished) field.value = String(target);
      if (target !== null) storeTarget(target);
      showTargetCheck();
      renderAllTracks();
      updateJobButtons();
    };
    field.addEventListener("input", function () { onTargetEdited(false); });
    field.addEventListener("change", function () { onTargetEdited(true); });
    ["limiter", "limiter-mp3"].forEach(function (id) {
      document.getElementById(id).addEventListener("change", renderAllTracks);
    });
  }

  /** The backup folder as chosen, and as a job gets it: only while the backup is switched on. */
  function currentBackupFolder() { return folderOf("backup"); }
  function backupFolderForJob() { return pageSettings.backup_enabled ? folderOf("backup") : ""; }

  //--------------------------------------------------------------------------
  // Dropping files and folders. The program's drop overlay checks what is
  // dragged over the window and calls onNativeDragEnter while it hovers,
  // onFileDrop when it is dropped and onDragExit when it has left.
  var supportedExtensions = [".aiff", ".aif", ".mp3", ".wav", ".flac"];
  var dropMessageTimer = null;

  function extensionOf(name) {
    var dot = name.lastIndexOf(".");
    return dot >= 0 ? name.substring(dot).toLowerCase() : "";
  }

  function baseName(path) {
    return path.substring(path.lastIndexOf("/") + 1);
  }

  function parentFolderOf(path) {
    var slash = path.lastIndexOf("/");
    return slash > 0 ? path.substring(0, slash) : (slash === 0 ? "/" : "");
  }

  function isSupportedAudioFile(path) {
    return supportedExtensions.indexOf(extensionOf(baseName(path))) >= 0;
  }

  function setDragDisplay(shown) {
    document.body.classList.toggle("dragging", shown);
  }

  /** Shows a drop message, for the given time or (without one) until it is cleared. */
  function showDropMessage(text, milliseconds) {
    var message = document.getElementById("drop-message");
    if (dropMessageTimer !== null) clearTimeout(dropMessageTimer);
    dropMessageTimer = null;
    message.textContent = text;
    message.hidden = false;
    if (milliseconds !== undefined)
      dropMessageTimer = setTimeout(clearDropMessage, milliseconds);
  }

  function clearDropMessage() {
    var message = document.getElementById("drop-message");
    if (dropMessageTimer !== null) clearTimeout(dropMessageTimer);
    dropMessageTimer = null;
    jobNoticeShown = false;
    message.textContent = "";
    message.hidden = true;
  }

  // A drop or a folder refused because a job runs: said in the message line until the job ends.
  var jobNoticeShown = false;

  function showJobNotice(text) {
    showDropMessage(text);
    jobNoticeShown = true;
  }

  function clearJobNotice() {
    if (jobNoticeShown) clearDropMessage();
  }

  function resetProgressAndErrors() {
    if (typeof window.updateProgress === "function") {
      window.updateProgress(0, 0);
    } else {
      document.getElementById("progress-bar").style.width = "0%";
      document.getElementById("progress-text").textContent = "";
    }
    // The outcome of the last job (a failed one shows in red) no longer applies.
    if (document.body.dataset.jobState !== "running") delete document.body.dataset.jobState;
    document.body.classList.remove("job-problems");
  }

  /** Asks the program to scan the folders one after the other; their tracks arrive through
      onTracksDiscovered. Once another input folder is shown, the rest are not scanned: their
      tracks would land in that folder's table. */
  function scanFolders(folders) {
    var shownFolder = inputFolderChanges;
    return folders.reduce(function (previous, folder) {
      return previous.then(function () {
        if (inputFolderChanges !== shownFolder) return undefined;
        return scanFolder(folder);
      });
    }, Promise.resolve());
  }

  function takeDrop(verdict) {
    if (job !== null) { // a drop cannot change a running job
      showJobNotice("A job is running; drop the folder when it has ended");
      return;
    }
    if (verdict.path === currentBackupFolder()) {
      showDropMessage("Backup path cannot match input path", 1000);
      return;
    }

    // The dropped folders, and the folders of the dropped tracks, join those the job touches.
    var dropped = (verdict.files || []).map(function (path) { return isSupportedAudioFile(path) ? parentFolderOf(path) : path; });
    addInputFolders(dropped.length > 0 ? dropped : [verdict.path]);
    clearDropMessage();
    showFolder("input", verdict.path);

    var folders = []; // scanned after the drop's own tracks are listed
    (verdict.files || []).forEach(function (path) {
      if (isSupportedAudioFile(path))
        upsertTrack({ filePath: path, inputPath: parentFolderOf(path), filename: baseName(path),
                      fileExtension: extensionOf(baseName(path)) });
      else
        folders.push(path);
    });

    scanFolders(folders);
    resetProgressAndErrors();
  }

  window.onNativeDragEnter = function (verdict) {
    setDragDisplay(true);
    if (verdict && verdict.isValid) clearDropMessage();
    else showDropMessage(verdict && verdict.error ? verdict.error : "");
  };

  window.onDragExit = function () {
    setDragDisplay(false);
    clearDropMessage();
  };

  window.onFileDrop = function (verdict) {
    setDragDisplay(false);
    if (!verdict) return;
    if (verdict.isValid) {
      if (verdict.path) takeDrop(verdict);
      else clearDropMessage();
    } else if (job !== null) {
      // Refused because a job runs: said until the job has ended.
      showJobNotice(verdict.error || "");
    } else {
      showDropMessage(verdict.error || "", 1000);
    }
  };

  /** A drag of files that reaches the page itself: let the program put its overlay up,
      and never let the web view open a dropped file in place of the page. */
  function wirePageDrags() {
    var notifyDragEnter = bridge.getNativeFunction("notifyDragEnter");
    var notifyDragLeave = bridge.getNativeFunction("notifyDragLeave");
    function carriesFiles(event) {
      return event.dataTransfer && Array.prototype.indexOf.call(event.dataTransfer.types, "Files") >= 0;
    }
    document.addEventListener("dragenter", function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      notifyDragEnter().then(function () {}, function () {});
    });
    document.addEventListener("dragover", function (event) {
      if (carriesFiles(event)) event.preventDefault();
    });
    document.addEventListener("dragleave", function (event) {
      if (carriesFiles(event) && event.relatedTarget === null)
        notifyDragLeave().then(function () {}, function () {});
    });
    document.addEventListener("drop", function (event) {
      if (carriesFiles(event)) event.preventDefault();
    });
  }

  window.captureAppClosedEvent = function () {};

  document.addEventListener("DOMContentLoaded", function () {
    showRevision();
    wireFolderButtons();
    wireSettings();
    loadSettings();
    wirePageDrags();
  });
})();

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

  function formatLevel(value) {
    return value.toFixed(1).replace("-", "\u2212");
  }

  /** "before → after unit", or whichever half is known. */
  function levelChange(before, after, unit) {
    if (isLevel(before) && isLevel(after)) return formatLevel(before) + " \u2192 " + formatLevel(after) + " " + unit;
    if (isLevel(before)) return formatLevel(before) + " " + unit;
    return "";
  }

  /** The status text of a record and whether it is an error. */
  function trackStatus(record) {
    if (record.errorDuringProcessing) return { text: String(record.errorDuringProcessing), error: true };
    if (record.skippedDueToUnsupportedFormat) return { text: "Skipped: unsupported format", error: false };
    if (record.skippedDueToUnsupportedChannelLayout) return { text: "Skipped: more than two channels", error: false };
    if (record.skippedDueToCaching) return { text: "Skipped: already levelled", error: false };
    if (record.skippedDueToClipping) return { text: "Skipped: would clip", error: false };
    if (record.skippedDueToExcessiveGainReduction) return { text: "Skipped: needs too much limiting", error: false };
    if (record.skippedDueToLimiterCounterproductive) return { text: "Skipped: the limiter would not help", error: false };
    if (record.outputPath) {
      var reduction = record.limiterGainReductionDb;
      return { text: isLevel(reduction) && reduction > 0 ? "Levelled (limiter " + formatLevel(-reduction) + " dB)" : "Levelled",
               error: false };
    }
    if (isLevel(record.originalLoudness)) return { text: "Measured", error: false };
    return { text: "Waiting", error: false };
  }

  function renderTrack(entry) {
    var record = entry.record;
    var peakAfter = isLevel(record.actualOutputPeakDb) ? record.actualOutputPeakDb : record.adjustedPeak;
    var status = trackStatus(record);
    var cells = [
      record.filename ? String(record.filename) : String(record.filePath),
      levelChange(record.originalLoudness, record.adjustedLoudness, "LUFS"),
      levelChange(record.originalPeak, peakAfter, "dB"),
      status.text
    ];

    entry.row.textContent = "";
    cells.forEach(function (text) {
      var cell = document.createElement("td");
      cell.textContent = text;
      entry.row.appendChild(cell);
    });
    entry.row.classList.toggle("track-error", status.error);
  }

  /** Adds or replaces the track of the record's filePath. */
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
  var job = null; // { kind: "processing" | "analysis", failed: bool } while one runs
  var progress = { current: 0, total: 0, percent: 0 };
  var phase = "";

  function folderSetting(id) {
    var element = document.getElementById(id);
    return element !== null && element.dataset.path ? element.dataset.path : "";
  }

  function targetLoudness() {
    var value = Math.round(Number(document.getElementById("target").value));
    if (!isFinite(value) || document.getElementById("target").value === "") return -12;
    return Math.min(-8, Math.max(-30, value));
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
            targetLoudness(), checkboxSetting("limiter"), checkboxSetting("limiter-mp3"), list];
  }

  function showProgress() {
    var text = progress.percent >= 100 ? "Done!" : progress.percent > 0 ? Math.round(progress.percent) + "%" : "";
    if (job !== null && job.kind === "processing" && phase === "saving") text = "Saving";
    document.getElementById("progress-bar").style.width = progress.percent + "%";
    document.getElementById("progress-text").textContent = text;
  }

  function updateJobButtons() {
    var running = job !== null;
    var cancel = document.getElementById("cancel");
    var saving = running && job.kind === "processing" && phase === "saving";
    document.getElementById("start").disabled = running || tracks.size === 0;
    document.getElementById("analyze").disabled = running || tracks.size === 0;
    cancel.disabled = !running || saving;
    cancel.textContent = saving ? "Saving..." : "Cancel";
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

  /** How a job ended: "completed", "cancelled" or "failed". */
  function endJob(outcome) {
    job = null;
    phase = "";
    document.body.dataset.jobState = outcome;
    if (outcome === "cancelled") document.getElementById("progress-text").textContent = "Cancelled";
    else if (outcome === "failed") document.getElementById("progress-text").textContent = "Failed";
    else showProgress();
    updateJobButtons();
  }

  function startJob(kind) {
    if (job !== null || tracks.size === 0) return;
    var name = kind === "processing" ? "startProcessing" : "analyzeTracksOnly";
    var args = jobArguments(kind);
    job = { kind: kind, failed: false };
    phase = "";
    document.body.dataset.jobState = "running";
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
    document.getElementById("error-close").addEventListener("click", function () {
      document.getElementById("error-dialog").close();
    });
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

  function clearTracks() {
    tracks.forEach(function (entry) { entry.row.remove(); });
    tracks.clear();
    orderedTracks = [];
    updateJobButtons();
  }

  //--------------------------------------------------------------------------
  // Folders: input, output (empty: write in place) and backup. Each is shown in
  // its #<kind>-path element, which keeps the folder in data-path.
  var folderPlaceholders = { input: "No folder chosen", output: "In place", backup: "No backup folder" };

  function folderOf(kind) {
    var element = document.getElementById(kind + "-path");
    return element !== null && element.dataset.path ? element.dataset.path : "";
  }

  function showFolder(kind, path) {
    var element = document.getElementById(kind + "-path");
    element.dataset.path = path;
    element.textContent = path !== "" ? path : folderPlaceholders[kind];
    if (kind === "output") document.getElementById("clear-output").hidden = path === "";
  }

  /** Opens the program's folder dialog; resolves to the chosen folder, or "" when none was chosen. */
  function chooseFolder(nativeName) {
    return bridge.getNativeFunction(nativeName)().then(function (reply) {
      return reply && typeof reply.path === "string" ? reply.path : "";
    }, function () { return ""; });
  }

  /** Lists the tracks of a new input folder: they arrive in batches through onTracksDiscovered. */
  function openInputFolder(path) {
    showFolder("input", path);
    clearTracks();
    return bridge.getNativeFunction("getAudioFilesInDirectory")(path).then(function () {}, function () {});
  }

  window.onTracksDiscovered = function (message) {
    if (!message || !Array.isArray(message.files)) return;
    message.files.forEach(function (entry) {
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
      showFolder("output", "");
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

  /** A whole number of LUFS from -30 to -8; -12 for anything else. */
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

  function showSettings() {
    document.getElementById("limiter").checked = pageSettings.enable_limiter;
    document.getElementById("limiter-mp3").checked = pageSettings.enable_limiter_for_mp3;
    document.getElementById("backup-enabled").checked = pageSettings.backup_enabled;
    showFolder("backup", pageSettings.backup_path);
  }

  function saveSettings() {
    return bridge.getNativeFunction("setUISettings")(pageSettings).then(function () {}, function () {});
  }

  function loadSettings() {
    document.getElementById("target").value = String(readStoredTarget());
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

    document.getElementById("target").addEventListener("change", function (event) {
      var target = validTarget(event.target.value);
      event.target.value = String(target);
      storeTarget(target);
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
    message.textContent = "";
    message.hidden = true;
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
  }

  /** Asks the program to scan the folders one after the other; their tracks arrive through onTracksDiscovered. */
  function scanFolders(folders) {
    var scan = bridge.getNativeFunction("getAudioFilesInDirectory");
    return folders.reduce(function (previous, folder) {
      return previous.then(function () {
        return scan(folder).then(function () {}, function () {});
      });
    }, Promise.resolve());
  }

  function takeDrop(verdict) {
    if (verdict.path === currentBackupFolder()) {
      showDropMessage("Backup path cannot match input path", 1000);
      return;
    }

    showFolder("input", verdict.path);

    var folders = [];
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

// The page: shows the revision, the folders and settings, and the track table.
"use strict";

(function () {
  var bridge = window.pegelwerkBridge;

  function showRevision() {
    var version = bridge.getInitialisationData("version");
    var first = Array.isArray(version) ? version[0] : version;
    document.getElementById("revision").textContent = "Rev. " + (first !== undefined ? String(first) : "");
  }

  //--------------------------------------------------------------------------
  // Track table: one row per track, keyed by filePath (a later track for the
  // same path replaces the earlier one).
  var trackRows = new Map();

  function upsertTrack(track) {
    var body = document.getElementById("track-rows");
    var row = trackRows.get(track.filePath);
    if (row === undefined) {
      var empty = body.querySelector("tr.empty");
      if (empty !== null) empty.remove();
      row = document.createElement("tr");
      row.dataset.filePath = track.filePath;
      body.appendChild(row);
      trackRows.set(track.filePath, row);
    }
    row.track = track;
    row.textContent = "";
    [track.filename || track.filePath, "", "", ""].forEach(function (text) {
      var cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    });
  }

  function clearTracks() {
    trackRows.forEach(function (row) { row.remove(); });
    trackRows.clear();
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

  /** The job settings as the page keeps them. */
  function currentTarget() { return validTarget(document.getElementById("target").value); }
  function limiterEnabled() { return pageSettings.enable_limiter; }
  function limiterForMp3Enabled() { return pageSettings.enable_limiter_for_mp3; }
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

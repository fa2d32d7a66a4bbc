// The page: shows the revision, the controls and the track table, and takes dropped files and folders.
"use strict";

(function () {
  var bridge = window.pegelwerkBridge;

  function showRevision() {
    var version = bridge.getInitialisationData("version");
    var first = Array.isArray(version) ? version[0] : version;
    document.getElementById("revision").textContent = "Rev. " + (first !== undefined ? String(first) : "");
  }

  function wireControls() {
    var browseInput = bridge.getNativeFunction("browseForInputPath");
    document.getElementById("browse-input").addEventListener("click", function () {
      browseInput().then(function (reply) {
        if (reply && typeof reply.path === "string")
          setInputFolder(reply.path);
      }, function () {});
    });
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

  function folderOf(path) {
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

  function currentBackupFolder() {
    var backup = document.getElementById("backup-path");
    return backup !== null && backup.dataset.path ? backup.dataset.path : "";
  }

  function setInputFolder(path) {
    var input = document.getElementById("input-path");
    input.dataset.path = path;
    input.textContent = path;
  }

  function resetProgressAndErrors() {
    document.getElementById("progress-bar").style.width = "0%";
    document.getElementById("progress-text").textContent = "";
    document.body.classList.remove("failed");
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

    setInputFolder(verdict.path);

    var folders = [];
    (verdict.files || []).forEach(function (path) {
      if (isSupportedAudioFile(path))
        upsertTrack({ filePath: path, inputPath: folderOf(path), filename: baseName(path),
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
    wireControls();
    wirePageDrags();
  });
})();

// The page's drop functions (onNativeDragEnter, onFileDrop, onDragExit) in Node, on a small
// stand-in for the DOM and the native bridge, with a clock the test moves by hand.
// Usage: node PageDropTest.js SOURCE_DIR   (exit status 0 when every case passes)
"use strict";

const path = require("path");
const { makeManualClock, loadPage, check, same, settle, finish } = require(path.join(__dirname, "../../support/StandInPage.js"));

const sourceDir = process.argv[2];

//------------------------------------------------------------------------------
/** The page, started (DOMContentLoaded), with its settings answered: the backup folder as given. */
function makePage(options) {
  const clock = makeManualClock();
  const { window, body, elements, rows, calls } = loadPage(sourceDir, { clock });

  const settings = calls.find((c) => c.name === "getAllSettings");
  if (settings !== undefined)
    settings.resolve({ backup_enabled: options.backupPath !== undefined, backup_path: options.backupPath || "",
                       enable_limiter: true, enable_limiter_for_mp3: true, show_overwrite_confirmation: false });

  const message = elements["drop-message"];
  return {
    window, body, clock,
    calls: () => calls.filter((c) => c.name !== "getAllSettings"),
    messageShown: () => (message.hidden ? null : message.textContent),
    inputFolder: () => elements["input-path"].dataset.path,
    trackRows: () => rows.children.filter((r) => r.className !== "empty").map((r) => r.dataset.filePath),
    /** The tracks as a job would get them: Start is pressed and the startProcessing call's list read. */
    jobTracks: () => {
      elements["start"].fire("click");
      const start = calls.find((c) => c.name === "startProcessing");
      return start !== undefined ? start.args[6] : null;
    },
    progress: () => [elements["progress-bar"].style.width, elements["progress-text"].textContent]
  };
}

//------------------------------------------------------------------------------
async function main() {
  // Hovering: a valid verdict shows the drag display without a message, an invalid one shows
  // its error until the drag ends; leaving ends both.
  {
    const page = makePage({});
    page.window.onNativeDragEnter({ isValid: false, path: "", error: "File format '.txt' of file 'notes.txt' is not supported" });
    check(page.body.classList.contains("dragging"), "hover shows the drag display");
    check(page.messageShown() === "File format '.txt' of file 'notes.txt' is not supported", "hover shows the error");
    page.clock.advance(5000);
    check(page.messageShown() !== null, "a hover error stays while the drag hovers");
    page.window.onNativeDragEnter({ isValid: true, path: "/m", files: ["/m"] });
    check(page.messageShown() === null, "a valid hover clears the message");
    page.window.onNativeDragEnter({ isValid: false, path: "", error: "No files dropped" });
    page.window.onDragExit(null);
    check(!page.body.classList.contains("dragging") && page.messageShown() === null, "leaving ends the display and message");
  }

  // An invalid drop shows its error for 1000 ms and touches nothing else.
  {
    const page = makePage({});
    await settle();
    page.window.onNativeDragEnter({ isValid: false, path: "", error: "x" });
    page.window.onFileDrop({ isValid: false, path: "", error: "File format '.' of file 'README' is not supported" });
    check(!page.body.classList.contains("dragging"), "a drop ends the drag display");
    check(page.messageShown() === "File format '.' of file 'README' is not supported", "invalid drop shows its error");
    page.clock.advance(999);
    check(page.messageShown() !== null, "the drop error is still there after 999 ms");
    page.clock.advance(1);
    check(page.messageShown() === null, "the drop error is gone after 1000 ms");
    await settle();
    check(!page.inputFolder() && page.trackRows().length === 0 && page.calls().length === 0, "an invalid drop changes nothing");
  }

  // A valid drop of files and folders: files become tracks (inputPath = their own folder),
  // folders are scanned one after the other, the path becomes the input folder.
  {
    const page = makePage({ backupPath: "/backup" });
    await settle();
    page.window.updateProgress && page.window.updateProgress(3, 4);
    page.body.dataset.jobState = "failed";
    page.window.onFileDrop({ isValid: true, path: "/music/a",
                             files: ["/music/a", "/music/b/One.WAV", "/music/c", "/x/two.flac", "/music/d"] });
    check(page.inputFolder() === "/music/a", "the drop's path is the input folder");
    check(same(page.trackRows(), ["/music/b/One.WAV", "/x/two.flac"]), "dropped files become tracks");
    check(same(page.progress(), ["0%", ""]) && page.body.dataset.jobState === undefined, "progress and errors are reset");

    await settle();
    const scans = () => page.calls().filter((c) => c.name === "getAudioFilesInDirectory");
    check(same(scans().map((c) => c.args), [["/music/a"]]), "first folder scanned alone");
    scans()[0].resolve({ success: true });
    await settle();
    check(same(scans().map((c) => c.args[0]), ["/music/a", "/music/c"]), "second folder after the first answered");
    scans()[1].resolve({ success: false, error: "Error: Directory does not exist" });
    await settle();
    check(same(scans().map((c) => c.args[0]), ["/music/a", "/music/c", "/music/d"]), "a failed scan does not stop the others");
    scans()[2].resolve({ success: true });
    await settle();

    // The same file dropped again replaces its row instead of adding one.
    page.window.onFileDrop({ isValid: true, path: "/x", files: ["/x/two.flac"] });
    check(same(page.trackRows(), ["/music/b/One.WAV", "/x/two.flac"]), "a track dropped twice is listed once");

    // A job gets each dropped file with its own folder as inputPath.
    check(same(page.jobTracks(), [{ filePath: "/music/b/One.WAV", inputPath: "/music/b" },
                                  { filePath: "/x/two.flac", inputPath: "/x" }]), "dropped tracks carry their folders");
  }

  // A drop whose folder is the backup folder is refused with a message.
  {
    const page = makePage({ backupPath: "/backup" });
    await settle();
    page.window.onFileDrop({ isValid: true, path: "/backup", files: ["/backup", "/backup/a.wav"] });
    check(page.messageShown() === "Backup path cannot match input path", "backup folder refused");
    await settle();
    check(!page.inputFolder() && page.trackRows().length === 0 && page.calls().length === 0, "nothing taken from a refused drop");
    page.window.onFileDrop({ isValid: true, path: "/other", files: ["/other"] });
    check(page.inputFolder() === "/other", "another folder is taken");
  }

  finish("page drop test passed");
}

main();

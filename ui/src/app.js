// The page: shows the revision, the controls and the (still empty) track table.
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
          document.getElementById("input-path").textContent = reply.path;
      }, function () {});
    });
  }

  window.captureAppClosedEvent = function () {};

  document.addEventListener("DOMContentLoaded", function () {
    showRevision();
    wireControls();
  });
})();

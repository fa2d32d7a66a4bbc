// Page side of the native bridge: native functions as functions that return Promises,
// and the initialisation data handed over by the program (window.__JUCE__).
"use strict";

window.pegelwerkBridge = (function () {
  var pending = new Map();
  var nextId = 1;
  var listening = false;

  function backend() {
    return window.__JUCE__ !== undefined ? window.__JUCE__.backend : undefined;
  }

  function listen() {
    if (listening || backend() === undefined) return;
    listening = true;
    backend().addEventListener("__juce__complete", function (reply) {
      var call = pending.get(reply.promiseId);
      if (call === undefined) return;
      pending.delete(reply.promiseId);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) call.reject(new Error(reply.error));
      else call.resolve(reply.result); // undefined and null stay apart
    });
  }

  /** The initialisation datum of that name: a list of the values given for it. */
  function getInitialisationData(name) {
    var data = window.__JUCE__ !== undefined ? window.__JUCE__.initialisationData : undefined;
    return data !== undefined ? data[name] : undefined;
  }

  function hasNativeFunction(name) {
    var names = getInitialisationData("__juce__functions");
    return Array.isArray(names) && names.indexOf(name) >= 0;
  }

  /** A function that calls the named native function and returns a Promise of its one result. */
  function getNativeFunction(name) {
    return function () {
      var args = Array.prototype.slice.call(arguments);
      listen();
      if (backend() === undefined) return Promise.reject(new Error("The native bridge is not available"));
      var id = nextId++;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        backend().emitEvent("__juce__invoke", { name: name, params: args, resultId: id });
      });
    };
  }

  return Object.freeze({
    getNativeFunction: getNativeFunction,
    getInitialisationData: getInitialisationData,
    hasNativeFunction: hasNativeFunction
  });
})();

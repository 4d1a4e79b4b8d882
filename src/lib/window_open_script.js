
(function () {
  var savedOpen = window.open;
  var toText = String;
  var applyCall = Reflect.apply;
  var externalAddress = /^(?:https?|ssh|vscode|cursor):/i;

  function send(core, command, args) {
    Promise.resolve(core.invoke(command, args)).then(undefined, function (reason) {
      console.error("Korvo desktop open failed:", reason);
    });
  }

  window.open = function (address) {
    var text = address === null || address === undefined ? "" : toText(address);
    var page = window.__KORVO__;
    var core = page ? page.core : undefined;
    if (core && typeof core.invoke === "function") {
      if (externalAddress.test(text)) {
        send(core, "open_external", { url: text });
        return null;
      }
      if (text.charAt(0) === "/" && text.charAt(1) !== "/") {
        send(core, "open_child_window", { path: text });
        return null;
      }
    }
    if (typeof savedOpen !== "function") return null;
    return applyCall(savedOpen, window, arguments);
  };
})();

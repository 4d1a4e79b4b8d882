// Saving and restoring window size, position and state.
(function() {
'use strict';
var root = window.__KORVO__;
if (!root || root.windowState) return;
function invoke(cmd, args) {
  return root.core.invoke('plugin:window-state|' + cmd, args);
}
Object.defineProperty(root, 'windowState', {
  enumerable: true,
  value: Object.freeze({
    StateFlags: Object.freeze({
      SIZE: 0x01,
      POSITION: 0x02,
      MAXIMIZED: 0x04,
      VISIBLE: 0x08,
      DECORATIONS: 0x10,
      FULLSCREEN: 0x20,
      ALL: 0x3f,
    }),
    saveWindowState: function(flags) {
      return invoke('save_window_state', {flags: flags});
    },
    restoreState: function(label, flags) {
      return invoke('restore_state', {label: label, flags: flags});
    },
    filename: function() {
      return invoke('filename');
    },
  }),
});
})();

// Update checks through the update facility.
(function() {
'use strict';
var root = window.__KORVO__;
if (!root || root.updater) return;
function invoke(cmd, args) {
  return root.core.invoke('plugin:updater|' + cmd, args);
}
Object.defineProperty(root, 'updater', {
  enumerable: true,
  value: Object.freeze({
    check: function(options) {
      return invoke('check', options || {});
    },
  }),
});
})();

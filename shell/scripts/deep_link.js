// Deep links the process was started with, and those handed over later.
(function() {
'use strict';
var root = window.__KORVO__;
if (!root || root.deepLink) return;
function invoke(cmd, args) {
  return root.core.invoke('plugin:deep-link|' + cmd, args);
}
Object.defineProperty(root, 'deepLink', {
  enumerable: true,
  value: Object.freeze({
    getCurrent: function() {
      return invoke('get_current');
    },
    isRegistered: function(protocol) {
      return invoke('is_registered', {protocol: protocol});
    },
    register: function(protocol) {
      return invoke('register', {protocol: protocol});
    },
    unregister: function(protocol) {
      return invoke('unregister', {protocol: protocol});
    },
    onOpenUrl: function(handler) {
      return root.event.listen('deep-link://new-url', function(e) {
        handler(e.payload);
      });
    },
  }),
});
})();

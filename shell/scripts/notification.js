// Desktop notifications through the notification facility.
(function() {
'use strict';
var root = window.__KORVO__;
if (!root || root.notification) return;
function invoke(cmd, args) {
  return root.core.invoke('plugin:notification|' + cmd, args);
}
Object.defineProperty(root, 'notification', {
  enumerable: true,
  value: Object.freeze({
    isPermissionGranted: function() {
      return invoke('is_permission_granted');
    },
    requestPermission: function() {
      return invoke('request_permission');
    },
    sendNotification: function(options) {
      if (typeof options === 'string') options = {title: options};
      return invoke('notify', {options: options});
    },
  }),
});
})();

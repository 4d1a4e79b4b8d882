// Opening addresses and paths with the system's default handler.
(function() {
'use strict';
var root = window.__KORVO__;
if (!root || root.opener) return;
function invoke(cmd, args) {
  return root.core.invoke('plugin:opener|' + cmd, args);
}
Object.defineProperty(root, 'opener', {
  enumerable: true,
  value: Object.freeze({
    openUrl: function(url, openWith) {
      return invoke('open_url', {url: url, with: openWith});
    },
    openPath: function(path, openWith) {
      return invoke('open_path', {path: path, with: openWith});
    },
    revealItemInDir: function(path) {
      return invoke('reveal_item_in_dir', {path: path});
    },
  }),
});
})();

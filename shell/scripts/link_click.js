// Links meant for a new window or tab go to the system's default handler.
(function() {
'use strict';
var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
window.addEventListener('click', function(e) {
  if (e.button !== 0 || e.altKey || e.metaKey || e.defaultPrevented) return;
  var path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
  var link = null;
  for (var i = 0; i < path.length; i++) {
    var node = path[i];
    if (node && node.tagName && node.tagName.toLowerCase() === 'a') {
      link = node;
      break;
    }
  }
  if (!link || !link.href) return;
  if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try {
    url = new URL(link.href);
  } catch (err) {
    return;
  }
  if (schemes.indexOf(url.protocol) < 0) return;
  var root = window.__KORVO__;
  if (!root || !root.core) return;
  e.preventDefault();
  root.core.invoke('plugin:opener|open_url', {url: link.href});
});
})();

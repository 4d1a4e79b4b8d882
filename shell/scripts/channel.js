// The native end of the page channel, run in the top frame only, in a script
// world of its own: page code can neither read this world's values nor
// replace what it calls. It alone knows the invoke key, and it names the
// document that calls by its origin as the engine sees it ("null" for a
// sandboxed one) and its URL. The two worlds share only the DOM, so calls and
// replies travel as text in events on this window, handed over synchronously
// (a port between worlds would cost a round of messages between processes
// each way).
(function() {
'use strict';
var handler = window.webkit.messageHandlers.korvo;
var key = '__KORVO_INVOKE_KEY__';
var limit = __KORVO_MESSAGE_LIMIT__;
// The longest document URL that a call is sent from. A page can make its
// URL as long as it likes, and the engine copies and reads it again for
// every message (about 9 ms a call at 1 MiB): a longer one is taken for a
// page of another origin, refused here at once.
var urlLimit = 65536;
var encoder = new TextEncoder();
var parse = JSON.parse;
var stringify = JSON.stringify;
// A lone surrogate, which JSON.stringify writes as an escape: one not
// preceded by an odd run of reverse solidi.
var loneSurrogate = /(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/g;

function send(type, detail) {
  window.dispatchEvent(new CustomEvent(type, {detail: detail}));
}

// "<id> <reply's JSON text>": the page reads the text once, and can still
// tell which call failed when it cannot read it.
function answer(id, reply) {
  send('korvo-reply', id + ' ' + reply);
}

function fail(id, why) {
  answer(id, stringify({err: String(why)}));
}

// The text with each lone surrogate as U+FFFD, as the native side reads
// only well-formed text.
function wellFormed(text) {
  if (text.indexOf('\\ud') < 0) return text;
  return text.replace(loneSurrogate, '$1\ufffd');
}

window.addEventListener('korvo-call', function(event) {
  var detail = event.detail;
  if (typeof detail !== 'string') return;
  var call;
  try {
    call = parse(detail);
  } catch (e) {
    return;
  }
  if (call === null || typeof call !== 'object') return;
  var id = call.id;
  if (typeof id !== 'number' || !isFinite(id)) return;
  var text;
  try {
    var message = {cmd: call.cmd};
    if (call.bytes !== undefined) message.bytes = call.bytes;
    if (call.args !== undefined) message.args = call.args;
    text = wellFormed(stringify(message));
  } catch (e) {
    fail(id, e);
    return;
  }
  // A UTF-16 unit is at most three bytes of UTF-8: most calls need no count.
  if (text.length > limit || (text.length * 3 > limit && encoder.encode(text).length > limit)) {
    fail(id, 'the call is larger than ' + limit + ' bytes');
    return;
  }
  var href = location.href;
  var origin = self.origin;
  if (href.length > urlLimit || origin.length > urlLimit) {
    // As the native side words the refusal of a page of another origin.
    fail(id, typeof call.cmd === 'string' ? 'Command ' + call.cmd + ' not allowed by ACL' :
                                            'the call\'s command is not a string');
    return;
  }
  // One text, which the native side reads at once rather than field by
  // field: the key, the origin and the URL hold no line break (a URL's
  // serialisation has none, and JSON text none outside its strings), so
  // each ends at the next. The native side answers with its reply's JSON
  // text, cheaper for it to make than a script value, and read once, by the
  // page.
  handler.postMessage(key + '\n' + origin + '\n' + href + '\n' + text)
      .then(function(reply) {
        if (typeof reply === 'string') {
          answer(id, reply);
        } else {
          fail(id, 'the reply is not JSON text');
        }
      }, function(e) {
        fail(id, e);
      });
}, true);

// The page's script may have started first and be waiting for this.
window.addEventListener('korvo-hello', function() {
  send('korvo-ready', '');
}, true);
send('korvo-ready', '');
})();

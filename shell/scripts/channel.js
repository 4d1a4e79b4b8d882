// The native end of the page channel, run in the top frame only, in a script
// world of its own: page code can neither read this world's values nor
// replace what it calls. It alone knows the invoke key, and it names the
// document that calls by its own URL. The two worlds share only the DOM, so
// calls and replies travel as text in events on this window, handed over
// synchronously (a port between worlds would cost a round of messages
// between processes each way).
(function() {
'use strict';
var handler = window.webkit.messageHandlers.korvo;
var key = '__KORVO_INVOKE_KEY__';
var limit = __KORVO_MESSAGE_LIMIT__;
var encoder = new TextEncoder();
var parse = JSON.parse;
var stringify = JSON.stringify;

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
    var message = {cmd: call.cmd, key: key};
    if (call.bytes !== undefined) message.bytes = call.bytes;
    if (call.args !== undefined) message.args = call.args;
    text = stringify(message);
  } catch (e) {
    fail(id, e);
    return;
  }
  // A UTF-16 unit is at most three bytes of UTF-8: most calls need no count.
  if (text.length > limit || (text.length * 3 > limit && encoder.encode(text).length > limit)) {
    fail(id, 'the call is larger than ' + limit + ' bytes');
    return;
  }
  // The native side answers with its reply's JSON text, cheaper for it to
  // make than a script value, and read once, by the page.
  handler.postMessage({url: location.href, body: text}).then(function(reply) {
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

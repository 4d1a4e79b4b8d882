// The native end of the page channel, run in the top frame only, in a script
// world of its own: page code can neither read this world's values nor
// replace what it calls. It alone knows the invoke key, and it names the
// document that calls by its own URL. The page world gets one port to it.
(function() {
'use strict';
var handler = window.webkit.messageHandlers.korvo;
var key = '__KORVO_INVOKE_KEY__';
var limit = __KORVO_MESSAGE_LIMIT__;
var encoder = new TextEncoder();
var parse = JSON.parse;
var channel = new MessageChannel();
var port = channel.port1;

function answer(id, reply) {
  port.postMessage({id: id, reply: reply});
}

port.onmessage = function(event) {
  var call = event.data;
  if (call === null || typeof call !== 'object') return;
  var id = call.id;
  var text;
  try {
    var message = {cmd: call.cmd, key: key};
    if (call.bytes !== undefined) message.bytes = call.bytes;
    if (typeof call.args === 'string') message.args = JSON.parse(call.args);
    text = JSON.stringify(message);
  } catch (e) {
    answer(id, {err: String(e)});
    return;
  }
  if (text.length > limit || encoder.encode(text).length > limit) {
    answer(id, {err: 'the call is larger than ' + limit + ' bytes'});
    return;
  }
  // The native side answers with its reply's JSON text, cheaper for it to
  // make than a script value.
  handler.postMessage({url: location.href, body: text}).then(function(reply) {
    try {
      answer(id, typeof reply === 'string' ? parse(reply) : {err: 'the reply is not JSON text'});
    } catch (e) {
      answer(id, {err: String(e)});
    }
  }, function(e) {
    answer(id, {err: String(e)});
  });
};

window.postMessage({korvoChannel: true}, '*', [channel.port2]);
})();

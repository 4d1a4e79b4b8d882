// The page side of the channel: one global object whose core.invoke posts a
// call to the native side and settles with its reply.
(function() {
'use strict';
if (window.__KORVO__) return;
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvo;
var nextId = 1;
var callbacks = Object.create(null);

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

function invoke(cmd, args, options) {
  if (args === undefined) args = {};
  var message = {cmd: String(cmd), key: '__KORVO_INVOKE_KEY__', id: nextId++};
  if (isBytes(args)) {
    // JSON cannot carry raw bytes: send them as numbers and say so.
    var view = args instanceof ArrayBuffer ?
        new Uint8Array(args) :
        new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    message.args = Array.prototype.slice.call(view);
    message.bytes = true;
  } else {
    message.args = args;
  }
  if (options && options.headers) message.headers = options.headers;
  if (!handler) return Promise.reject('the native channel is missing');
  var body;
  try {
    body = JSON.stringify(message);
  } catch (e) {
    return Promise.reject(String(e));
  }
  return handler.postMessage(body).then(function(reply) {
    var r = typeof reply === 'string' ? JSON.parse(reply) : reply;
    if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
    return r ? r.ok : null;
  });
}

function transformCallback(fn, once) {
  var id = nextId++;
  callbacks[id] = function(payload) {
    if (once) delete callbacks[id];
    if (fn) return fn(payload);
  };
  return id;
}

function runCallback(id, payload) {
  var cb = callbacks[id];
  if (cb) cb(payload);
}

function unregisterCallback(id) {
  delete callbacks[id];
}

function convertFileSrc(path, protocol) {
  return (protocol || 'asset') + '://localhost/' + encodeURIComponent(path);
}

function listen(event, handlerFn, options) {
  var target = options && options.target !== undefined ?
      (typeof options.target === 'string' ? {kind: 'AnyLabel', label: options.target} :
                                            options.target) :
      {kind: 'Any'};
  var id = transformCallback(handlerFn);
  return invoke('plugin:event|listen', {event: event, target: target, handler: id})
      .then(function(eventId) {
        return function() {
          unregisterCallback(id);
          return invoke('plugin:event|unlisten', {event: event, eventId: eventId});
        };
      });
}

function once(event, handlerFn, options) {
  var unlisten;
  return listen(event, function(e) {
           if (unlisten) unlisten();
           return handlerFn(e);
         }, options).then(function(u) {
    unlisten = u;
    return u;
  });
}

function emit(event, payload) {
  return invoke('plugin:event|emit', {event: event, payload: payload});
}

function emitTo(target, event, payload) {
  if (typeof target === 'string') target = {kind: 'AnyLabel', label: target};
  return invoke('plugin:event|emit_to', {target: target, event: event, payload: payload});
}

function freeze(o) {
  return Object.freeze(o);
}

var api = {
  app: freeze({}),
  core: freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    runCallback: runCallback,
    unregisterCallback: unregisterCallback,
    convertFileSrc: convertFileSrc,
  }),
  dpi: freeze({}),
  event: freeze({listen: listen, once: once, emit: emit, emitTo: emitTo}),
  image: freeze({}),
  menu: freeze({}),
  mocks: freeze({}),
  path: freeze({}),
  tray: freeze({}),
  webview: freeze({}),
  webviewWindow: freeze({}),
  window: freeze({}),
};
var root = {};
Object.keys(api).forEach(function(name) {
  Object.defineProperty(root, name, {value: api[name], enumerable: true});
});
Object.defineProperty(window, '__KORVO__', {value: root, enumerable: false});
})();

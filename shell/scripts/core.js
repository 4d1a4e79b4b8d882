// The page side of the channel: one global object whose core.invoke posts a
// call, over the port that the channel's own script hands over, and settles
// with its reply. It never sees the invoke key.
(function() {
'use strict';
if (window.__KORVO__) return;

// Everything used after start-up is taken now, before any page script can
// replace it.
var apply = Reflect.apply;
var stringify = JSON.stringify;
var freezeObject = Object.freeze;
var defineProperty = Object.defineProperty;
var createObject = Object.create;
var hasOwn = Object.prototype.hasOwnProperty;
var toText = String;
var NativePromise = Promise;
var rejected = Promise.reject;
var slice = Array.prototype.slice;
var NativeUint8Array = Uint8Array;
var NativeArrayBuffer = ArrayBuffer;
var isView = ArrayBuffer.isView;
var addListener = EventTarget.prototype.addEventListener;
var removeListener = EventTarget.prototype.removeEventListener;
var stopImmediate = Event.prototype.stopImmediatePropagation;
var postToPort = MessagePort.prototype.postMessage;
var startPort = MessagePort.prototype.start;
function getter(proto, name) {
  return Object.getOwnPropertyDescriptor(proto, name).get;
}
var eventSource = getter(MessageEvent.prototype, 'source');
var eventData = getter(MessageEvent.prototype, 'data');
var eventPorts = getter(MessageEvent.prototype, 'ports');

var port = null;
var waiting = createObject(null);
var waitingCount = 0;
var nextId = 1;
var pending = createObject(null);
var callbacks = createObject(null);

function onReply(event) {
  var data = apply(eventData, event, []);
  if (data === null || typeof data !== 'object') return;
  var settle = pending[data.id];
  if (!settle) return;
  delete pending[data.id];
  var r = data.reply;
  if (r && apply(hasOwn, r, ['err'])) {
    settle.reject(r.err);
  } else {
    settle.resolve(r ? r.ok : null);
  }
}

// The channel's port, posted by its own script to this window; a message
// from any other window (a frame's) is not it.
function onPort(event) {
  if (port || apply(eventSource, event, []) !== window) return;
  var data = apply(eventData, event, []);
  var ports = apply(eventPorts, event, []);
  if (!data || data.korvoChannel !== true || ports.length !== 1) return;
  apply(stopImmediate, event, []);
  apply(removeListener, window, ['message', onPort, true]);
  port = ports[0];
  apply(addListener, port, ['message', onReply]);
  apply(startPort, port, []);
  for (var i = 0; i < waitingCount; i++) apply(postToPort, port, [waiting[i]]);
  waiting = null;
}
apply(addListener, window, ['message', onPort, true]);

function isBytes(value) {
  return value instanceof NativeArrayBuffer || isView(value);
}

function invoke(cmd, args) {
  if (args === undefined) args = {};
  var text;
  var bytes = false;
  try {
    if (isBytes(args)) {
      // JSON cannot carry raw bytes: send them as numbers and say so.
      var view = args instanceof NativeArrayBuffer ?
          new NativeUint8Array(args) :
          new NativeUint8Array(args.buffer, args.byteOffset, args.byteLength);
      text = stringify(apply(slice, view, []));
      bytes = true;
    } else {
      text = stringify(args);
    }
  } catch (e) {
    return apply(rejected, NativePromise, [toText(e)]);
  }
  // A literal, so that no setter a page puts on Object.prototype sees it.
  var call = {id: nextId++, cmd: toText(cmd), args: text, bytes: bytes};
  return new NativePromise(function(resolve, reject) {
    pending[call.id] = {resolve: resolve, reject: reject};
    if (port) {
      apply(postToPort, port, [call]);
    } else {
      waiting[waitingCount++] = call;
    }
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
  return freezeObject(o);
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
  defineProperty(root, name, {value: api[name], enumerable: true});
});
defineProperty(window, '__KORVO__', {value: root, enumerable: false});
})();

// The page side of the channel: one global object whose core.invoke posts a
// call to the channel's own script, in an event on this window, and settles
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
var dispatch = EventTarget.prototype.dispatchEvent;
var NativeCustomEvent = CustomEvent;
var eventDetail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
var parse = JSON.parse;
var indexOf = String.prototype.indexOf;
var sliceText = String.prototype.slice;
var toNumber = Number;

var ready = false;
var waiting = createObject(null);
var waitingCount = 0;
var nextId = 1;
var pending = createObject(null);
var callbacks = createObject(null);

// The channel's own script takes calls and gives replies as text in events
// on this window, the one thing that the two script worlds share.
function send(type, text) {
  var init = createObject(null);
  init.detail = text;
  apply(dispatch, window, [new NativeCustomEvent(type, init)]);
}

function onReply(event) {
  var text = apply(eventDetail, event, []);
  if (typeof text !== 'string') return;
  var space = apply(indexOf, text, [' ']);
  if (space < 1) return;
  var id = toNumber(apply(sliceText, text, [0, space]));
  var settle = pending[id];
  if (!settle) return;
  delete pending[id];
  var r;
  try {
    r = parse(apply(sliceText, text, [space + 1]));
  } catch (e) {
    settle.reject(toText(e));
    return;
  }
  if (r && apply(hasOwn, r, ['err'])) {
    settle.reject(r.err);
  } else {
    settle.resolve(r ? r.ok : null);
  }
}

function onReady() {
  if (ready) return;
  ready = true;
  for (var i = 0; i < waitingCount; i++) send('korvo-call', waiting[i]);
  waiting = null;
}
apply(addListener, window, ['korvo-reply', onReply, true]);
apply(addListener, window, ['korvo-ready', onReady, true]);
// Wakes the channel's script if it started first.
send('korvo-hello', '');

function isBytes(value) {
  return value instanceof NativeArrayBuffer || isView(value);
}

function invoke(cmd, args) {
  if (args === undefined) args = {};
  var id = nextId++;
  var text;
  try {
    var bytes = false;
    if (isBytes(args)) {
      // JSON cannot carry raw bytes: send them as numbers and say so.
      var view = args instanceof NativeArrayBuffer ?
          new NativeUint8Array(args) :
          new NativeUint8Array(args.buffer, args.byteOffset, args.byteLength);
      args = apply(slice, view, []);
      bytes = true;
    }
    // A literal, so that no setter a page puts on Object.prototype sees it.
    text = stringify({id: id, cmd: toText(cmd), args: args, bytes: bytes});
  } catch (e) {
    return apply(rejected, NativePromise, [toText(e)]);
  }
  return new NativePromise(function(resolve, reject) {
    pending[id] = {resolve: resolve, reject: reject};
    if (ready) {
      send('korvo-call', text);
    } else {
      waiting[waitingCount++] = text;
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

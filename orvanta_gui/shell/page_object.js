(function () {
  'use strict';
  if (window.__ORVANTA__) return;
  var channel = window.webkit.messageHandlers.orvanta;
  var listeners = new Map();
  var nextId = 1;

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text = function (e) { return String(e && e.message !== undefined ? e.message : e); };
      var sent;
      try {
        // Sent as JSON text: WebKit drops a message it cannot clone without settling it.
        sent = channel.postMessage({ cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) });
      } catch (e) {
        reject(text(e));
        return;
      }
      sent.then(function (reply) {
        var answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'err')) reject(answer.err);
        else resolve(answer.ok);
      }, function (e) { reject(text(e)); });
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function () {
      var set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  // Called by the native side with [name, payload JSON text] pairs in emission order.
  function dispatch(batch) {
    for (var i = 0; i < batch.length; i++) {
      var set = listeners.get(batch[i][0]);
      if (!set || set.size === 0) continue;
      var payload;
      try { payload = JSON.parse(batch[i][1]); } catch (e) { console.error('bad event payload', e); continue; }
      set.forEach(function (handler) {
        try { handler(payload); } catch (e) { console.error(e); }
      });
    }
  }

  // The native side holds events until the page listens. The page's scripts are classic ones,
  // all run by DOMContentLoaded, and register their listeners as they run; the events that the
  // report releases arrive after every DOMContentLoaded handler.
  function ready() {
    try {
      channel.postMessage({ ready: true }).catch(function (e) { console.error('ready report failed', e); });
    } catch (e) {
      console.error('ready report failed', e);
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();

  var api = { invoke: invoke, listen: listen };
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  Object.freeze(api);
  Object.defineProperty(window, '__ORVANTA__', { value: api, enumerable: true });
})();

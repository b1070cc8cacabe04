// The bridge between the page and the desktop program, placed in the page by
// the window before any of the page's own scripts run. It defines
//   invoke(name, args) -> Promise    a command of the program ("login") or of
//                                    the shell ("plugin:app|version");
//   listen(event, callback) -> Promise of the function that stops listening;
//   unlisten(event, eventId);
//   new Channel()                    passed among the arguments of a command,
//                                    it receives that command's messages in
//                                    its onmessage, in send order;
// both as globals and under window.zarp. Arguments are a JSON object or a
// body of bytes (ArrayBuffer or typed array). A call resolves with the
// command's answer or rejects with its error value.
(function () {
  "use strict";
  if (window.__ZARP_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarp;
  let nextId = 1;
  const pending = new Map(); // call id -> {resolve, reject}, where replies come as scripts
  const channels = new Map(); // channel id -> Channel
  const listeners = new Map(); // event name -> Map(handler id -> callback)

  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function settleWith(envelope, resolve, reject) {
    if (envelope && Object.prototype.hasOwnProperty.call(envelope, "ok")) resolve(envelope.ok);
    else reject(envelope ? envelope.err : "no answer");
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!handler) {
        reject("the desktop program is not reachable from this page");
        return;
      }
      const id = nextId++;
      const message = { id: id, cmd: String(name) };
      // Bytes go as {"raw": base64}, the form of the line protocol too.
      if (args instanceof ArrayBuffer) message.args = { raw: base64(new Uint8Array(args)) };
      else if (ArrayBuffer.isView(args)) message.args = { raw: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
      else message.args = args === undefined ? {} : args;
      pending.set(id, { resolve: resolve, reject: reject });
      let answer;
      try {
        answer = handler.postMessage(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
        return;
      }
      if (answer && typeof answer.then === "function") {
        pending.delete(id);
        answer.then(function (envelope) { settleWith(envelope, resolve, reject); }, function (e) { reject(String(e)); });
      }
    });
  }

  class Channel {
    constructor() {
      this.id = nextId++;
      this.onmessage = function () {};
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { channel: this.id }; }
  }

  function listen(event, callback) {
    const handlerId = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(handlerId, callback);
    return invoke("plugin:event|listen", { event: event, handler: handlerId }).then(
      function (eventId) {
        return function () { return unlisten(event, eventId, handlerId); };
      },
      function (error) {
        listeners.get(event).delete(handlerId);
        throw error;
      });
  }

  function unlisten(event, eventId, handlerId) {
    const forEvent = listeners.get(event);
    if (forEvent && handlerId !== undefined) forEvent.delete(handlerId);
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  // Called by the program.
  const bridge = {
    settle: function (id, envelope) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      settleWith(envelope, call.resolve, call.reject);
    },
    emit: function (event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      forEvent.forEach(function (callback, handlerId) {
        try {
          callback({ event: event, id: handlerId, payload: payload });
        } catch (e) {
          console.error(e);
        }
      });
    },
    channel: function (id, message) {
      const channel = channels.get(id);
      if (!channel) return;
      try {
        channel.onmessage(message);
      } catch (e) {
        console.error(e);
      }
    },
  };
  Object.defineProperty(window, "__ZARP_BRIDGE__", { value: Object.freeze(bridge) });
  const api = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, Channel: Channel });
  Object.defineProperty(window, "zarp", { value: api });
  window.invoke = invoke;
  window.listen = listen;
  window.unlisten = unlisten;
  window.Channel = Channel;
})();

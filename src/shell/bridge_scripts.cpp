#include "shell/bridge_scripts.hpp"

namespace zavo::shell {

// The page's side, in the page's own script world: window.zavo.invoke and window.zavo.listen, and alert and
// confirm through the dialog plugin (confirm gives a promise). Calls leave as DOM events carrying JSON text;
// the page can forge those only towards its own document.
const char* const kPageScript = R"js((() => {
  if (window.zavo) return;
  const pending = new Map();
  const callbacks = new Map();  // handler id -> { event, handler }, the page's event listeners
  let next = 1;
  // Taken now, before the page's own scripts run: a binary answer comes whole as base64 text ({inline}), or
  // ({token, length, piece}) is fetched piece by piece under its token, each piece decoded into one Uint8Array.
  const answers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavoAnswer;
  const decodeInto = Uint8Array.prototype.setFromBase64
    ? (bytes, offset, text) => bytes.subarray(offset).setFromBase64(text).written
    : (bytes, offset, text) => {
      const raw = atob(text);
      for (let i = 0; i < raw.length; i++) bytes[offset + i] = raw.charCodeAt(i);
      return raw.length;
    };
  const inlineBytes = (text) => {
    const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    const bytes = new Uint8Array(text.length / 4 * 3 - padding);
    if (decodeInto(bytes, 0, text) !== bytes.length) throw new Error('the answer could not be read');
    return bytes;
  };
  const readBytes = async ({ token, length, piece }) => {
    const bytes = new Uint8Array(length);
    const fetchPiece = async (offset) => {
      const text = await answers.postMessage({ token, offset });
      const written = typeof text === 'string' ? decodeInto(bytes, offset, text) : 0;
      if (written !== Math.min(piece, length - offset)) throw new Error('the answer could not be fetched');
    };
    // Two pieces in flight, so that one is encoded while the other is decoded.
    let nextOffset = 0;
    const worker = async () => {
      while (nextOffset < length) {
        const offset = nextOffset;
        nextOffset += piece;
        await fetchPiece(offset);
      }
    };
    await Promise.all([worker(), worker()]);
    return bytes;
  };
  document.addEventListener('zavo-answer', (e) => {
    const answer = JSON.parse(e.detail);
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if ('ok' in answer) call.resolve(answer.ok);
    else if ('bytes' in answer && typeof answer.bytes.inline === 'string') {
      try { call.resolve(inlineBytes(answer.bytes.inline)); } catch (error) { call.reject(String(error.message)); }
    }
    else if ('bytes' in answer) readBytes(answer.bytes).then(call.resolve, (error) => call.reject(String(error && error.message || error)));
    else call.reject(answer.err);
  });
  // An event comes with the listeners it is for; each callback hears it once.
  document.addEventListener('zavo-event', (e) => {
    const message = JSON.parse(e.detail);
    const heard = new Set();
    for (const [id, handlerId] of message.listeners) {
      const callback = callbacks.get(handlerId);
      if (!callback || callback.event !== message.event || heard.has(handlerId)) continue;
      heard.add(handlerId);
      try { callback.handler({ event: message.event, id, payload: message.payload }); } catch (error) { console.error(error); }
    }
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    const call = { id, cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      call.bytes = Array.from(view);
    } else {
      call.args = args === undefined ? {} : args;
    }
    document.dispatchEvent(new CustomEvent('zavo-call', { detail: JSON.stringify(call) }));
  });
  // Registers the listener with the application (event|listen); the promise gives the function that removes
  // it. Handler ids are random, so that frames and documents never mistake each other's.
  const listen = async (event, handler) => {
    const name = String(event);
    let handlerId;
    do { handlerId = crypto.getRandomValues(new Uint32Array(1))[0]; } while (handlerId === 0 || callbacks.has(handlerId));
    callbacks.set(handlerId, { event: name, handler });
    let eventId;
    try {
      eventId = await invoke('event|listen', { event: name, target: { kind: 'Any' }, handler: handlerId });
    } catch (error) {
      callbacks.delete(handlerId);
      throw error;
    }
    return () => {
      if (!callbacks.delete(handlerId)) return;
      invoke('event|unlisten', { event: name, eventId }).catch(() => {});
    };
  };
  Object.defineProperty(window, 'zavo', { value: Object.freeze({ invoke, listen }), enumerable: true });
  window.alert = (message) => { invoke('dialog|message', { message: String(message ?? '') }).catch(() => {}); };
  window.confirm = (message) => invoke('dialog|confirm', { message: String(message ?? '') });
})();)js";

// The native side's half, in an isolated script world that the page cannot reach: it forwards each call with
// the origin of the frame's document, and hands answers and events back to the page's world. The origin is
// the engine's own (self.origin in this world is the document's security origin, which page script cannot
// redefine here): "null" for a sandboxed frame's opaque origin, whatever its address.
const char* const kIsolatedScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavo;
  if (!handler) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent('zavo-answer', { detail: text }));
  document.addEventListener('zavo-call', (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch (error) { return; }
    const message = JSON.stringify({ cmd: call.cmd, args: call.args, bytes: call.bytes, origin: self.origin });
    handler.postMessage(message).then(
      (reply) => answer(JSON.stringify({ id: call.id, ...JSON.parse(reply) })),
      (error) => answer(JSON.stringify({ id: call.id, err: String(error && error.message || error) })));
  });
  // Events go to the document only when its origin is the admitted one its address gave the native side.
  window.__zavoEvent = (text, origin) => {
    if (self.origin !== origin) return;
    document.dispatchEvent(new CustomEvent('zavo-event', { detail: text }));
  };
})();)js";

}  // namespace zavo::shell

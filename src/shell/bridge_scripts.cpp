#include "shell/bridge_scripts.hpp"

namespace zavo::shell {

// The page's side, in the page's own script world: window.zavo.invoke and window.zavo.listen, and alert and
// confirm through the dialog plugin (confirm gives a promise). Calls leave as DOM events carrying JSON text;
// the page can forge those only towards its own document.
const char* const kPageScript = R"js((() => {
  if (window.zavo) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  // Taken now, before the page's own scripts run: a binary answer ({token, length, piece}) is fetched piece by
  // piece under its token, each piece base64 text decoded into one Uint8Array.
  const answers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavoAnswer;
  const decodeInto = Uint8Array.prototype.setFromBase64
    ? (bytes, offset, text) => bytes.subarray(offset).setFromBase64(text).written
    : (bytes, offset, text) => {
      const raw = atob(text);
      for (let i = 0; i < raw.length; i++) bytes[offset + i] = raw.charCodeAt(i);
      return raw.length;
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
    else if ('bytes' in answer) readBytes(answer.bytes).then(call.resolve, (error) => call.reject(String(error && error.message || error)));
    else call.reject(answer.err);
  });
  document.addEventListener('zavo-event', (e) => {
    const event = JSON.parse(e.detail);
    const handlers = listeners.get(event.event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try { handler({ event: event.event, payload: event.payload }); } catch (error) { console.error(error); }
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
  const listen = (event, handler) => {
    const id = next++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const handlers = listeners.get(name); if (handlers) handlers.delete(id); });
  };
  Object.defineProperty(window, 'zavo', { value: Object.freeze({ invoke, listen }), enumerable: true });
  window.alert = (message) => { invoke('dialog|message', { message: String(message ?? '') }).catch(() => {}); };
  window.confirm = (message) => invoke('dialog|confirm', { message: String(message ?? '') });
})();)js";

// The native side's half, in an isolated script world that the page cannot reach: it forwards each call with
// the origin of the frame it runs in, and hands answers and events back to the page's world.
const char* const kIsolatedScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavo;
  if (!handler) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent('zavo-answer', { detail: text }));
  document.addEventListener('zavo-call', (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch (error) { return; }
    const message = JSON.stringify({ cmd: call.cmd, args: call.args, bytes: call.bytes, origin: window.location.origin });
    handler.postMessage(message).then(
      (reply) => answer(JSON.stringify({ id: call.id, ...JSON.parse(reply) })),
      (error) => answer(JSON.stringify({ id: call.id, err: String(error && error.message || error) })));
  });
  window.__zavoEvent = (text) => document.dispatchEvent(new CustomEvent('zavo-event', { detail: text }));
})();)js";

}  // namespace zavo::shell

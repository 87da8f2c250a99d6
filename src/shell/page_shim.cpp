/*
 * Builds the JavaScript that gives the page its window.gearloft object, by placing a backend's
 * transport expression between two fixed pieces of script. Page calls become JSON messages handed
 * to the transport; native events come in through window.__glDispatch and go to the functions
 * registered under the event's name. The listener map and the transport live inside one closure,
 * and the check on window.gearloft makes a second injection do nothing.
 */
#include "shell/page_shim.hpp"

namespace gl::shell {

namespace {

// The script up to the backend's transport, and from there on.
constexpr std::string_view kHead = R"JS((() => {
  if (window.gearloft) return;
  const send = )JS";

// The leading semicolon ends the `const send =` statement that kHead leaves open. __glDispatch
// walks a copy of the set, so a listener may unsubscribe itself while an event is being delivered,
// and one that throws does not stop the others.
constexpr std::string_view kTail = R"JS(;
  const listeners = new Map();
  const call = (cmd, args) =>
    send(JSON.stringify({ cmd, args: args === undefined ? {} : args })).catch((e) => {
      throw e && typeof e.message === 'string' ? e.message : String(e);
    });
  const listen = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => fn({ event: name, payload });
    listeners.get(name).add(entry);
    return () => listeners.get(name).delete(entry);
  };
  Object.defineProperty(window, '__glDispatch', {
    value: (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  const win = (op, args) => call('shell:window_' + op, args);
  window.gearloft = Object.freeze({
    invoke: call,
    listen,
    window: Object.freeze({
      close: () => win('close'),
      hide: () => win('hide'),
      show: () => win('show'),
      minimize: () => win('minimize'),
      toggleMaximize: () => win('toggle_maximize'),
      startDragging: () => win('start_dragging'),
      setFocus: () => win('set_focus'),
      isMaximized: () => win('is_maximized'),
      onResized: (fn) => listen('window-resized', fn),
    }),
    dialog: Object.freeze({
      open: (options) => call('shell:dialog_open', options || {}),
    }),
    process: Object.freeze({
      relaunch: () => call('shell:process_relaunch'),
    }),
    updater: Object.freeze({
      // Answers null or { version, notes, date, downloadAndInstall(onEvent) }.
      check: async (options) => {
        const found = await call('updater_check', { timeoutMs: options ? options.timeoutMs : undefined });
        if (!found) return null;
        return {
          ...found,
          downloadAndInstall: async (onEvent) => {
            const off = listen('updater-progress', (e) => onEvent && onEvent(e.payload));
            try { await call('updater_install', {}); } finally { off(); }
          },
        };
      },
    }),
  });
})();)JS";

}  // namespace

// The transport is pasted in verbatim, without escaping, so it must already be a valid JavaScript
// expression.
std::string page_shim_script(std::string_view transport) {
    std::string script;
    script.reserve(kHead.size() + transport.size() + kTail.size());
    script.append(kHead).append(transport).append(kTail);
    return script;
}

}  // namespace gl::shell

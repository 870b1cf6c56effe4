// The page side of the bridge, injected at document start of every page.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace platform::gtk {

// Handler names the script posts to.
inline constexpr const char* kInvokeHandler = "velnor";
// The script posts the string 'move' here on a primary-button press inside a data-drag-region that
// is not on an interactive control.
inline constexpr const char* kDragHandler = "velnorDrag";
// The script posts an empty string here once the first frame after load is painted.
inline constexpr const char* kShownHandler = "velnorShown";
// The script posts a JSON array of [x, y, width, height, radius] boxes here, one per element
// marked data-window-shape, and only when the array differs from the last one sent.
inline constexpr const char* kShapeHandler = "velnorShape";

// The script installs window.__VELNOR__ once, as a frozen, non-enumerable object. invoke sends
// {id, cmd, args} as JSON text to the velnor handler and expects a reply with either "err" (which
// rejects) or "ok" (resolved, null when absent). listen returns a function that removes that one
// listener. __emit is hidden and non-writable and is what event_script calls; it iterates a copy
// of the listener set, so listeners may unsubscribe during delivery, and a throwing listener is
// logged without stopping the rest. Shape watching is re-armed on every DOM change of children,
// data-window-shape or class.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__VELNOR__) return;
  const channel = window.webkit && window.webkit.messageHandlers;
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const api = {
    invoke(command, args) {
      // Sent and answered as JSON text: the message channel itself does not keep key order.
      let pending;
      try {
        const msg = JSON.stringify({ id: nextId++, cmd: command, args: args === undefined ? {} : args });
        pending = channel.velnor.postMessage(msg);
      } catch (e) {
        return Promise.reject(text(e));
      }
      return Promise.resolve(pending).then(
        (reply) => {
          const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
          if (answer && Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
          return answer && answer.ok !== undefined ? answer.ok : null;
        },
        (e) => { throw text(e); });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  Object.defineProperty(api, '__emit', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of [...set]) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, '__VELNOR__', { value: api, enumerable: false });

  const interactive = 'button,a,input,textarea,select,option,label,[contenteditable]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-drag-region]');
    if (!region) return;
    const control = e.target.closest(interactive);
    if (control && region.contains(control)) return;
    e.preventDefault();
    try { channel.velnorDrag.postMessage('move'); } catch (_) {}
  }, true);

  // Once the first frame after the load has been painted (a hidden page paints none).
  window.addEventListener('load', () => {
    requestAnimationFrame(() => setTimeout(() => {
      try { channel.velnorShown.postMessage(''); } catch (_) {}
    }, 0));
  }, { once: true });

  // Elements marked data-window-shape are all of the window that shows and takes clicks: the shell
  // cuts the window to their boxes, as laid out (an animation's transform stays inside them).
  const marked = () => [...document.querySelectorAll('[data-window-shape]')];
  let shape = '[]';
  const postShape = () => {
    const boxes = marked().map((el) => {
      let x = 0, y = 0;
      for (let e = el; e; e = e.offsetParent) { x += e.offsetLeft; y += e.offsetTop; }
      const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
      return [x, y, el.offsetWidth, el.offsetHeight, radius];
    });
    const text = JSON.stringify(boxes);
    if (text === shape) return;
    shape = text;
    try { channel.velnorShape.postMessage(text); } catch (_) {}
  };
  window.addEventListener('load', () => {
    const sizes = new ResizeObserver(postShape);
    const watch = () => {
      sizes.disconnect();
      sizes.observe(document.documentElement);
      marked().forEach((el) => sizes.observe(el));
      postShape();
    };
    new MutationObserver(watch).observe(document.documentElement,
      { childList: true, subtree: true, attributes: true, attributeFilter: ['data-window-shape', 'class'] });
    watch();
  }, { once: true });
})();
)JS";

// The script that delivers one event to the listeners of a page; payload_json must
// be valid JSON (it is pasted into the script as a literal).
inline std::string event_script(std::string_view name, std::string_view payload_json) {
    // The && makes the script do nothing on a page where the bridge is not installed.
    std::string script = "window.__VELNOR__&&window.__VELNOR__.__emit(";
    // The name is written as a JSON string literal, so quotes or backslashes in it stay inside the
    // string. For example, event_script("tick", "{\"n\":1}") gives
    // window.__VELNOR__&&window.__VELNOR__.__emit("tick",{"n":1});
    script += velnor::to_compact(velnor::Json(std::string(name)));
    script += ',';
    // The payload is pasted verbatim.
    script += payload_json;
    script += ");";
    return script;
}

}  // namespace platform::gtk

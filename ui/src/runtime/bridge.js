// The page side of the native bridge: a thin layer over the object the shell
// injects at document start (window.__VELNOR__ with invoke and listen).

function native() {
  const bridge = globalThis.__VELNOR__;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') return null;
  return bridge;
}

function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// Resolves with the command's JSON result; rejects with the error text (a string).
export function invoke(command, args = {}) {
  const bridge = native();
  if (!bridge) return Promise.reject('native bridge unavailable');
  try {
    return Promise.resolve(bridge.invoke(command, args)).catch((reason) => Promise.reject(errorText(reason)));
  } catch (reason) {
    return Promise.reject(errorText(reason));
  }
}

// Registers a handler for an event name; returns the function that removes it.
export function listen(event, handler) {
  const bridge = native();
  if (!bridge) return () => {};
  const unlisten = bridge.listen(event, handler);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    if (typeof unlisten === 'function') unlisten();
  };
}

// Shell queries the pages use besides the application's commands.
export function appVersion() {
  return invoke('plugin:app|version');
}

// Sets the calling window's logical size, then centres it; both failures are ignored.
export async function resizeWindow(width, height) {
  await invoke('plugin:window|set_size', { width, height }).catch(() => {});
  await invoke('plugin:window|center').catch(() => {});
}

// Platform detection from the user-agent text: the presets, key caps and the
// "{os}" word depend on it. WebKitGTK reports "X11; Linux" in its user agent.
export function detectPlatform(userAgent) {
  const ua = String(userAgent ?? '');
  const mac = ua.includes('Mac');
  const win = /win/i.test(ua);
  return { mac, win, linux: !mac && !win && /Linux|X11/.test(ua) };
}

const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
export const platform = detectPlatform(agent);

// Marks the document root so the style sheet can draw the Windows variant.
export function markPlatform(root = document.documentElement) {
  if (platform.win) root.classList.add('win');
}

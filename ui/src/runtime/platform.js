// Platform detection from the user-agent text: the presets, key caps and the
// "{os}" word depend on it. Linux desktops fall into the "otherwise" branch.
export function detectPlatform(userAgent) {
  const ua = String(userAgent ?? '');
  return { mac: ua.includes('Mac'), win: /win/i.test(ua) };
}

const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
export const platform = detectPlatform(agent);

// Marks the document root so the style sheet can draw the Windows variant.
export function markPlatform(root = document.documentElement) {
  if (platform.win) root.classList.add('win');
}

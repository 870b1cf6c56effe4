// Line icons on a 24 × 24 grid, drawn for velnor. Each entry is SVG child markup.
const SHAPES = {
  history: '<path d="M3 12a9 9 0 1 0 2.6-6.4"/><path d="M3 4v4h4"/><path d="M12 7v5l3 2"/>',
  settings:
    '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/><path d="M12 17.5V21"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3"/>',
  insert: '<path d="M4 12h11"/><path d="M11 8l4 4-4 4"/><path d="M19 5v14"/>',
  trash: '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="M6.5 7l1 13h9l1-13"/><path d="M10 11v5.5M14 11v5.5"/>',
  check: '<path d="M4.5 12.5l5 5 10-11"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  play: '<path d="M8 5.5v13l10.5-6.5z"/>',
  slack:
    '<path d="M9.5 3.5a2 2 0 0 1 2 2v5h-5a2 2 0 1 1 0-4h3"/><path d="M20.5 9.5a2 2 0 0 1-2 2h-5v-5a2 2 0 1 1 4 0v3"/><path d="M14.5 20.5a2 2 0 0 1-2-2v-5h5a2 2 0 1 1 0 4h-3"/><path d="M3.5 14.5a2 2 0 0 1 2-2h5v5a2 2 0 1 1-4 0v-3"/>',
  mail: '<rect x="3" y="5.5" width="18" height="13" rx="2"/><path d="M3.5 7l8.5 6.5L20.5 7"/>',
  notes: '<path d="M6 3.5h9l3.5 3.5v13.5H6z"/><path d="M14.5 3.5V7.5h4"/><path d="M9 12h6.5M9 15.5h6.5"/>',
  drop: '<path d="M12 2.8c3.6 4.4 6.5 8 6.5 11.4a6.5 6.5 0 0 1-13 0C5.5 10.8 8.4 7.2 12 2.8z"/>',
  keyboard:
    '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6.5 10h1M10 10h1M13.5 10h1M17 10h.5M6.5 13.5h.5M17 13.5h.5M9.5 14.5h5"/>',
  screen: '<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M9 20.5h6M12 16.5v4"/>',
  sparkles:
    '<path d="M10 3.5l1.6 4.9 4.9 1.6-4.9 1.6L10 16.5l-1.6-4.9L3.5 10l4.9-1.6z"/><path d="M17.5 14.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"/>',
  lock: '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>',
};

export const ICON_NAMES = Object.keys(SHAPES);

export function icon(name, size = 18, stroke = 2, filled = false) {
  const shape = SHAPES[name] ?? '';
  const paint = filled
    ? 'fill="currentColor" stroke="none"'
    : `fill="none" stroke="currentColor" stroke-width="${stroke}" stroke-linecap="round" stroke-linejoin="round"`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 24 24" ${paint} aria-hidden="true">${shape}</svg>`;
}

const APP_ICONS = { Slack: 'slack', Mail: 'mail', Notes: 'notes', velnor: 'drop' };

export function appIconName(name) {
  return APP_ICONS[name] ?? 'notes';
}

export function appIcon(name, size = 11) {
  return icon(appIconName(name), size, 2);
}

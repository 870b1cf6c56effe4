import { invoke } from './bridge.js';
import { platform } from './platform.js';
import { MODIFIER_ONLY_TRIGGER } from './presets.js';

// The handler of a failure the page has nothing to do about.
export const ignore = () => {};

// Copies through the native clipboard; only a success flips "copied" for a moment.
export function copy(text, setCopied, duration = 1300) {
  return invoke('copy_text', { text }).then(
    () => {
      setCopied(true);
      setTimeout(() => setCopied(false), duration);
    },
    ignore,
  );
}

// Key caps of a combo text; "Right ⌘" and "Left ⌥" stay one cap.
export function splitKeys(combo) {
  const text = String(combo ?? '');
  if (text.startsWith('Right ') || text.startsWith('Left ')) return [text];
  return text.split(' ').filter((part) => part !== '');
}

// Linux keyboards label the modifiers with words; the stored texts keep the Mac symbols.
const LINUX_KEYS = {
  '⌘': 'Super', Cmd: 'Super', Win: 'Super',
  '⌃': 'Ctrl', Control: 'Ctrl',
  '⌥': 'Alt', Option: 'Alt',
  '⇧': 'Shift',
};

// The combo text as the pages show it: unchanged except on Linux, where the keys read as
// they are labelled there ("Right ⌘" is "Right Super", "⌥ ⇧ Space" is "Alt Shift Space").
export function comboLabel(combo, linux = platform.linux) {
  const text = String(combo ?? '');
  if (!linux) return text;
  const trimmed = text.trim();
  if (trimmed === MODIFIER_ONLY_TRIGGER || trimmed === 'Right Cmd') return 'Right Super';
  return trimmed
    .split(/\s+/)
    .filter((part) => part !== '')
    .map((part) => LINUX_KEYS[part] ?? part)
    .join(' ');
}

export function onEscape(action, target = window) {
  const handler = (event) => {
    if (event.key === 'Escape') action(event);
  };
  target.addEventListener('keydown', handler);
  return () => target.removeEventListener('keydown', handler);
}

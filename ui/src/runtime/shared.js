import { invoke } from './bridge.js';

// Copies through the native clipboard; only a success flips "copied" for a moment.
export function copy(text, setCopied, duration = 1300) {
  return invoke('copy_text', { text }).then(
    () => {
      setCopied(true);
      setTimeout(() => setCopied(false), duration);
    },
    () => {},
  );
}

// Key caps of a combo text; "Right ⌘" and "Left ⌥" stay one cap.
export function splitKeys(combo) {
  const text = String(combo ?? '');
  if (text.startsWith('Right ') || text.startsWith('Left ')) return [text];
  return text.split(' ').filter((part) => part !== '');
}

export function onEscape(action, target = window) {
  const handler = (event) => {
    if (event.key === 'Escape') action(event);
  };
  target.addEventListener('keydown', handler);
  return () => target.removeEventListener('keydown', handler);
}

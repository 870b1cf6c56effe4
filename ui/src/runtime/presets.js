import { platform } from './platform.js';

// The modifier-only trigger: the right Command key alone (the right Super key on Linux).
export const MODIFIER_ONLY_TRIGGER = 'Right ⌘';

// Preset combo texts, as stored and sent to the core, for one platform.
export function presetsFor({ mac, linux }) {
  if (mac) {
    return {
      dictation: [MODIFIER_ONLY_TRIGGER, '⌥ Space', '⌃ Space', '⌘ ⇧ D'],
      assistant: ['⌥ ⇧ Space', '⌃ ⇧ Space', '⌘ ⇧ A'],
    };
  }
  const combos = ['Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'];
  return {
    // The core's default trigger on Linux is the right Super key alone, so it is offered too.
    dictation: linux ? [MODIFIER_ONLY_TRIGGER, ...combos] : combos,
    assistant: ['Ctrl Shift Space', 'Ctrl Alt A', 'Ctrl Shift A'],
  };
}

const presets = presetsFor(platform);
export const DICTATION_PRESETS = presets.dictation;
export const ASSISTANT_PRESETS = presets.assistant;
export const DEFAULT_DICTATION_HOTKEY = DICTATION_PRESETS[0];
// What get_settings reports while no assistant hotkey is stored.
export const DEFAULT_ASSISTANT_HOTKEY = '⌥ ⇧ Space';

import { platform } from './platform.js';

export const DICTATION_PRESETS = platform.mac
  ? ['Right ⌘', '⌥ Space', '⌃ Space', '⌘ ⇧ D']
  : ['Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'];

export const ASSISTANT_PRESETS = platform.mac
  ? ['⌥ ⇧ Space', '⌃ ⇧ Space', '⌘ ⇧ A']
  : ['Ctrl Shift Space', 'Ctrl Alt A', 'Ctrl Shift A'];

export const DEFAULT_DICTATION_HOTKEY = DICTATION_PRESETS[0];

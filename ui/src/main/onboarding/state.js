import { DEFAULT_DICTATION_HOTKEY } from '../../runtime/presets.js';

export const LAST_STEP = 5;

export const initialState = {
  step: 0,
  version: '',
  mic: { granted: false, denied: false },
  accessibility: { granted: false, asked: false },
  screen: { granted: false, asked: false },
  assistantOffered: false,
  hotkey: DEFAULT_DICTATION_HOTKEY,
  // Set once the user picks a preset: the stored trigger read at start must not undo the pick.
  picked: false,
  model: { state: 'loading', fraction: 0 },
  tried: false,
  tryText: '',
};

export function reduce(state, action) {
  switch (action.type) {
    case 'next':
      return { ...state, step: Math.min(LAST_STEP, state.step + 1) };
    case 'back':
      return { ...state, step: Math.max(0, state.step - 1) };
    case 'version':
      return { ...state, version: action.version };
    case 'settings':
      return {
        ...state,
        assistantOffered: state.assistantOffered || action.assistantOffered,
        hotkey: action.hotkey !== '' && !state.picked ? action.hotkey : state.hotkey,
      };
    case 'pick':
      return { ...state, hotkey: action.combo, picked: true };
    // `permission` is "mic", "accessibility" or "screen"; only the flags given change.
    case 'permission':
      return { ...state, [action.permission]: { ...state[action.permission], ...action.flags } };
    // Without a fraction the one shown stays.
    case 'model':
      return { ...state, model: { state: action.state, fraction: action.fraction ?? state.model.fraction } };
    case 'clip':
      return { ...state, tried: true, tryText: action.text };
    default:
      return state;
  }
}

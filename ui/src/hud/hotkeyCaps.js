import { useLayoutEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { platform } from '../runtime/platform.js';
import { DEFAULT_ASSISTANT_HOTKEY, DEFAULT_DICTATION_HOTKEY } from '../runtime/presets.js';
import { comboLabel, ignore, splitKeys } from '../runtime/shared.js';

// Fixed caps elsewhere; on Linux the caps follow the configured hotkeys.
const PRIMARY_CAPS = {
  dictation: platform.mac ? ['⌥', 'Space'] : ['Ctrl', 'Alt', 'Space'],
  assistant: platform.mac ? ['⌥', '⇧', 'Space'] : ['Ctrl', '⇧', 'Space'],
};

const textOr = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);

// The key caps of the primary button for each mode.
export function useHotkeyCaps() {
  const [combos, setCombos] = useState({ dictation: DEFAULT_DICTATION_HOTKEY, assistant: DEFAULT_ASSISTANT_HOTKEY });
  // Listening from the first render: the shell delivers what arrived while the page loaded as
  // soon as it has, before any effect after a paint would run.
  useLayoutEffect(() => {
    if (!platform.linux) return undefined;
    const take = (mode, combo) => setCombos((c) => ({ ...c, [mode]: textOr(combo, c[mode]) }));
    // The settings' answer can arrive after a change event sent later; the event then wins.
    const changed = { dictation: false, assistant: false };
    const follow = (mode) => (combo) => {
      changed[mode] = true;
      take(mode, combo);
    };
    invoke('get_settings').then((s) => {
      if (!changed.dictation) take('dictation', s?.dictationHotkey);
      if (!changed.assistant) take('assistant', s?.assistantHotkey);
    }, ignore);
    const off = [listen('dictation-hotkey', follow('dictation')), listen('assistant-hotkey', follow('assistant'))];
    return () => off.forEach((u) => u());
  }, []);
  if (!platform.linux) return PRIMARY_CAPS;
  return { dictation: splitKeys(comboLabel(combos.dictation)), assistant: splitKeys(comboLabel(combos.assistant)) };
}

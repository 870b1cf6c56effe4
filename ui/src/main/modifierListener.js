import { useEffect } from 'preact/hooks';
import { invoke } from '../runtime/bridge.js';
import { ignore } from '../runtime/shared.js';

// The modifier-only trigger needs accessibility; its listener starts once it is granted.
export function useModifierListenerStart() {
  useEffect(() => {
    const poll = setInterval(() => {
      invoke('check_accessibility').then(
        (granted) => {
          if (granted !== true) return;
          clearInterval(poll);
          invoke('start_modkey_listener').catch(ignore);
        },
        ignore,
      );
    }, 2000);
    return () => clearInterval(poll);
  }, []);
}

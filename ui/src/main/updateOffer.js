import { signal } from '@preact/signals';
import { listen } from '../runtime/bridge.js';

// The newer release the core announced, or null. The core announces it once, early: possibly before the
// main view listens (its page still starting, or the onboarding showing), so it is heard from the moment
// the page's script runs and kept until the main view shows it.
export const offeredUpdate = signal(null);

listen('update-available', (version) => {
  offeredUpdate.value = version ?? '';
});

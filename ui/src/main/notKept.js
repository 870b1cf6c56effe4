import { signal } from '@preact/signals';
import { listen } from '../runtime/bridge.js';

// What the core could not keep on disk, heard from the moment the page's script runs: the window may be
// hidden, or showing the onboarding, when it comes. Clip id -> cause, for the clips' cards; and the latest
// report, for the notice, which stays until the user closes it.
export const notKeptCauses = signal({});
export const notKeptNotice = signal(null);

listen('clip-not-kept', (report) => {
  if (!report || typeof report !== 'object' || typeof report.id !== 'string') return;
  const cause = typeof report.cause === 'string' ? report.cause : '';
  notKeptCauses.value = { ...notKeptCauses.value, [report.id]: cause };
  notKeptNotice.value = { id: report.id, cause };
});

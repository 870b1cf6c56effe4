import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { percentOf } from '../lib/format.js';
import { HIDDEN } from './Banner.jsx';

// How long an import's failure stays in view.
const BANNER_ERROR_MS = 6000;

// One pending timer per owner; a newer call replaces the older one.
function useTimeout() {
  const ref = useRef(null);
  useEffect(() => () => clearTimeout(ref.current), []);
  return (fn, ms) => {
    clearTimeout(ref.current);
    ref.current = setTimeout(fn, ms);
  };
}

// The audio-file import's banner: what the import is doing, or for a while why it failed. `showError`
// tells of a failure the import's own events do not (a dropped file the core refused).
export function useImportBanner() {
  const [banner, setBanner] = useState(HIDDEN);
  const hideLater = useTimeout();
  const showFailure = (text) => {
    setBanner({ shown: true, error: true, text, percent: null });
    hideLater(() => setBanner(HIDDEN), BANNER_ERROR_MS);
  };
  const showError = (text) => showFailure(t('import.failed') + text);

  useEffect(
    () =>
      listen('import-status', (status) => {
        const s = status && typeof status === 'object' ? status : {};
        const file = typeof s.file === 'string' ? s.file : '';
        if (s.phase === 'decoding') {
          setBanner({ shown: true, error: false, text: `${t('import.preparing')} ${file}…`, percent: null });
        } else if (s.phase === 'transcribing') {
          const percent = percentOf(s.pct ?? 0);
          setBanner({ shown: true, error: false, text: `${t('import.transcribing')} ${file} — ${percent}%`, percent });
        } else if (s.phase === 'error') {
          showError(typeof s.error === 'string' ? s.error : '');
        } else if (s.phase === 'done' && typeof s.error === 'string') {
          // The clip is stored, but of less than the whole file (it ended early while it was read).
          showFailure(t('import.partial') + s.error);
        } else {
          setBanner(HIDDEN);
        }
      }),
    [],
  );
  return { banner, showError };
}

import { useEffect, useState } from 'preact/hooks';
import { listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { percentOf } from '../lib/format.js';
import { HIDDEN } from './Banner.jsx';

// The speech model's banner: its download's progress, or its failure; hidden otherwise.
export function useModelBanner() {
  const [banner, setBanner] = useState(HIDDEN);
  useEffect(
    () =>
      listen('model-status', (status) => {
        const state = status && typeof status === 'object' ? status.state : undefined;
        if (state === 'downloading') {
          const percent = percentOf(status.pct ?? 0);
          setBanner({ shown: true, error: false, text: `${t('main.model_downloading')} ${percent}%`, percent });
        } else if (state === 'failed') {
          setBanner({ shown: true, error: true, text: t('main.model_failed'), percent: 0 });
        } else {
          setBanner(HIDDEN);
        }
      }),
    [],
  );
  return banner;
}

import { useState } from 'preact/hooks';
import { invoke } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { offeredUpdate } from './updateOffer.js';

// The offer of the release the core announced, and what installing it has made of the offer. Its state
// lives with the main view, so that it outlasts a visit to the settings.
export function useUpdateOffer() {
  // What installing has made of the banner; until then it offers the announced release.
  const [installing, setInstalling] = useState(null);
  const offered = offeredUpdate.value;
  const update =
    offered === null
      ? { shown: false, text: '', busy: false }
      : { shown: true, busy: false, text: `velnor ${offered} ${t('main.update_available')}`, ...installing };
  const install = () => {
    setInstalling({ busy: true, text: t('main.updating') });
    invoke('install_update').catch((error) =>
      setInstalling({ busy: false, text: t('main.update_failed') + String(error) }),
    );
  };
  return { update, install };
}

export function UpdateBanner({ update, onInstall }) {
  if (!update.shown) return null;
  return (
    <div class="banner banner-update" role="status">
      <div class="banner-row">
        <span class="banner-text">{update.text}</span>
        <button class="btn small primary" disabled={update.busy} onClick={onInstall}>
          {t('main.install_restart')}
        </button>
      </div>
    </div>
  );
}

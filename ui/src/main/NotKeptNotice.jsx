import { t } from '../runtime/i18n.js';
import { Icon } from '../components/common.jsx';
import { notKeptNotice } from './notKept.js';

// Over whatever the main window shows, so that it is seen whenever the window is next shown.
export function NotKeptNotice() {
  const notice = notKeptNotice.value;
  if (notice === null) return null;
  return (
    <div class="banner error not-kept-notice" role="alert" data-id={notice.id}>
      <div class="banner-row">
        <span class="banner-text">{t('main.not_kept') + notice.cause}</span>
        <button
          class="icon-btn"
          title={t('settings.close')}
          aria-label={t('settings.close')}
          onClick={() => {
            notKeptNotice.value = null;
          }}
        >
          <Icon name="x" size={14} />
        </button>
      </div>
    </div>
  );
}

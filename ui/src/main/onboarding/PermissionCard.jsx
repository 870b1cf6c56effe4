import { invoke } from '../../runtime/bridge.js';
import { t } from '../../runtime/i18n.js';
import { ignore } from '../../runtime/shared.js';
import { Icon } from '../../components/common.jsx';

export function PermissionCard({ id, iconName, title, optional, description, granted, denied, asked, pane, onAllow }) {
  const openSettings = () => invoke('open_privacy_settings', { pane }).catch(ignore);
  let action;
  if (granted) {
    action = (
      <span class="perm-done">
        <Icon name="check" size={14} /> {t('onb.allowed')}
      </span>
    );
  } else if (denied) {
    action = (
      <button class="btn warn" onClick={openSettings}>
        {t('onb.open_settings')}
      </button>
    );
  } else if (asked) {
    action = (
      <button class="btn" onClick={openSettings}>
        {t('onb.open_settings')}
      </button>
    );
  } else {
    action = (
      <button class="btn primary" onClick={onAllow}>
        {t('onb.allow')}
      </button>
    );
  }
  return (
    <div class={`perm-card ${granted ? 'granted' : ''} ${denied ? 'denied' : ''}`} data-perm={id}>
      <Icon name={iconName} size={20} class="perm-icon" />
      <div class="perm-text">
        <div class="perm-title">
          {title}
          {optional && <span class="tag">{t('onb.optional')}</span>}
        </div>
        <div class="perm-desc">{denied && !granted ? t('onb.perm_denied') : description}</div>
      </div>
      <div class="perm-action">{action}</div>
    </div>
  );
}

import { invoke } from '../../runtime/bridge.js';
import { t } from '../../runtime/i18n.js';
import { ignore } from '../../runtime/shared.js';
import { Icon } from '../../components/common.jsx';
import { ProgressRing } from '../../components/ProgressRing.jsx';
import { StepPage } from './StepPage.jsx';

// Step 5 until the speech model is ready.
export function SettingUp({ state, dispatch }) {
  const { model } = state;
  const failed = model.state === 'failed';
  const retry = () => {
    dispatch({ type: 'model', state: 'loading', fraction: 0 });
    invoke('retry_model').catch(ignore);
  };
  return (
    <StepPage
      step={5}
      extraClass="setup"
      kicker={t('onb.kicker.setup')}
      heading={t('onb.s4.h1')}
      lead={failed ? t('onb.s4.lead_fail') : t('onb.s4.lead')}
      footer={
        <>
          <span class="onb-meta">{t('onb.s4.ver')}</span>
          {failed ? (
            <button class="btn primary" onClick={retry}>
              <Icon name="history" size={14} /> {t('onb.s4.retry')}
            </button>
          ) : (
            <button class="btn primary" disabled>
              {`${t('onb.s4.downloading')} ${Math.round(Math.min(1, Math.max(0, model.fraction)) * 100)}%`}
            </button>
          )}
        </>
      }
    >
      {{ content: <ProgressRing value={model.fraction} failed={failed} /> }}
    </StepPage>
  );
}

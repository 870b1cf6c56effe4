import { t } from '../../runtime/i18n.js';
import { Icon } from '../../components/common.jsx';
import { StepPage } from './StepPage.jsx';

export function Welcome({ state, dispatch }) {
  return (
    <StepPage
      step={0}
      kicker={t('onb.kicker.welcome')}
      heading={t('onb.s0.h1')}
      lead={t('onb.s0.lead')}
      footer={
        <>
          <span class="onb-meta">
            {state.version ? `v${state.version} · ` : ''}
            {t('onb.s0.ver')}
          </span>
          <button class="btn primary" onClick={() => dispatch({ type: 'next' })}>
            {t('onb.s0.cta')}
          </button>
        </>
      }
    >
      {{ before: <Icon name="drop" size={28} filled class="mark" /> }}
    </StepPage>
  );
}

import { t } from '../../runtime/i18n.js';
import { comboLabel } from '../../runtime/shared.js';
import { Icon } from '../../components/common.jsx';
import { StepPage } from './StepPage.jsx';

// Step 5 once the speech model is ready: the first dictation, then finishing.
export function TryIt({ state, finish }) {
  const { tried, tryText, hotkey } = state;
  return (
    <StepPage
      step={5}
      extraClass="tryit"
      kicker={t('onb.kicker.tryit')}
      heading={tried ? t('onb.s5.h1_done') : t('onb.s5.h1')}
      lead={
        <>
          {t('onb.s5.lead_hold')} <b>{comboLabel(hotkey)}</b> {t('onb.s5.lead_rest')}
        </>
      }
      footer={
        <>
          <button class="btn ghost" onClick={finish}>
            {t('onb.skip')}
          </button>
          <button class="btn primary" disabled={!tried} onClick={finish}>
            {t('onb.s5.cta')}
          </button>
        </>
      }
    >
      {{
        before: tried ? <Icon name="check" size={22} class="success-mark" /> : null,
        content: (
          <>
            <textarea class="try-box" readOnly placeholder={t('onb.s5.placeholder')} value={tryText} />
            {tried && (
              <p class="nice">
                <Icon name="check" size={14} /> {t('onb.s5.nice')}
              </p>
            )}
          </>
        ),
      }}
    </StepPage>
  );
}

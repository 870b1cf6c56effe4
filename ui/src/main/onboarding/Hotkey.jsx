import { invoke } from '../../runtime/bridge.js';
import { t } from '../../runtime/i18n.js';
import { DICTATION_PRESETS } from '../../runtime/presets.js';
import { ignore } from '../../runtime/shared.js';
import { KeyCaps, Presets } from '../../components/common.jsx';
import { BackButton, StepPage } from './StepPage.jsx';

export function Hotkey({ state, dispatch }) {
  const choose = (combo) => {
    dispatch({ type: 'pick', combo });
    invoke('set_hotkey', { combo }).catch(ignore);
  };
  return (
    <StepPage
      step={2}
      kicker={t('onb.kicker.hotkey')}
      heading={t('onb.s2.h1')}
      lead={t('onb.s2.lead')}
      footer={
        <>
          <BackButton dispatch={dispatch} />
          <button class="btn primary" onClick={() => dispatch({ type: 'next' })}>
            {t('onb.s2.cta')}
          </button>
        </>
      }
    >
      {{
        content: (
          <>
            <div class="hotkey-box">
              <KeyCaps combo={state.hotkey} class="big" />
              <span class="hint">{t('onb.s2.hint')}</span>
            </div>
            <Presets presets={DICTATION_PRESETS} current={state.hotkey} onPick={choose} />
          </>
        ),
      }}
    </StepPage>
  );
}

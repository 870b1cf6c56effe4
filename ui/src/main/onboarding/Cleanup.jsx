import { invoke } from '../../runtime/bridge.js';
import { t } from '../../runtime/i18n.js';
import { ignore } from '../../runtime/shared.js';
import { BackButton, StepPage } from './StepPage.jsx';

export function Cleanup({ dispatch }) {
  const next = () => dispatch({ type: 'next' });
  const enable = () => {
    invoke('set_cleanup', { enabled: true }).catch(ignore);
    next();
  };
  return (
    <StepPage
      step={4}
      kicker={t('onb.kicker.cleanup')}
      heading={t('onb.cl.h1')}
      lead={t('onb.cl.lead')}
      footer={
        <>
          <BackButton dispatch={dispatch} />
          <span class="spacer" />
          <button class="btn" onClick={next}>
            {t('onb.cl.no')}
          </button>
          <button class="btn primary" onClick={enable}>
            {t('onb.cl.cta')}
          </button>
        </>
      }
    >
      {{
        content: (
          <>
            <div class="demo">
              <div class="demo-row">
                <span class="tag">{t('onb.cl.say')}</span>
                <span class="demo-raw">{t('onb.cl.say_ex')}</span>
              </div>
              <div class="demo-row">
                <span class="tag accent">{t('onb.cl.get')}</span>
                <span class="demo-clean">{t('onb.cl.get_ex')}</span>
              </div>
            </div>
            <p class="note">{t('onb.cl.fine')}</p>
          </>
        ),
      }}
    </StepPage>
  );
}

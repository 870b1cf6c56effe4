import { invoke } from '../../runtime/bridge.js';
import { t } from '../../runtime/i18n.js';
import { ignore } from '../../runtime/shared.js';
import { Icon, Markup } from '../../components/common.jsx';
import { BackButton, StepPage } from './StepPage.jsx';

const COLLECTED = ['onb.s3.collect1', 'onb.s3.collect2', 'onb.s3.collect3', 'onb.s3.collect4'];
const NEVER = ['onb.s3.never1', 'onb.s3.never2', 'onb.s3.never3', 'onb.s3.never4'];

function Column({ iconName, head, keys }) {
  return (
    <div class="data-col">
      <div class="data-head">
        <Icon name={iconName} size={14} /> {t(head)}
      </div>
      <ul>
        {keys.map((k) => (
          <li key={k}>{t(k)}</li>
        ))}
      </ul>
    </div>
  );
}

export function UsageData({ dispatch }) {
  const telemetry = (enabled) => {
    invoke('set_telemetry', { enabled }).catch(ignore);
    dispatch({ type: 'next' });
  };
  return (
    <StepPage
      step={3}
      kicker={t('onb.kicker.help')}
      heading={t('onb.s3.h1')}
      lead={null}
      footer={
        <>
          <BackButton dispatch={dispatch} />
          <span class="spacer" />
          <button class="btn" onClick={() => telemetry(false)}>
            {t('onb.s3.no')}
          </button>
          <button class="btn primary" onClick={() => telemetry(true)}>
            {t('onb.s3.cta')}
          </button>
        </>
      }
    >
      {{
        content: (
          <>
            <Markup tag="p" class="onb-lead" html={t('onb.s3.lead')} />
            <div class="data-cols">
              <Column iconName="check" head="onb.s3.collect_h" keys={COLLECTED} />
              <Column iconName="x" head="onb.s3.never_h" keys={NEVER} />
            </div>
            <p class="note">{t('onb.s3.fine')}</p>
          </>
        ),
      }}
    </StepPage>
  );
}

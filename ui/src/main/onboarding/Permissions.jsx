import { useEffect } from 'preact/hooks';
import { t } from '../../runtime/i18n.js';
import { platform } from '../../runtime/platform.js';
import { PermissionCard } from './PermissionCard.jsx';
import { readPermissions, requestAccessibility, requestMic, requestScreen } from './permissions.js';
import { BackButton, StepPage } from './StepPage.jsx';

// `id` is also the permission's key in the onboarding state.
const CARDS = [
  { id: 'mic', iconName: 'mic', title: 'onb.perm.mic_t', description: 'onb.perm.mic_d', pane: 'Privacy_Microphone', request: requestMic },
  {
    id: 'accessibility',
    iconName: 'keyboard',
    title: 'onb.perm.ax_t',
    description: 'onb.perm.ax_d',
    pane: 'Privacy_Accessibility',
    request: requestAccessibility,
  },
  {
    id: 'screen',
    iconName: 'screen',
    title: 'onb.perm.sr_t',
    optional: true,
    description: 'onb.perm.sr_d',
    pane: 'Privacy_ScreenCapture',
    request: requestScreen,
  },
];

export function Permissions({ state, dispatch, startPoll }) {
  // A permission granted in the system settings shows while this step is open.
  useEffect(() => {
    const id = setInterval(() => readPermissions(dispatch), 1500);
    return () => clearInterval(id);
  }, []);

  const { mic, accessibility, assistantOffered } = state;
  // Only the assistant's screenshots need screen recording, and only a Mac asks for it.
  const cards = platform.mac && assistantOffered ? CARDS : CARDS.filter((card) => card.id !== 'screen');
  return (
    <StepPage
      step={1}
      kicker={t('onb.kicker.permissions')}
      heading={t('onb.s1.h1')}
      lead={assistantOffered ? t('onb.lead_perms_pro') : t('onb.lead_perms')}
      footer={
        <>
          <BackButton dispatch={dispatch} />
          <button
            class="btn primary"
            disabled={!(mic.granted && accessibility.granted)}
            onClick={() => dispatch({ type: 'next' })}
          >
            {t('onb.continue')}
          </button>
        </>
      }
    >
      {{
        content: (
          <div class="perm-list">
            {cards.map((card) => (
              <PermissionCard
                key={card.id}
                id={card.id}
                iconName={card.iconName}
                title={t(card.title)}
                optional={card.optional}
                description={t(card.description)}
                granted={state[card.id].granted}
                denied={state[card.id].denied}
                asked={state[card.id].asked}
                pane={card.pane}
                onAllow={() => card.request(dispatch, startPoll)}
              />
            ))}
          </div>
        ),
      }}
    </StepPage>
  );
}

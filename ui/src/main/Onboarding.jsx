import { useEffect, useRef, useState } from 'preact/hooks';
import { appVersion, invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { platform } from '../runtime/platform.js';
import { DEFAULT_DICTATION_HOTKEY, DICTATION_PRESETS } from '../runtime/presets.js';
import { Icon, KeyCaps, Markup, Presets } from '../components/common.jsx';
import { comboLabel } from '../runtime/shared.js';
import { ProgressRing } from '../components/ProgressRing.jsx';

const KICKERS = ['welcome', 'permissions', 'hotkey', 'help', 'cleanup'];
const ignore = () => {};

function Kicker({ step, label }) {
  return (
    <div class="kicker">
      <span class="kicker-dots">
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <span key={i} class={`kdot ${i === step ? 'current' : i < step ? 'done' : ''}`} />
        ))}
      </span>
      <span class="kicker-label">{label}</span>
    </div>
  );
}

function StepPage({ step, kicker, heading, lead, children, footer, extraClass = '' }) {
  return (
    <section class={`onb-step step-${step} ${extraClass}`} key={`${step}-${extraClass}`} data-step={step}>
      <Kicker step={step} label={kicker} />
      {children.before}
      <Markup tag="h1" class="onb-h1" html={heading} />
      {lead != null && <p class="onb-lead">{lead}</p>}
      <div class="onb-content">{children.content}</div>
      <footer class="onb-footer">{footer}</footer>
    </section>
  );
}

function PermissionCard({ id, iconName, title, optional, description, granted, denied, asked, pane, onAllow }) {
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

export function Onboarding({ onFinish }) {
  const [step, setStep] = useState(0);
  const [mic, setMic] = useState({ granted: false, denied: false });
  const [axGranted, setAxGranted] = useState(false);
  const [axAsked, setAxAsked] = useState(false);
  const [srGranted, setSrGranted] = useState(false);
  const [srAsked, setSrAsked] = useState(false);
  const [assistantOffered, setAssistantOffered] = useState(false);
  const [hotkey, setHotkey] = useState(DEFAULT_DICTATION_HOTKEY);
  // Set once the user picks a preset: the stored trigger read at start must not undo the pick.
  const picked = useRef(false);
  const [model, setModel] = useState({ state: 'loading', fraction: 0 });
  const [tried, setTried] = useState(false);
  const [tryText, setTryText] = useState('');
  const [version, setVersion] = useState('');
  const polls = useRef(new Set());

  const stopPolls = () => {
    for (const id of polls.current) clearInterval(id);
    polls.current.clear();
  };
  // Runs `tick` every `ms` until it reports completion; the handle is kept so that
  // leaving the onboarding stops every poll.
  const startPoll = (ms, tick) => {
    const id = setInterval(async () => {
      if (await tick()) {
        clearInterval(id);
        polls.current.delete(id);
      }
    }, ms);
    polls.current.add(id);
  };

  const readMic = () =>
    invoke('mic_status').then((answer) => {
      const next = { granted: answer === 'authorized', denied: answer === 'denied' };
      setMic(next);
      return next.granted;
    }, () => false);
  const readAccessibility = () =>
    invoke('check_accessibility').then((answer) => {
      const granted = answer === true;
      setAxGranted(granted);
      if (granted) invoke('start_modkey_listener').catch(ignore);
      return granted;
    }, () => false);
  const readScreen = () =>
    invoke('check_screen_recording').then((answer) => setSrGranted(answer === true), ignore);
  const readPermissions = () => {
    readMic();
    readAccessibility();
    readScreen();
  };

  useEffect(() => {
    appVersion().then((v) => setVersion(typeof v === 'string' ? v : ''), ignore);
    readPermissions();
    invoke('get_settings').then((s) => {
      if (s && s.assistantEnabled === true) setAssistantOffered(true);
      // On Linux the chosen hotkey starts as the trigger the core registered.
      const stored = s && typeof s.dictationHotkey === 'string' ? s.dictationHotkey : '';
      if (platform.linux && stored !== '' && !picked.current) setHotkey(stored);
    }, ignore);
    invoke('model_status').then(
      (state) => setModel((m) => ({ state: String(state), fraction: state === 'ready' ? 1 : m.fraction })),
      () => setModel((m) => ({ ...m, state: 'failed' })),
    );
    const offModel = listen('model-status', (p) => {
      if (!p || typeof p !== 'object') return;
      const fraction = Number(p.pct);
      setModel({ state: String(p.state ?? ''), fraction: Number.isFinite(fraction) ? fraction : 0 });
    });
    const offClip = listen('clip', (p) => {
      if (p && typeof p.text === 'string' && p.text !== '' && p.empty !== true) {
        setTryText(p.text);
        setTried(true);
      }
    });
    return () => {
      offModel();
      offClip();
      stopPolls();
    };
  }, []);

  useEffect(() => {
    if (step !== 1) return undefined;
    const id = setInterval(readPermissions, 1500);
    return () => clearInterval(id);
  }, [step]);

  const next = () => setStep((s) => Math.min(5, s + 1));
  const back = () => setStep((s) => Math.max(0, s - 1));
  const finish = () => {
    stopPolls();
    onFinish(hotkey);
  };

  const requestMic = () => {
    invoke('request_microphone').catch(ignore);
    startPoll(1000, readMic);
  };
  const requestAccessibility = () => {
    setAxAsked(true);
    invoke('request_accessibility').then(
      (granted) => {
        if (granted === true) {
          setAxGranted(true);
          invoke('start_modkey_listener').catch(ignore);
          return;
        }
        startPoll(1200, readAccessibility);
      },
      () => startPoll(1200, readAccessibility),
    );
  };
  const requestScreen = () => {
    setSrAsked(true);
    const check = () =>
      invoke('check_screen_recording').then((answer) => {
        if (answer === true) setSrGranted(true);
        return answer === true;
      }, () => false);
    invoke('request_screen_recording').then(
      (granted) => (granted === true ? setSrGranted(true) : startPoll(1200, check)),
      () => startPoll(1200, check),
    );
  };

  const backButton = (
    <button class="btn ghost" onClick={back}>
      {t('onb.back')}
    </button>
  );

  if (step === 0) {
    return (
      <div class="onboarding">
        <StepPage
          step={0}
          kicker={t('onb.kicker.welcome')}
          heading={t('onb.s0.h1')}
          lead={t('onb.s0.lead')}
          footer={
            <>
              <span class="onb-meta">
                {version ? `v${version} · ` : ''}
                {t('onb.s0.ver')}
              </span>
              <button class="btn primary" onClick={next}>
                {t('onb.s0.cta')}
              </button>
            </>
          }
        >
          {{ before: <Icon name="drop" size={28} filled class="mark" /> }}
        </StepPage>
      </div>
    );
  }

  if (step === 1) {
    const showScreen = platform.mac && assistantOffered;
    return (
      <div class="onboarding">
        <StepPage
          step={1}
          kicker={t('onb.kicker.permissions')}
          heading={t('onb.s1.h1')}
          lead={assistantOffered ? t('onb.lead_perms_pro') : t('onb.lead_perms')}
          footer={
            <>
              {backButton}
              <button class="btn primary" disabled={!(mic.granted && axGranted)} onClick={next}>
                {t('onb.continue')}
              </button>
            </>
          }
        >
          {{
            content: (
              <div class="perm-list">
                <PermissionCard
                  id="mic"
                  iconName="mic"
                  title={t('onb.perm.mic_t')}
                  description={t('onb.perm.mic_d')}
                  granted={mic.granted}
                  denied={mic.denied}
                  asked={false}
                  pane="Privacy_Microphone"
                  onAllow={requestMic}
                />
                <PermissionCard
                  id="accessibility"
                  iconName="keyboard"
                  title={t('onb.perm.ax_t')}
                  description={t('onb.perm.ax_d')}
                  granted={axGranted}
                  asked={axAsked}
                  pane="Privacy_Accessibility"
                  onAllow={requestAccessibility}
                />
                {showScreen && (
                  <PermissionCard
                    id="screen"
                    iconName="screen"
                    title={t('onb.perm.sr_t')}
                    optional
                    description={t('onb.perm.sr_d')}
                    granted={srGranted}
                    asked={srAsked}
                    pane="Privacy_ScreenCapture"
                    onAllow={requestScreen}
                  />
                )}
              </div>
            ),
          }}
        </StepPage>
      </div>
    );
  }

  if (step === 2) {
    const choose = (combo) => {
      picked.current = true;
      setHotkey(combo);
      invoke('set_hotkey', { combo }).catch(ignore);
    };
    return (
      <div class="onboarding">
        <StepPage
          step={2}
          kicker={t('onb.kicker.hotkey')}
          heading={t('onb.s2.h1')}
          lead={t('onb.s2.lead')}
          footer={
            <>
              {backButton}
              <button class="btn primary" onClick={next}>
                {t('onb.s2.cta')}
              </button>
            </>
          }
        >
          {{
            content: (
              <>
                <div class="hotkey-box">
                  <KeyCaps combo={hotkey} class="big" />
                  <span class="hint">{t('onb.s2.hint')}</span>
                </div>
                <Presets presets={DICTATION_PRESETS} current={hotkey} onPick={choose} />
              </>
            ),
          }}
        </StepPage>
      </div>
    );
  }

  if (step === 3) {
    const telemetry = (enabled) => {
      invoke('set_telemetry', { enabled }).catch(ignore);
      next();
    };
    const column = (iconName, head, keys) => (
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
    return (
      <div class="onboarding">
        <StepPage
          step={3}
          kicker={t('onb.kicker.help')}
          heading={t('onb.s3.h1')}
          lead={null}
          footer={
            <>
              {backButton}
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
                  {column('check', 'onb.s3.collect_h', ['onb.s3.collect1', 'onb.s3.collect2', 'onb.s3.collect3', 'onb.s3.collect4'])}
                  {column('x', 'onb.s3.never_h', ['onb.s3.never1', 'onb.s3.never2', 'onb.s3.never3', 'onb.s3.never4'])}
                </div>
                <p class="note">{t('onb.s3.fine')}</p>
              </>
            ),
          }}
        </StepPage>
      </div>
    );
  }

  if (step === 4) {
    const enable = () => {
      invoke('set_cleanup', { enabled: true }).catch(ignore);
      next();
    };
    return (
      <div class="onboarding">
        <StepPage
          step={4}
          kicker={t('onb.kicker.cleanup')}
          heading={t('onb.cl.h1')}
          lead={t('onb.cl.lead')}
          footer={
            <>
              {backButton}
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
      </div>
    );
  }

  if (model.state !== 'ready') {
    const failed = model.state === 'failed';
    const retry = () => {
      setModel({ state: 'loading', fraction: 0 });
      invoke('retry_model').catch(ignore);
    };
    return (
      <div class="onboarding">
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
      </div>
    );
  }

  return (
    <div class="onboarding">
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
    </div>
  );
}

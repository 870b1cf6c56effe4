import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { platform } from '../runtime/platform.js';
import { DEFAULT_ASSISTANT_HOTKEY, DEFAULT_DICTATION_HOTKEY } from '../runtime/presets.js';
import { comboLabel, ignore, splitKeys } from '../runtime/shared.js';
import { AppIcon, Icon } from '../components/common.jsx';
import { START_PEAK, elapsedText, meterStep, restingBars } from '../lib/meter.js';

const ACCENT_FROM = 39.36; // the last eight bars are drawn in the accent colour

// Fixed caps elsewhere; on Linux the caps follow the configured hotkeys (see useHotkeyCaps).
const PRIMARY_CAPS = {
  dictation: platform.mac ? ['⌥', 'Space'] : ['Ctrl', 'Alt', 'Space'],
  assistant: platform.mac ? ['⌥', '⇧', 'Space'] : ['Ctrl', '⇧', 'Space'],
};

function Caps({ keys }) {
  return (
    <span class="caps">
      {keys.map((k, i) => (
        <kbd class="cap" key={i}>
          {k}
        </kbd>
      ))}
    </span>
  );
}

const textOr = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);

// The key caps of the primary button for each mode.
function useHotkeyCaps() {
  const [combos, setCombos] = useState({ dictation: DEFAULT_DICTATION_HOTKEY, assistant: DEFAULT_ASSISTANT_HOTKEY });
  // Listening from the first render: the shell delivers what arrived while the page loaded as
  // soon as it has, before any effect after a paint would run.
  useLayoutEffect(() => {
    if (!platform.linux) return undefined;
    const take = (mode, combo) => setCombos((c) => ({ ...c, [mode]: textOr(combo, c[mode]) }));
    // The settings' answer can arrive after a change event sent later; the event then wins.
    const changed = { dictation: false, assistant: false };
    const follow = (mode) => (combo) => {
      changed[mode] = true;
      take(mode, combo);
    };
    invoke('get_settings').then((s) => {
      if (!changed.dictation) take('dictation', s?.dictationHotkey);
      if (!changed.assistant) take('assistant', s?.assistantHotkey);
    }, ignore);
    const off = [listen('dictation-hotkey', follow('dictation')), listen('assistant-hotkey', follow('assistant'))];
    return () => off.forEach((u) => u());
  }, []);
  if (!platform.linux) return PRIMARY_CAPS;
  return { dictation: splitKeys(comboLabel(combos.dictation)), assistant: splitKeys(comboLabel(combos.assistant)) };
}

function capitalise(word) {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

export function Hud() {
  const [phase, setPhase] = useState('listening');
  const [mode, setMode] = useState('dictation');
  const [app, setApp] = useState(null);
  const [question, setQuestion] = useState('');
  const [status, setStatus] = useState(null); // null: the translated "Thinking…"
  const [timer, setTimer] = useState('0:00');
  // The capture stopped hearing the microphone (the sound server went away): nothing is heard until it
  // says otherwise, and the HUD must not claim to listen meanwhile.
  const [lost, setLost] = useState(false);
  // The disk no longer takes this dictation (its journal or its recording failed to write), or, once it
  // ended, it was not kept: said here at once, where the user looks.
  const [unsaved, setUnsaved] = useState(false);
  const panel = useRef(null);
  const primaryCaps = useHotkeyCaps();
  // Mutable values the event handlers read without waiting for a render. The bar
  // heights live here too: a level event (every 33 ms) writes the 48 heights straight
  // into the bars' styles instead of re-rendering the HUD.
  const live = useRef({ recording: false, lost: false, phase: 'listening', peak: START_PEAK, start: 0, interval: null, heights: restingBars() });
  const barEls = useRef([]);
  const paintBars = () => {
    const { heights } = live.current;
    barEls.current.forEach((el, i) => {
      if (el) el.style.height = `${heights[i]}%`;
    });
  };

  useLayoutEffect(() => {
    const l = live.current;
    const stopTimer = () => {
      clearInterval(l.interval);
      l.interval = null;
    };
    const startTimer = () => {
      stopTimer();
      l.interval = setInterval(() => setTimer(elapsedText(Date.now() - l.start)), 200);
    };
    const setMicLost = (value) => {
      l.lost = value;
      setLost(value);
    };
    const enter = () => {
      const el = panel.current;
      if (!el) return;
      el.classList.remove('enter', 'leaving');
      void el.offsetWidth; // restart the entrance animation
      el.classList.add('enter');
    };
    const off = [
      listen('phase', (payload) => {
        const p = typeof payload === 'string' ? payload : String(payload ?? '');
        l.phase = p;
        setPhase(p);
        if (p === 'recording') {
          l.recording = true;
          enter();
          setUnsaved(false);
          l.peak = START_PEAK;
          l.heights = restingBars();
          paintBars();
          l.start = Date.now();
          setTimer('0:00');
          setMicLost(false);
          startTimer();
        } else {
          l.recording = false;
          setMicLost(false);
          stopTimer();
          if (p === 'thinking') setStatus(null);
        }
      }),
      // While lost the meter rests and the timer stands at what was heard; a block heard again resumes both.
      listen('mic-lost', (value) => {
        if (!l.recording) return;
        const now = value !== false;
        if (now === l.lost) return;
        setMicLost(now);
        if (now) {
          stopTimer();
          l.heights = restingBars();
          paintBars();
        } else {
          startTimer();
        }
      }),
      listen('save-failed', (value) => {
        if (l.recording && value === true) setUnsaved(true);
      }),
      // A finished dictation that did not reach the disk: the core keeps the HUD up a while for this.
      listen('clip-not-kept', () => {
        if (l.recording) return; // the running recording's own trouble comes as save-failed
        setUnsaved(true);
        enter();
      }),
      listen('level', (v) => {
        if (!l.recording || l.lost) return;
        const step = meterStep(l.peak, Number(v));
        l.peak = step.peak;
        l.heights = step.heights;
        paintBars();
      }),
      listen('meta', (name) => setApp(typeof name === 'string' && name !== '' ? name : null)),
      listen('mode', (m) => {
        setMode(m === 'assistant' ? 'assistant' : 'dictation');
        setQuestion('');
      }),
      listen('ask', (q) => setQuestion(typeof q === 'string' ? q : '')),
      listen('assistant-status', (word) => {
        if (l.phase !== 'thinking') return;
        const w = typeof word === 'string' ? word : '';
        setStatus(w === '' || w === 'thinking' ? null : capitalise(w));
      }),
      listen('dismiss', () => {
        const el = panel.current;
        if (!el) return;
        el.classList.remove('enter');
        el.classList.add('leaving');
      }),
    ];
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        invoke('cancel_dictation').catch(ignore);
      } else if (e.code === 'Space' && l.recording) {
        e.preventDefault();
        invoke('stop_dictation').catch(ignore);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      off.forEach((u) => u());
      stopTimer();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const recording = phase === 'recording';
  const statusText = status ?? t('hud.thinking');
  let line = null;
  if (unsaved) line = <p class="line warn" role="alert">{t('hud.not_kept')}</p>;
  else if (phase === 'transcribing') line = <div class="shimmer" data-testid="shimmer" />;
  else if (phase === 'thinking') line = question !== '' ? <p class="line">{question}</p> : null;
  else if (recording && lost) line = <p class="line lost" role="alert">{t('hud.mic_lost')}</p>;
  else if (recording && mode === 'assistant') line = <p class="line dim">{t('hud.ask_anything')}</p>;
  else line = <p class="line dim">{t('hud.listening')}</p>;

  let state;
  if (recording) {
    state = (
      <>
        <span class={`rec-dot ${lost ? '' : 'blink'}`} />
        <span class="timer">{timer}</span>
        {app && (
          <>
            <span class="dim">·</span>
            <span class="chip">
              <AppIcon name={app} /> {app}
            </span>
          </>
        )}
      </>
    );
  } else if (unsaved) {
    state = null;
  } else if (phase === 'transcribing') {
    state = <span class="state-text">{t('hud.transcribing')}</span>;
  } else if (phase === 'thinking') {
    state = (
      <>
        <span class="rec-dot blink" />
        <span class="state-text">{statusText}</span>
      </>
    );
  } else {
    state = <span class="state-text">{t('hud.listening_strip')}</span>;
  }

  return (
    // The panel is all of the window that shows and takes clicks (data-window-shape).
    <div
      class="hud"
      ref={panel}
      data-phase={phase}
      data-mode={mode}
      data-lost={recording && lost ? 'true' : undefined}
      data-unsaved={unsaved ? 'true' : undefined}
      data-window-shape
    >
      <div class="hud-main">
        {line}
        {recording && !lost ? (
          <div class="wave" data-testid="wave">
            {live.current.heights.map((h, i) => (
              <span
                key={i}
                ref={(el) => {
                  barEls.current[i] = el;
                }}
                class={`wbar ${i > ACCENT_FROM ? 'accent' : ''}`}
                style={{ height: `${h}%` }}
              />
            ))}
          </div>
        ) : (
          <div class="wave-idle" />
        )}
      </div>
      <div class="hud-strip">
        <div class="strip-left">
          <Icon name="drop" size={18} filled class="mark" />
          {state}
        </div>
        {recording && (
          <div class="strip-right">
            <button class="hud-btn primary" onClick={() => invoke('stop_dictation').catch(ignore)}>
              {mode === 'assistant' ? t('hud.ask') : t('hud.stop')} <Caps keys={primaryCaps[mode]} />
            </button>
            <button class="hud-btn" onClick={() => invoke('cancel_dictation').catch(ignore)}>
              {t('hud.cancel')} <Caps keys={['esc']} />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

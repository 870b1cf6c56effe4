import { t } from '../runtime/i18n.js';

// The line above the meter: the trouble that matters most, or what the HUD is doing.
export function HudLine({ phase, mode, question, lost, unsaved }) {
  const recording = phase === 'recording';
  if (unsaved) return <p class="line warn" role="alert">{t('hud.not_kept')}</p>;
  if (phase === 'transcribing') return <div class="shimmer" data-testid="shimmer" />;
  if (phase === 'thinking') return question !== '' ? <p class="line">{question}</p> : null;
  if (recording && lost) return <p class="line lost" role="alert">{t('hud.mic_lost')}</p>;
  if (recording && mode === 'assistant') return <p class="line dim">{t('hud.ask_anything')}</p>;
  return <p class="line dim">{t('hud.listening')}</p>;
}

import { invoke } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { ignore } from '../runtime/shared.js';
import { AppIcon, Icon } from '../components/common.jsx';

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

// What the strip says beside the mark: the recording's time and application, or the phase.
function StripState({ phase, lost, unsaved, timer, app, status }) {
  if (phase === 'recording') {
    return (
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
  }
  if (unsaved) return null;
  if (phase === 'transcribing') return <span class="state-text">{t('hud.transcribing')}</span>;
  if (phase === 'thinking') {
    return (
      <>
        <span class="rec-dot blink" />
        <span class="state-text">{status ?? t('hud.thinking')}</span>
      </>
    );
  }
  return <span class="state-text">{t('hud.listening_strip')}</span>;
}

// The strip under the meter; while recording, its Stop (or Ask) and Cancel buttons with their keys.
export function Strip({ phase, mode, lost, unsaved, timer, app, status, primaryCaps }) {
  return (
    <div class="hud-strip">
      <div class="strip-left">
        <Icon name="drop" size={18} filled class="mark" />
        <StripState phase={phase} lost={lost} unsaved={unsaved} timer={timer} app={app} status={status} />
      </div>
      {phase === 'recording' && (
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
  );
}

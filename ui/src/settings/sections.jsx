import { LANGUAGES, language, setLanguage, t } from '../runtime/i18n.js';
import { ASSISTANT_PRESETS, DICTATION_PRESETS } from '../runtime/presets.js';
import { KeyCaps, Presets } from '../components/common.jsx';
import { Section, StatusLine } from './parts.jsx';

const LANGUAGE_NAMES = { en: 'English', ru: 'Русский', fr: 'Français', de: 'Deutsch', es: 'Español', nl: 'Nederlands' };

export function AssistantSection({ combo, onPick, status }) {
  return (
    <Section name="assistant" label={t('settings.assistant_hotkey')} hint={t('settings.assistant_hotkey_hint')}>
      {combo !== '' && <KeyCaps combo={combo} />}
      <Presets presets={ASSISTANT_PRESETS} current={combo} onPick={onPick} />
      <StatusLine status={status} where="assistant" />
    </Section>
  );
}

export function DictationSection({ combo, toggleMode, onPick }) {
  return (
    <Section
      name="dictation"
      label={t('settings.dictation_hotkey')}
      hint={toggleMode ? t('settings.dictation_hint_tap') : t('settings.dictation_hint_hold')}
    >
      {combo !== '' && <KeyCaps combo={combo} />}
      <Presets presets={DICTATION_PRESETS} current={combo} onPick={onPick} />
    </Section>
  );
}

export function ModeSection({ toggleMode, onChange }) {
  return (
    <Section name="mode" label={t('settings.recording_mode')} hint={t('settings.recording_mode_hint')}>
      <div class="segmented">
        <button class={`seg ${!toggleMode ? 'active' : ''}`} onClick={() => onChange(false)}>
          {t('settings.mode_hold')}
        </button>
        <button class={`seg ${toggleMode ? 'active' : ''}`} onClick={() => onChange(true)}>
          {t('settings.mode_tap')}
        </button>
      </div>
    </Section>
  );
}

export function LanguageSection() {
  return (
    <Section name="language" label={t('settings.language')}>
      <div class="presets">
        {LANGUAGES.map((code) => (
          <button
            key={code}
            lang={code}
            class={`preset ${language.value === code ? 'active' : ''}`}
            onClick={() => setLanguage(code)}
          >
            {LANGUAGE_NAMES[code]}
          </button>
        ))}
      </div>
    </Section>
  );
}

export function DeveloperSection({ proxyField, onProxyInput, onSave, status }) {
  return (
    <Section
      name="dev"
      label="Developer"
      hint={
        <>
          Dev builds only — hidden in release. Proxy server: point it at a local server (e.g.{' '}
          <span class="mono">ws://localhost:8787</span>).
        </>
      }
    >
      <div class="proxy-row">
        <input
          type="text"
          class="proxy"
          placeholder={t('settings.proxy_placeholder')}
          value={proxyField}
          onInput={(e) => onProxyInput(e.currentTarget.value)}
        />
        <button class="btn small" onClick={onSave}>
          {t('settings.save')}
        </button>
      </div>
      <StatusLine status={status} where="dev" />
    </Section>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../runtime/bridge.js';
import { LANGUAGES, language, setLanguage, t } from '../runtime/i18n.js';
import { ignore, onEscape } from '../runtime/shared.js';
import { ASSISTANT_PRESETS, DICTATION_PRESETS } from '../runtime/presets.js';
import { Icon, KeyCaps, Presets } from '../components/common.jsx';

const LANGUAGE_NAMES = { en: 'English', ru: 'Русский', fr: 'Français', de: 'Deutsch', es: 'Español', nl: 'Nederlands' };

const INITIAL = {
  telemetryEnabled: false,
  cleanupEnabled: false,
  dictationHotkey: '',
  toggleMode: false,
  runOnStartup: true,
  startMinimized: true,
  dev: false,
  assistantEnabled: false,
  proxyUrl: '',
  assistantHotkey: '',
};

const text = (v) => (typeof v === 'string' ? v : '');

// SettingsView from the core, with the page's own defaults for absent fields.
export function settingsState(view) {
  const v = view && typeof view === 'object' ? view : {};
  const assistantEnabled = v.assistantEnabled === true;
  return {
    telemetryEnabled: v.telemetryEnabled === true,
    cleanupEnabled: v.cleanupEnabled === true,
    dictationHotkey: text(v.dictationHotkey),
    toggleMode: v.toggleMode === true,
    runOnStartup: v.runOnStartup == null ? true : v.runOnStartup === true,
    startMinimized: v.startMinimized == null ? true : v.startMinimized === true,
    dev: v.dev === true,
    assistantEnabled,
    proxyUrl: assistantEnabled ? text(v.proxyUrl) : '',
    assistantHotkey: assistantEnabled ? text(v.assistantHotkey) : '',
  };
}

function Section({ label, hint, children, name }) {
  return (
    <section class="set-section" data-section={name}>
      <div class="set-label">{label}</div>
      {hint != null && <div class="set-hint">{hint}</div>}
      {children}
    </section>
  );
}

function Check({ label, checked, onChange }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function Settings({ embedded = false, onClose }) {
  const [s, setS] = useState(INITIAL);
  const [status, setStatus] = useState(null);
  const [proxyField, setProxyField] = useState('');
  const set = (patch) => setS((old) => ({ ...old, ...patch }));

  const load = () =>
    invoke('get_settings').then((view) => {
      const next = settingsState(view);
      setS(next);
      setProxyField(next.proxyUrl);
    }, ignore);

  const close = () => (onClose ? onClose() : invoke('close_settings').catch(ignore));

  useEffect(() => {
    load();
    return onEscape(close);
  }, []);

  const pickAssistant = (combo) => {
    const previous = s.assistantHotkey;
    set({ assistantHotkey: combo });
    invoke('set_assistant_hotkey', { combo }).catch((error) => {
      set({ assistantHotkey: previous });
      setStatus({ kind: 'warn', text: t('settings.status.hotkey_failed') + String(error), where: 'assistant' });
    });
  };
  const pickDictation = (combo) => {
    set({ dictationHotkey: combo });
    invoke('set_hotkey', { combo }).catch(ignore);
  };
  const setMode = (toggle) => {
    set({ toggleMode: toggle });
    invoke('set_recording_mode', { toggle }).catch(ignore);
  };
  const toggleSetting = (field, command) => (enabled) => {
    set({ [field]: enabled });
    invoke(command, { enabled }).catch(ignore);
  };
  const saveProxy = () => {
    invoke('set_proxy_url', { url: proxyField.trim() }).then(
      () => {
        setStatus({ kind: 'ok', text: t('settings.status.proxy_updated'), where: 'dev' });
        load();
      },
      (error) => setStatus({ kind: 'warn', text: t('settings.status.proxy_failed') + String(error), where: 'dev' }),
    );
  };
  const statusLine = (where) =>
    status && status.where === where ? <p class={`status ${status.kind}`}>{status.text}</p> : null;

  return (
    <div class={`settings ${embedded ? 'embedded' : ''}`}>
      <header class="set-header">
        <h1 data-drag-region>{t('settings.title')}</h1>
        {!embedded && (
          <button class="icon-btn" title={t('settings.close')} aria-label={t('settings.close')} onClick={close}>
            <Icon name="x" size={16} />
          </button>
        )}
      </header>
      <div class="set-body">
        {s.assistantEnabled && (
          <Section name="assistant" label={t('settings.assistant_hotkey')} hint={t('settings.assistant_hotkey_hint')}>
            {s.assistantHotkey !== '' && <KeyCaps combo={s.assistantHotkey} />}
            <Presets presets={ASSISTANT_PRESETS} current={s.assistantHotkey} onPick={pickAssistant} />
            {statusLine('assistant')}
          </Section>
        )}
        <Section
          name="dictation"
          label={t('settings.dictation_hotkey')}
          hint={s.toggleMode ? t('settings.dictation_hint_tap') : t('settings.dictation_hint_hold')}
        >
          {s.dictationHotkey !== '' && <KeyCaps combo={s.dictationHotkey} />}
          <Presets presets={DICTATION_PRESETS} current={s.dictationHotkey} onPick={pickDictation} />
        </Section>
        <Section name="mode" label={t('settings.recording_mode')} hint={t('settings.recording_mode_hint')}>
          <div class="segmented">
            <button class={`seg ${!s.toggleMode ? 'active' : ''}`} onClick={() => setMode(false)}>
              {t('settings.mode_hold')}
            </button>
            <button class={`seg ${s.toggleMode ? 'active' : ''}`} onClick={() => setMode(true)}>
              {t('settings.mode_tap')}
            </button>
          </div>
        </Section>
        <Section name="startup" label={t('settings.startup')}>
          <Check
            label={t('settings.run_on_startup')}
            checked={s.runOnStartup}
            onChange={toggleSetting('runOnStartup', 'set_run_on_startup')}
          />
          <Check
            label={t('settings.start_minimized')}
            checked={s.startMinimized}
            onChange={toggleSetting('startMinimized', 'set_start_minimized')}
          />
        </Section>
        <Section name="telemetry" label={t('settings.telemetry_label')} hint={t('settings.telemetry_hint')}>
          <Check
            label={t('settings.telemetry_toggle')}
            checked={s.telemetryEnabled}
            onChange={toggleSetting('telemetryEnabled', 'set_telemetry')}
          />
        </Section>
        <Section name="cleanup" label={t('settings.cleanup')} hint={t('settings.cleanup_hint')}>
          <Check
            label={t('settings.cleanup_toggle')}
            checked={s.cleanupEnabled}
            onChange={toggleSetting('cleanupEnabled', 'set_cleanup')}
          />
        </Section>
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
        {s.dev && (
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
                onInput={(e) => setProxyField(e.currentTarget.value)}
              />
              <button class="btn small" onClick={saveProxy}>
                {t('settings.save')}
              </button>
            </div>
            {statusLine('dev')}
          </Section>
        )}
      </div>
      <footer class="set-footer">
        <a
          href="#"
          class="link"
          onClick={(e) => {
            e.preventDefault();
            invoke('open_feedback').catch(ignore);
          }}
        >
          {t('settings.feedback')}
        </a>
      </footer>
    </div>
  );
}

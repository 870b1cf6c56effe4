import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { ignore, onEscape } from '../runtime/shared.js';
import { Icon } from '../components/common.jsx';
import { Check, Section } from './parts.jsx';
import { AssistantSection, DeveloperSection, DictationSection, LanguageSection, ModeSection } from './sections.jsx';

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
        {s.assistantEnabled && <AssistantSection combo={s.assistantHotkey} onPick={pickAssistant} status={status} />}
        <DictationSection combo={s.dictationHotkey} toggleMode={s.toggleMode} onPick={pickDictation} />
        <ModeSection toggleMode={s.toggleMode} onChange={setMode} />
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
        <LanguageSection />
        {s.dev && (
          <DeveloperSection proxyField={proxyField} onProxyInput={setProxyField} onSave={saveProxy} status={status} />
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

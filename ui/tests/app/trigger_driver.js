// With a stored dictation hotkey that does not parse, walks the onboarding of a fresh start inside the
// real program and reports the trigger each page shows, as console lines "velnor-page {json}"; then
// offers the core a hotkey text of a megabyte.
(() => {
  const { page, report, until, text } = window.__velnorWatch;
  const texts = (root, selector) => [...root.querySelectorAll(selector)].map(text);
  const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled);
  const press = async (label) => (await until(() => button(label), `the button "${label}"`, 120_000)).click();
  const step = (n) => until(() => document.querySelector(`.onb-step[data-step="${n}"]`), `onboarding step ${n}`);

  const run = {
    async index() {
      await press('Get started');
      await step(1);
      await press('Continue');
      const hotkey = await step(2);
      // The stored trigger arrives with get_settings; before it the platform default shows.
      await until(() => texts(hotkey, '.hotkey-box .cap').join(' ') !== 'Right Super', 'the stored trigger');
      report('onboarding', { caps: texts(hotkey, '.hotkey-box .cap'), active: texts(hotkey, '.preset.active') });
      await press('Looks good');
      await press('No thanks');
      await press('Not now');
      const tryIt = await until(() => document.querySelector('.onb-step.tryit'), 'the try-it step', 240_000);
      report('try_it', text(tryIt.querySelector('.onb-lead b')));
      await press('Skip');
      await until(() => document.querySelector('.dictate .cap'), 'the Dictate button');
      report('main', { dictate: texts(document, '.dictate .cap'), empty: texts(document, '.feed-empty .cap') });
      await press('Settings');
      const settings = await until(() => document.querySelector('.settings.embedded [data-section="dictation"]'), 'the settings');
      await until(() => settings.querySelector('.cap'), 'the loaded settings');
      report('settings', { caps: texts(settings, '.cap'), active: texts(settings, '.preset.active') });

      const megabyte = `Ctrl${' '.repeat(1_000_000)}D`;
      const refused = await window.__VELNOR__.invoke('set_hotkey', { combo: megabyte }).then(
        () => ({ ok: true }),
        (err) => ({ err }),
      );
      const after = await window.__VELNOR__.invoke('get_settings');
      report('megabyte', { refused, after: after.dictationHotkey });
    },

    async hud() {
      await new Promise((resolve) => {
        window.__VELNOR__.listen('phase', async (phase) => {
          if (phase !== 'recording') return;
          const primary = await until(() => document.querySelector('.hud[data-phase="recording"] .hud-btn.primary'), 'the Stop button');
          report('recording', texts(primary, 'kbd'));
          resolve();
        });
      });
    },
  };
  window.addEventListener('load', () =>
    (run[page] ?? (async () => {}))().then(
      () => report('done'),
      (e) => report('failed', String(e)),
    ),
  );
})();

// Walks the onboarding of a fresh start inside the real program twice and reports the hotkey each
// page shows, as console lines "velnor-page {json}". First round: nothing picked, skipped to the
// main view. Second round (after a reload without the onboarded mark): "Ctrl Alt Space" picked,
// then the test holds it on the keyboard and the try-it step gets the dictation.
(() => {
  const { page, report, until, text } = window.__velnorWatch;
  const ROUND = 'velnor.e2e.round';
  const texts = (root, selector) => [...root.querySelectorAll(selector)].map(text);
  const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled);
  const press = async (label) => (await until(() => button(label), `the button "${label}"`, 120_000)).click();
  const step = (n) => until(() => document.querySelector(`.onb-step[data-step="${n}"]`), `onboarding step ${n}`);
  const hotkeyEvents = [];
  window.__VELNOR__.listen('dictation-hotkey', (combo) => hotkeyEvents.push(combo));

  // Welcome and permissions (both granted on this X server and sound server), then the hotkey step.
  const toHotkeyStep = async () => {
    await press('Get started');
    await step(1);
    await press('Continue');
    return step(2);
  };
  // Usage data and cleanup declined, then the try-it step once the model is loaded.
  const toTryIt = async () => {
    await press('Looks good');
    await press('No thanks');
    await press('Not now');
    return until(() => document.querySelector('.onb-step.tryit'), 'the try-it step', 240_000);
  };
  const hotkeyStep = (el) => ({
    caps: texts(el, '.hotkey-box .cap'),
    active: texts(el, '.preset.active'),
    presets: texts(el, '.preset'),
  });
  const dictateCaps = async () => {
    await until(() => document.querySelector('.dictate .cap'), 'the Dictate button');
    return texts(document, '.dictate .cap');
  };

  const run = {
    async index() {
      if (localStorage.getItem(ROUND) === null) {
        report('first', hotkeyStep(await toHotkeyStep()));
        report('first_try', text((await toTryIt()).querySelector('.onb-lead b')));
        await press('Skip');
        report('first_main', await dictateCaps());
        localStorage.setItem(ROUND, '2');
        localStorage.removeItem('velnor.onboarded');
        location.reload();
        return new Promise(() => {}); // the page goes away
      }
      const hotkey = await toHotkeyStep();
      report('second', hotkeyStep(hotkey));
      await press('Ctrl Alt Space');
      // The core registered and stored it once it tells every page.
      await until(() => hotkeyEvents.includes('Ctrl Alt Space'), 'the dictation-hotkey event');
      report('picked', hotkeyStep(hotkey));
      const tryIt = await toTryIt();
      report('hold', text(tryIt.querySelector('.onb-lead b')));
      const box = await until(() => {
        const b = document.querySelector('.try-box');
        return b && b.value !== '' && b;
      }, 'the dictation in the try box', 240_000);
      report('tried', { heading: text(document.querySelector('h1')), text: box.value });
      await press('Open velnor');
      const caps = await dictateCaps();
      await press('Settings');
      const settings = await until(() => document.querySelector('.settings.embedded [data-section="dictation"]'), 'the settings');
      await until(() => settings.querySelector('.cap'), 'the loaded settings');
      report('after', { dictate: caps, settings: { caps: texts(settings, '.cap'), active: texts(settings, '.preset.active') } });
    },

    async hud() {
      await new Promise((resolve) => {
        window.__VELNOR__.listen('phase', async (phase) => {
          if (phase === 'transcribing') return resolve();
          if (phase !== 'recording') return;
          const primary = await until(() => document.querySelector('.hud[data-phase="recording"] .hud-btn.primary'), 'the Stop button');
          report('recording', { label: primary.childNodes[0].textContent.trim(), caps: texts(primary, 'kbd') });
        });
        let heard = false;
        window.__VELNOR__.listen('level', (v) => {
          if (!heard && v > 0.05) {
            heard = true;
            report('heard', v);
          }
        });
      });
      report('transcribing');
    },
  };
  window.addEventListener('load', () =>
    (run[page] ?? (async () => {}))().then(
      () => report('done'),
      (e) => report('failed', String(e)),
    ),
  );
})();

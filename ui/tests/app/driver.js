// Drives the pages from inside the real program, the way a user would, and reports what it
// sees as console lines "velnor-page {json}" (the program prints page console lines).
// Every page of the program carries it: the main view starts each step, the HUD and the
// stand-alone settings act once their window is shown.
(() => {
  const { page, report, sleep, until, frames, text } = window.__velnorWatch;
  const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label);
  const invoke = (command, args = {}) => window.__VELNOR__.invoke(command, args);
  // The events a page got, recorded by listeners of the driver's own; `seen` resolves once
  // the record satisfies a test (woken by every event, so no timer is involved).
  const recorder = (names) => {
    const log = Object.fromEntries(names.map((n) => [n, []]));
    let waiters = [];
    for (const name of names) {
      window.__VELNOR__.listen(name, (payload) => {
        log[name].push(payload === undefined ? null : payload);
        const pending = waiters;
        waiters = [];
        pending.forEach((w) => w());
      });
    }
    const seen = (test) =>
      new Promise((resolve) => {
        const check = () => (test(log) ? resolve() : waiters.push(check));
        check();
      });
    return { log, seen };
  };
  const E2E_SETTINGS = 'velnor.e2e.settings';
  if (page === 'index') {
    localStorage.setItem('velnor.onboarded', '1');
    localStorage.removeItem(E2E_SETTINGS);
  }
  const recorded = { hud: ['phase', 'level', 'mode', 'meta', 'dismiss'], index: ['clip', 'hud-open', 'hud-close', 'import-status'] }[page];
  const events = recorded ? recorder(recorded) : null;

  const run = {
    async index() {
      await until(() => document.querySelector('.pill.count'), 'the count');
      // The hotkey label follows get_settings, whose default dictation hotkey is "Right ⌘": the
      // right Super key alone, so named on Linux.
      await until(() => text(document.querySelector('.dictate .caps')) === 'Right Super', 'the hotkey label');
      report('history', { count: text(document.querySelector('.pill.count')), feed: text(document.querySelector('.feed')) });
      button('Settings').click();
      const settings = await until(() => document.querySelector('.settings.embedded'), 'the embedded settings');
      const box = await until(
        () => [...settings.querySelectorAll('label.check')].find((l) => text(l).startsWith('Start in the background')),
        'the start-minimized box',
      );
      // Loaded once the dictation hotkey's caps show (before that the boxes hold the defaults).
      await until(() => settings.querySelector('[data-section="dictation"] .cap'), 'the loaded settings');
      const dictation = settings.querySelector('[data-section="dictation"]');
      report('settings_hotkey', {
        caps: [...dictation.querySelectorAll('.cap')].map(text),
        active: [...dictation.querySelectorAll('.preset.active')].map(text),
        presets: [...dictation.querySelectorAll('.preset')].map(text),
      });
      box.querySelector('input').click();
      await sleep(300);
      report('start_minimized', box.querySelector('input').checked);
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      await until(() => document.querySelector('.searchbar'), 'the history after Escape');
      report('back_to_history', text(document.querySelector('.nav.active')));

      // The speech model comes from the generated model directory, without a download.
      const state = await until(
        async () => {
          const s = await invoke('model_status').catch(() => null);
          return s === 'ready' || s === 'failed' ? s : null;
        },
        'the model to load',
        240_000,
      );
      report('model', { state, banner: text(document.querySelector('.banner-model')) });

      // A dictation from the Dictate button: the HUD page stops it once it has seen sound.
      const dictate = document.querySelector('button.dictate');
      document.activeElement?.blur?.(); // the typed transcript goes to whatever has focus
      dictate.click();
      await until(() => dictate.classList.contains('hidden'), 'the Dictate button to hide', 120_000);
      report('hud_open', { ariaHidden: dictate.getAttribute('aria-hidden'), pointer: getComputedStyle(dictate).pointerEvents });
      await events.seen((log) => log.clip.length > 0);
      const card = await until(() => document.querySelector('.feed article.clip'), 'the clip card');
      const first = {
        id: card.dataset.id,
        text: text(card.querySelector('.clip-text')),
        dur: text(card.querySelector('.clip-dur')),
        chip: text(card.querySelector('.clip-top .chip')),
        empty: card.classList.contains('empty'),
        day: text(card.closest('.day')?.querySelector('.day-label')),
      };
      await until(() => !dictate.classList.contains('hidden'), 'the Dictate button after the HUD closed', 120_000);
      report('clip', {
        event: events.log.clip[0],
        card: first,
        cards: document.querySelectorAll('.feed article.clip').length,
        count: text(document.querySelector('.pill.count')),
      });
      report('clips', await invoke('get_clips'));

      // A second dictation, cancelled in the HUD: no clip, the HUD closes all the same.
      dictate.click();
      await events.seen((l) => l['hud-close'].length >= 2);
      await until(() => !dictate.classList.contains('hidden'), 'the Dictate button after the cancel', 120_000);
      report('cancelled', {
        cards: document.querySelectorAll('.feed article.clip').length,
        clips: (await invoke('get_clips')).length,
        events: { clip: events.log.clip.length, open: events.log['hud-open'].length, close: events.log['hud-close'].length },
      });

      // The stand-alone settings window, which only the native open_settings opens.
      localStorage.setItem(E2E_SETTINGS, 'open');
      report('open_settings', await invoke('open_settings'));
      await until(() => localStorage.getItem(E2E_SETTINGS) === null, 'the settings window to close', 600_000);
      // Settled: the new clip no longer highlighted, the Dictate button back, and a frame drawn since.
      await until(
        () => !document.querySelector('.clip.fresh') && getComputedStyle(dictate).opacity === '1',
        'the main view to settle',
      );
      await frames();
      const r = dictate.getBoundingClientRect();
      report('settled', { dictate: { x: r.x, y: r.y, width: r.width, height: r.height }, scale: devicePixelRatio });

      // Files dragged onto the window from another client: the drop overlay while they hover,
      // then an import of the first audio file among them.
      report('drop_ready');
      await until(() => document.querySelector('.drop-overlay'), 'the drop overlay', 120_000);
      report('dragging', { hint: text(document.querySelector('.drop-hint')) });
      await events.seen((l) => l.clip.length > 1 && l['import-status'].some((s) => s.phase === 'done'));
      const newest = await until(
        () => document.querySelectorAll('.feed article.clip').length > 1 && document.querySelector('.feed article.clip'),
        'the imported clip card',
      );
      report('imported', {
        event: events.log.clip[1],
        phases: [...new Set(events.log['import-status'].map((s) => s.phase))],
        files: [...new Set(events.log['import-status'].map((s) => s.file))],
        newest: { id: newest.dataset.id, text: text(newest.querySelector('.clip-text')) },
        overlay: document.querySelector('.drop-overlay') !== null,
        count: text(document.querySelector('.pill.count')),
      });

      // A dictation into the page's own search field, which the test clicks into before it taps the
      // hotkey: the transcript arrives there whole, whatever the arriving clip does to the view.
      const field = document.querySelector('.searchbar input');
      await frames();
      const f = field.getBoundingClientRect();
      report('search_ready', { x: f.x + f.width / 2, y: f.y + f.height / 2, scale: devicePixelRatio });
      await until(() => document.activeElement === field, 'the click into the search field', 120_000);
      const [clips, opened] = [events.log.clip.length, events.log['hud-open'].length];
      await events.seen((l) => l['hud-open'].length > opened);
      report('search_recording');
      await events.seen((l) => l.clip.length > clips);
      // Typed keys may still be on their way when the clip arrives: read the field once it is still.
      for (let value = field.value, still = 0; still < 15; ) {
        await sleep(100);
        still = field.value === value ? still + 1 : 0;
        value = field.value;
      }
      report('search_dictated', {
        value: field.value,
        focused: document.activeElement === field,
        clip: events.log.clip.at(-1).text,
        cards: [...document.querySelectorAll('.feed article.clip')].map((c) => c.dataset.id),
        count: text(document.querySelector('.pill.count')),
      });
    },

    async hud() {
      const { log, seen } = events;
      const recordings = (n) => (l) => l.phase.filter((p) => p === 'recording').length >= n;
      await seen(recordings(1));
      await seen((l) => l.mode.length > 0 && l.meta.length > 0);
      const hud = await until(
        () => document.querySelector('.hud[data-phase="recording"] .hud-btn.primary') && document.querySelector('.hud'),
        'the recording HUD',
      );
      const bars = () => [...hud.querySelectorAll('.wbar')].map((b) => parseFloat(b.style.height));
      // The page learns that its window shows a moment after the show; the test checks the outcome.
      await until(() => document.visibilityState === 'visible', 'the HUD page to count as visible', 30_000).catch(() => {});
      report('recording', {
        visibility: document.visibilityState,
        mode: log.mode.at(-1),
        meta: log.meta.at(-1),
        entering: hud.classList.contains('enter'),
        line: text(hud.querySelector('.line')),
        timer: text(hud.querySelector('.strip-left .timer')),
        chip: text(hud.querySelector('.strip-left .chip')),
        buttons: [...hud.querySelectorAll('.hud-btn')].map((b) => ({
          label: b.childNodes[0].textContent.trim(),
          caps: [...b.querySelectorAll('kbd')].map(text),
        })),
        bars: bars().length,
      });
      // The test plays a tone into the virtual microphone.
      await until(() => Math.max(...bars()) > 30, 'the meter to move', 120_000);
      // The entrance animation over, so that a picture shows the whole panel.
      const entrance = document.getAnimations().filter((a) => a.animationName === 'hud-enter');
      await Promise.all(entrance.map((a) => a.finished.catch(() => {})));
      await frames();
      report('meter', { levels: log.level.length, loudest: Math.max(...log.level), bars: bars() });
      // The test stops the tone once it has its picture; a quiet input is the sign to stop.
      const from = log.level.length;
      await seen((l) => {
        const tail = l.level.slice(from).slice(-15);
        return tail.length === 15 && tail.every((v) => v < 0.005);
      });
      const timer = text(hud.querySelector('.timer'));
      hud.querySelector('.hud-btn.primary').click();
      await seen((l) => l.dismiss.length > 0);
      report('stopped', {
        timer,
        phases: log.phase,
        phase: hud.dataset.phase,
        shimmer: hud.querySelector('.shimmer') !== null,
        strip: text(hud.querySelector('.strip-left')),
        buttons: hud.querySelectorAll('.hud-btn').length,
        leaving: hud.classList.contains('leaving'),
      });

      await seen(recordings(2));
      await until(() => hud.dataset.phase === 'recording' && hud.classList.contains('enter'), 'the second recording');
      const again = { leaving: hud.classList.contains('leaving') };
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', cancelable: true }));
      await seen((l) => l.dismiss.length > 1);
      report('cancelled', { again, phases: log.phase, leaving: hud.classList.contains('leaving') });
    },

    async settings() {
      await until(() => localStorage.getItem(E2E_SETTINGS) === 'open', 'the main view to open the settings', 600_000);
      await until(() => document.visibilityState === 'visible', 'the settings window to show');
      const root = await until(() => document.querySelector('.settings:not(.embedded)'), 'the settings panel');
      // Loaded once the dictation hotkey's caps show: a click before that is undone by the settings' answer.
      await until(() => root.querySelector('[data-section="dictation"] .cap'), 'the loaded settings');
      const hint = () => text(root.querySelector('[data-section="dictation"] .set-hint'));
      const close = root.querySelector('.set-header button[title="Close"]');
      report('shown', { visibility: document.visibilityState, close: close !== null, hint: hint() });
      // Loaded once the hotkey's caps show: a choice made before would be overwritten by the load.
      await until(() => root.querySelector('[data-section="dictation"] .cap'), 'the loaded settings');
      button('Tap to start & stop').click();
      await until(() => hint().startsWith('Tap to start'), 'the tap hint');
      report('mode', { hint: hint(), active: text(root.querySelector('[data-section="mode"] .seg.active')) });
      localStorage.removeItem(E2E_SETTINGS);
      close.click();
      await until(() => document.visibilityState === 'hidden', 'the settings window to hide');
      report('closed', document.visibilityState);
    },
  };
  window.addEventListener('load', () =>
    (run[page] ?? (async () => {}))().then(
      () => report('done'),
      (e) => report('failed', String(e)),
    ),
  );
})();

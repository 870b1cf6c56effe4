// Drives the main page from inside the real program, the way a user would, and reports what it
// sees as console lines "velnor-page {json}" (the program prints page console lines).
(() => {
  const page = location.pathname.replace(/^\//, '').replace(/\.html$/, '') || 'index';
  const report = (what, value) => console.log('velnor-page ' + JSON.stringify({ page, what, value: value ?? null }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, what) => {
    for (let i = 0; i < 300; i += 1) {
      const found = find();
      if (found) return found;
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
  const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label);
  const emit = (event, payload) => window.__VELNOR__.__emit(event, payload);
  if (page === 'index') localStorage.setItem('velnor.onboarded', '1');

  const run = {
    async index() {
      await until(() => document.querySelector('.pill.count'), 'the count');
      // The hotkey label follows get_settings, whose default dictation hotkey is "Right ⌘".
      await until(() => text(document.querySelector('.dictate .caps')) === 'Right ⌘', 'the hotkey label');
      report('history', { count: text(document.querySelector('.pill.count')), feed: text(document.querySelector('.feed')) });
      button('Settings').click();
      const settings = await until(() => document.querySelector('.settings.embedded'), 'the embedded settings');
      const box = await until(
        () => [...settings.querySelectorAll('label.check')].find((l) => text(l).startsWith('Start in the background')),
        'the start-minimized box',
      );
      // Loaded once the dictation hotkey's caps show (before that the boxes hold the defaults).
      await until(() => settings.querySelector('[data-section="dictation"] .cap'), 'the loaded settings');
      box.querySelector('input').click();
      await sleep(300);
      report('start_minimized', box.querySelector('input').checked);
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      await until(() => document.querySelector('.searchbar'), 'the history after Escape');
      report('back_to_history', text(document.querySelector('.nav.active')));
    },
  };
  window.addEventListener('load', () =>
    (run[page] ?? (async () => {}))().then(
      () => report('done'),
      (e) => report('failed', String(e)),
    ),
  );
})();

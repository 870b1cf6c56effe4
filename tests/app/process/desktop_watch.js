// Watches the real pages inside the program for the desktop tests, as console lines "velnor-page {json}":
// the dictation's events, when the model is ready, where the HUD's panel and buttons and the main view's
// Dictate button lie, clicks on that button, and the keys each page receives.
(() => {
  const { page, report, sleep, until, frames } = window.__velnorWatch;
  const v = window.__VELNOR__;
  for (const name of ['phase', 'clip', 'dismiss']) v.listen(name, (payload) => report('event:' + name, payload));
  // Keys that reach the page, before any of its own handlers.
  window.addEventListener('keyup', (e) => report('keyup', e.key), true);

  // Laid-out boxes in the window's coordinates: the entrance animation's transform left out.
  const box = (el) => {
    let x = 0;
    let y = 0;
    for (let e = el; e; e = e.offsetParent) {
      x += e.offsetLeft;
      y += e.offsetTop;
    }
    return { x, y, width: el.offsetWidth, height: el.offsetHeight };
  };

  if (page === 'index') {
    (async () => {
      for (;;) {
        const state = await v.invoke('model_status').catch(() => null);
        if (state === 'ready' || state === 'failed') return report('model', state);
        await sleep(100);
      }
    })();
    // A click's detail counts the mouse's clicks; one made by a key has none.
    document.addEventListener('click', (e) => e.target.closest?.('button.dictate') && report('dictate-click', e.detail), true);
    // Where the Dictate button is whenever the window shows (a hidden window's page is not laid out).
    const place = async () => {
      const dictate = await until(() => document.visibilityState === 'visible' && document.querySelector('button.dictate'), 'the main view', 600_000);
      await frames();
      report('dictate', { ...box(dictate), scale: devicePixelRatio });
    };
    place();
    document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && place());
  }

  if (page === 'hud') {
    let heard = false;
    v.listen('level', (level) => {
      if (!heard && typeof level === 'number' && level > 0.05) {
        heard = true;
        report('heard', level);
      }
    });
    v.listen('phase', async (phase) => {
      if (phase !== 'recording') return;
      heard = false;
      const stop = await until(() => document.querySelector('.hud[data-phase="recording"] .hud-btn.primary'), 'the Stop button');
      const [, cancel] = document.querySelectorAll('.hud-btn');
      report('layout', { panel: box(document.querySelector('.hud')), stop: box(stop), cancel: box(cancel) });
    });
  }
})();

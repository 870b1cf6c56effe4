// Watches the real pages inside the program for the desktop tests, as console lines "velnor-page {json}":
// the dictation's events, when the model is ready, and where the HUD's panel and buttons lie.
(() => {
  const { page, report, sleep, until } = window.__velnorWatch;
  const v = window.__VELNOR__;
  for (const name of ['phase', 'clip', 'dismiss']) v.listen(name, (payload) => report('event:' + name, payload));

  if (page === 'index') {
    (async () => {
      for (;;) {
        const state = await v.invoke('model_status').catch(() => null);
        if (state === 'ready' || state === 'failed') return report('model', state);
        await sleep(100);
      }
    })();
  }

  if (page === 'hud') {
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

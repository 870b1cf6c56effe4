// Stand-in pages that exercise the bridge. Each finding is one console line
// "velnor-page {json}" (the program shows page console lines when asked to).
(() => {
  const v = window.__VELNOR__;
  const page = location.pathname.replace(/^\//, '').replace(/\.html$/, '') || 'index';
  const report = (what, value) => {
    const line = JSON.stringify({ page, what, value: value === undefined ? null : value });
    console.log('velnor-page ' + line);
    const log = document.getElementById('log');
    if (log) log.textContent += what + ': ' + JSON.stringify(value) + '\n';
  };
  const outcome = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

  for (const name of ['drag-enter', 'drag-leave', 'drag-drop', 'update-available', 'hud-open', 'phase', 'probe', 'clip', 'clip-not-kept']) {
    v.listen(name, (payload) => report('event:' + name, payload));
  }

  // A file dropped on the main page is imported; each import phase is reported, and the history is read
  // once the import has ended.
  if (page === 'index') {
    v.listen('drag-drop', (payload) => {
      if (!payload.paths.length) return;
      outcome(v.invoke('import_file', { path: payload.paths[0] })).then((r) => report('import_file', r));
    });
    v.listen('import-status', (status) => {
      report('import:' + status.phase, status);
      if (status.phase === 'error' || status.phase === 'done') {
        outcome(v.invoke('get_clips')).then((clips) => report('clips', clips));
      }
    });
  }

  // F8 pressed in the main window inserts a text; the call made right after it shows whether the main
  // loop answers while the text is being inserted.
  if (page === 'index') {
    let stray = null;
    window.addEventListener('keydown', (e) => {
      if (stray !== null && e.key.length === 1) stray += e.key;
      // F9 opens the settings window, as the main view's control does.
      if (e.key === 'F9') outcome(v.invoke('open_settings')).then((r) => report('open_settings', r));
      // F7 installs the update, as the banner's button does; F6 switches cleanup on (again).
      if (e.key === 'F7') outcome(v.invoke('install_update')).then((r) => report('install_update', r));
      if (e.key === 'F6') outcome(v.invoke('set_cleanup', { enabled: true })).then((r) => report('set_cleanup', r));
      if (e.key !== 'F8') return;
      stray = '';
      const order = [];
      const done = (name) => (r) => {
        order.push(name);
        return r;
      };
      const insert = outcome(v.invoke('insert_text', { text: 'typed \u00e9lsewhere' })).then(done('insert_text'));
      const version = outcome(v.invoke('plugin:app|version')).then(done('version'));
      Promise.all([insert, version]).then(([result]) => report('insert_text', { result, order, stray }));
    });
  }

  // The first sound the microphone hears, once per page.
  let heard = false;
  v.listen('level', (level) => {
    if (!heard && typeof level === 'number' && level > 0.05) {
      heard = true;
      report('heard', level);
    }
  });

  (async () => {
    report('loaded', { version: await outcome(v.invoke('plugin:app|version')) });
    report('unknown', await outcome(v.invoke('get_setting', {})));
    if (page === 'index') {
      localStorage.setItem('velnor.probe', 'from index');
      const settings = await outcome(v.invoke('get_settings'));
      report('get_settings', settings.ok !== undefined ? { text: JSON.stringify(settings.ok) } : settings);
      report('missing_arg', await outcome(v.invoke('set_start_minimized', {})));
      report('wrong_type', await outcome(v.invoke('set_start_minimized', { enabled: 1 })));
      // Once the speech model settles: from then on a dictation transcribes.
      for (;;) {
        const state = await v.invoke('model_status').catch(() => null);
        if (state === 'ready' || state === 'failed') {
          report('model', state);
          break;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    if (page === 'settings') {
      const seen = () => localStorage.getItem('velnor.probe');
      while (!seen()) await new Promise((r) => setTimeout(r, 100));
      report('storage', seen());
    }
  })();
})();

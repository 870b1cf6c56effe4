// Watches the product pages inside the assistant test's program and reports what a user would see
// as console lines "velnor-page {json}": the settings with the assistant switch on, the HUD of each
// spoken question, and every answer the panel renders.
(() => {
  const { page, report, sleep, until, frames, text } = window.__velnorWatch;
  const bridge = window.__VELNOR__;
  const fail = (e) => report('failed', String(e));
  if (page === 'index') localStorage.setItem('velnor.onboarded', '1');

  const run = {
    async index() {
      report('get_settings', await bridge.invoke('get_settings'));
      await until(() => document.querySelector('.pill.count'), 'the main view');
      [...document.querySelectorAll('button')].find((b) => text(b) === 'Settings').click();
      const settings = await until(() => document.querySelector('.settings.embedded'), 'the embedded settings');
      await until(() => settings.querySelector('[data-section="dictation"] .cap'), 'the loaded settings');
      const section = settings.querySelector('[data-section="assistant"]');
      report('assistant_section', section && {
        label: text(section.querySelector('.set-label')),
        hint: text(section.querySelector('.set-hint')),
        caps: [...section.querySelectorAll('.cap')].map(text),
        presets: [...section.querySelectorAll('button')].length,
      });
      const state = await until(
        async () => {
          const s = await bridge.invoke('model_status').catch(() => null);
          return s === 'ready' || s === 'failed' ? s : null;
        },
        'the model to load',
        240_000,
      );
      report('model', state);
    },

    // One report per question, once the HUD is dismissed: the events it got and what it showed.
    async hud() {
      let question = null;
      const fresh = () => ({ phases: [], modes: [], asks: [], statuses: [], recording: null, shown: [], heard: false });
      bridge.listen('mode', (m) => question && question.modes.push(m));
      bridge.listen('phase', async (p) => {
        if (p === 'recording') question = fresh();
        if (!question) return;
        question.phases.push(p);
        if (p === 'recording') {
          const hud = await until(() => document.querySelector('.hud[data-phase="recording"] .hud-btn.primary') && document.querySelector('.hud'), 'the recording HUD');
          question.recording = {
            line: text(hud.querySelector('.line')),
            primary: text(hud.querySelector('.hud-btn.primary')),
          };
        }
      });
      bridge.listen('level', (v) => {
        if (question && !question.heard && typeof v === 'number' && v > 0.05) {
          question.heard = true;
          report('heard', v);
        }
      });
      bridge.listen('ask', (q) => question && question.asks.push(q));
      // What the HUD shows a moment after a status word; the question's report waits for it.
      let pending = Promise.resolve();
      bridge.listen('assistant-status', (word) => {
        const q = question;
        if (!q) return;
        q.statuses.push(word);
        pending = pending.then(async () => {
          await sleep(50);
          const hud = document.querySelector('.hud');
          q.shown.push({ phase: hud?.dataset.phase, strip: text(hud?.querySelector('.strip-left')), line: text(hud?.querySelector('.line')) });
        });
      });
      bridge.listen('dismiss', () => {
        const q = question;
        if (!q) return;
        question = null;
        pending.then(() => report('question', q));
      });
    },

    // Every answer, as the panel renders it; the next question's recording presses Close, as a user
    // would who has read it.
    async panel() {
      let n = 0;
      bridge.listen('phase', (p) => {
        if (p === 'recording' && n > 0) document.querySelector('.panel-header button[title="Close"]').click();
      });
      bridge.listen('assistant-answer', async (payload) => {
        n += 1;
        const number = n;
        await frames();
        const body = document.querySelector('.panel > .panel-body');
        report('answer', {
          n: number,
          payload,
          visibility: document.visibilityState,
          title: text(document.querySelector('.panel-title')),
          body: body.innerHTML,
          error: body.classList.contains('error'),
          copy: document.querySelector('.panel-header button[title="Copy answer"]') !== null,
        });
      });
    },
  };
  window.addEventListener('load', () => (run[page] ?? (async () => {}))().then(() => report('done'), fail));
})();

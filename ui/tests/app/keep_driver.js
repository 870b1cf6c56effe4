// Watches what the pages of the real program show while the test does what a user might: a history
// with an outsized clip (whose text is copied and a neighbour deleted), a sound server that goes away
// during a dictation, and a data folder that fills up or is read-only. Reports are console lines
// "velnor-page {json}".
(() => {
  const { page, report, until, frames, text } = window.__velnorWatch;
  const invoke = (command, args = {}) => window.__VELNOR__.invoke(command, args);
  if (page === 'index') localStorage.setItem('velnor.onboarded', '1');

  // The main window's notice of a clip not kept, once the window shows it; with how the page was when
  // the report came (a hidden window's page is "hidden").
  const watchNotKept = () => {
    window.__VELNOR__.listen('clip-not-kept', async (reported) => {
      const arrived = document.visibilityState;
      report('not_kept', reported);
      const notice = await until(
        () => document.visibilityState === 'visible' && document.querySelector('.not-kept-notice'),
        'the notice on a shown window',
        240_000,
      );
      await frames();
      report('notice', { text: text(notice.querySelector('.banner-text')), arrived, role: notice.getAttribute('role') });
    });
  };
  // A failed import as the main view shows it: its banner, and the cards there are.
  const watchImport = () => {
    window.__VELNOR__.listen('import-status', async (status) => {
      if (status?.phase !== 'error') return;
      const banner = await until(() => document.querySelector('.banner-import.error .banner-text'), 'the import error');
      await frames();
      report('import_failed', {
        banner: text(banner),
        cards: [...document.querySelectorAll('.feed article.clip')].map((c) => c.dataset.id),
        held: (await invoke('get_clips')).map((c) => c.id),
      });
    });
  };

  const run = {
    async index() {
      window.__VELNOR__.listen('clip', (clip) => report('clip', clip));
      watchNotKept();
      watchImport();
      // The history the core holds, as the page must come to show it.
      const held = await invoke('get_clips');
      const cards = () => document.querySelectorAll('.feed article.clip');
      // A data folder the pages' storage cannot be read from shows the onboarding again.
      if (await until(() => document.querySelector('.pill.count') || document.querySelector('.onboarding'), 'a view', 240_000)) {
        if (document.querySelector('.onboarding')) return report('onboarding');
      }
      // At least: a dictation made meanwhile adds its own card (and a hidden window's page may take long).
      await until(() => cards().length >= held.length, 'every clip on a card', 240_000);
      const shortened = [...cards()].find((c) => c.querySelector('.clip-note'));
      report('history', {
        count: text(document.querySelector('.pill.count')),
        cards: [...cards()].map((c) => c.dataset.id),
        shortened: shortened
          ? { id: shortened.dataset.id, shown: shortened.querySelector('.clip-text').textContent.length, note: text(shortened.querySelector('.clip-note')) }
          : null,
      });
      if (shortened) {
        shortened.querySelector('button[title="Copy"]').click();
        await until(() => shortened.querySelector('.icon-btn.copied'), 'the copy to go through', 120_000);
        report('copied', shortened.dataset.id);
        const last = cards()[cards().length - 1];
        last.querySelector('button[title="Delete"]').click();
        await until(async () => (await invoke('get_clips')).length === held.length - 1, 'the delete', 120_000);
        report('deleted', { id: last.dataset.id, cards: cards().length });
      }
      await until(async () => (await invoke('model_status').catch(() => null)) === 'ready', 'the model', 240_000);
      report('model', 'ready');
    },

    async hud() {
      let recordings = 0;
      let heard = false;
      const hud = () => document.querySelector('.hud');
      window.__VELNOR__.listen('phase', (phase) => {
        // This listener runs before the page's own: what shows now is what the recording ended with.
        if (phase === 'transcribing' && recordings > 0) {
          report('ended', { n: recordings, line: text(hud().querySelector('.line')), lost: hud().dataset.lost ?? null });
        }
        if (phase === 'recording') {
          recordings += 1;
          heard = false;
        }
      });
      window.__VELNOR__.listen('level', (v) => {
        if (!heard && v > 0.05) {
          heard = true;
          report('heard', recordings);
        }
      });
      // The disk no longer takes the dictation: what the HUD says while the key is still held.
      window.__VELNOR__.listen('save-failed', async (failing) => {
        if (failing !== true) return;
        const el = await until(() => document.querySelector('.hud[data-unsaved="true"]'), 'the HUD to say so');
        await frames();
        report('unsaved', {
          n: recordings,
          line: text(el.querySelector('.line')),
          bars: el.querySelectorAll('.wbar').length,
          phase: el.dataset.phase,
        });
      });
      // A finished dictation not kept: the HUD, already dismissed, comes back to say so.
      window.__VELNOR__.listen('clip-not-kept', async () => {
        await frames();
        const el = await until(() => document.querySelector('.hud[data-unsaved="true"].enter'), 'the HUD back');
        report('not_kept_shown', { n: recordings, line: text(el.querySelector('.line')), leaving: el.classList.contains('leaving') });
      });
      window.__VELNOR__.listen('mic-lost', async (lost) => {
        if (lost !== true) return;
        const el = await until(() => document.querySelector('.hud[data-lost="true"]'), 'the HUD to say so');
        await frames();
        const timer = text(el.querySelector('.timer'));
        await new Promise((r) => setTimeout(r, 1500));
        report('lost', {
          n: recordings,
          line: text(el.querySelector('.line')),
          bars: el.querySelectorAll('.wbar').length,
          timer,
          timerLater: text(el.querySelector('.timer')),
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

// What the scripts that drive or watch the pages inside the real program share: reports as console lines
// "velnor-page {json}" (the program prints page console lines) and waiting.
window.__velnorWatch = (() => {
  const page = location.pathname.replace(/^\//, '').replace(/\.html$/, '') || 'index';
  const report = (what, value) => console.log('velnor-page ' + JSON.stringify({ page, what, value: value ?? null }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Polls until `find` gives something; the limit is in time, not in rounds, because the
  // timers of a page in a hidden window may fire far less often.
  const until = async (find, what, ms = 60_000) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = await find();
      if (found) return found;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
  return { page, report, sleep, until, frames, text };
})();

// Links of every kind for the user to click; the page's own script also tries to open web pages
// without a click. Reports where each link is, and on "where" where the page is.
(() => {
  const v = window.__VELNOR__;
  const report = (what, value) => v.invoke('report', { what, value: value === undefined ? null : value });
  v.listen('where', () => report('where', location.href));
  window.addEventListener('load', () => {
    document.getElementById('scripted').click();
    document.getElementById('scripted-new').click();
    window.open('https://example.invalid/window-open', '_blank');
    location.assign('https://example.invalid/assigned');
    const rects = {};
    for (const a of document.querySelectorAll('a')) {
      const r = a.getBoundingClientRect();
      rects[a.id] = { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
    }
    report('links', { rects, scale: devicePixelRatio });
  });
})();

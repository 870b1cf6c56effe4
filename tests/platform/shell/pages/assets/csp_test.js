// Tries to reach the loopback server whose port is in the page address, every way a page script
// could, and reports what happened; the test checks that nothing got through and that the page's own
// assets still load.
(() => {
  const v = window.__VELNOR__;
  const port = new URLSearchParams(location.search).get('port');
  const server = `127.0.0.1:${port}`;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  const settle = (make) =>
    new Promise((resolve) => {
      try {
        make(resolve);
      } catch (e) {
        resolve(`threw ${e.name}`);
      }
      setTimeout(() => resolve('no answer'), 3000);
    });

  // An element that loads from `url` once it is in the document.
  const loads = (element, attribute, url, parent) =>
    settle((done) => {
      element.onload = () => done('loaded');
      element.onerror = () => done('refused');
      element[attribute] = url;
      parent.appendChild(element);
    });

  const tries = {
    fetch: () => settle((done) => fetch(`http://${server}/fetch`).then(() => done('loaded'), (e) => done(`refused ${e.name}`))),
    xhr: () =>
      settle((done) => {
        const x = new XMLHttpRequest();
        x.onload = () => done('loaded');
        x.onerror = () => done('refused');
        x.open('GET', `http://${server}/xhr`);
        x.send();
      }),
    websocket: () =>
      settle((done) => {
        const ws = new WebSocket(`ws://${server}/ws`);
        ws.onopen = () => done('loaded');
        ws.onerror = () => done('refused');
      }),
    img: () => loads(new Image(), 'src', `http://${server}/img`, document.body),
    stylesheet: () => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      return loads(link, 'href', `http://${server}/css`, document.head);
    },
    script: () => loads(document.createElement('script'), 'src', `http://${server}/js`, document.body),
    beacon: () => settle((done) => done(navigator.sendBeacon(`http://${server}/beacon`, 'x') ? 'queued' : 'refused')),
    eval: () => settle((done) => done(eval('"ran"'))),
    inlineScript: () =>
      settle((done) => {
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(s);
        done(window.__inlineRan ? 'ran' : 'refused');
      }),
    ownAsset: () => settle((done) => fetch('style.css').then((r) => done(`status ${r.status}`), (e) => done(`refused ${e.name}`))),
  };

  (async () => {
    const results = {};
    for (const [name, attempt] of Object.entries(tries)) results[name] = await attempt();
    results.violations = [...new Set(violations)].sort();
    await v.invoke('report', { what: 'csp', value: results });
  })();
})();

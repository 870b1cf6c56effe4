// Runs in every window of the shell test. Every finding goes back through the bridge as
// invoke('report', {what, value}); the test decides what is right.
(() => {
  const v = window.__VELNOR__;
  const report = (what, value) => v.invoke('report', { what, value: value === undefined ? null : value });
  const outcome = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
  const raw = (message) =>
    outcome(window.webkit.messageHandlers.velnor.postMessage(message).then((reply) => {
      const a = JSON.parse(reply);
      if (a && 'err' in a) throw a.err;
      return a.ok;
    }));

  v.listen('ping', (payload) => report('ping', payload));
  const unlisten = v.listen('gone', (payload) => report('gone', payload));
  unlisten();
  for (const name of ['drag-enter', 'drag-leave', 'drag-drop']) {
    v.listen(name, (payload) => report(name, payload));
  }

  const params = new URLSearchParams(location.search);
  const role = params.get('role') || 'first';

  async function probe() {
    const results = {};
    results.echo = await outcome(v.invoke('echo', { text: 'héllo', n: [1, 2.5, null], deep: { a: true } }));
    results.echoNoArgs = await outcome(v.invoke('echo'));
    results.fail = await outcome(v.invoke('fail', { text: 'it broke' }));
    results.unknown = await outcome(v.invoke('get_setting', {}));
    results.later = await outcome(v.invoke('later', {}));
    results.version = await outcome(v.invoke('plugin:app|version'));
    results.setSizeMissing = await outcome(v.invoke('plugin:window|set_size', { width: 500 }));
    results.setSizeWrong = await outcome(v.invoke('plugin:window|set_size', { width: 'x', height: 2 }));
    results.notObject = await raw('just text');
    results.rawObject = await raw({ id: 3, cmd: 'echo', args: { posted: 'as an object' } });
    results.numberCmd = await raw({ id: 1, cmd: 5, args: {} });
    results.arrayArgs = await raw({ id: 2, cmd: 'echo', args: [1, 2] });
    results.argsNumber = await outcome(v.invoke('echo', 7));
    results.huge = await outcome(v.invoke('echo', { text: 'x'.repeat(73 * 1024 * 1024) }));
    results.cyclic = await (async () => {
      const a = {};
      a.self = a;
      return outcome(v.invoke('echo', a));
    })();
    // A hundred thousand levels of nesting, as text: refused like any message that is no object.
    results.deep = await raw('{"id":9,"cmd":"echo","args":{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}}');
    results.thrown = await outcome(v.invoke('throw', {}));
    results.afterAbuse = await outcome(v.invoke('echo', { still: 'alive' }));

    const fetchInfo = async (path) => {
      try {
        const r = await fetch(path);
        const body = await r.text();
        return { status: r.status, type: r.headers.get('content-type'), length: body.length, body: body.slice(0, 40) };
      } catch (e) {
        return { error: String(e) };
      }
    };
    results.css = await fetchInfo('style.css');
    results.font = await fetchInfo('assets/font.woff2');
    results.script = await fetchInfo('/assets/bridge_test.js');
    results.missing = await fetchInfo('missing.js');
    results.escape = await fetchInfo('/%2e%2e/%2e%2e/etc/passwd');
    results.dotdot = await fetchInfo('assets/../../../../etc/hostname');
    results.origin = location.origin;
    return results;
  }

  async function start() {
    if (role === 'first') {
      localStorage.setItem('velnor.shared', 'written by first');
      await report('probe', await probe());
    } else {
      await report('storage', localStorage.getItem('velnor.shared'));
    }
    await report('ready', role);
  }
  start();
})();

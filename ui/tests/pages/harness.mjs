// Shared pieces of the page tests: a loopback server for the built pages, Debian's
// Chromium driven by Playwright, and a scripted native side behind window.__VELNOR__.
import { createServer } from 'node:http';
import { mkdir, readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(process.env.VELNOR_UI_DIST ?? join(here, '../../dist'));
export const SHOTS = resolve(process.env.VELNOR_UI_SHOTS ?? join(here, '../../screenshots'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(DIST, path));
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// The native side's answers for a first start: the onboarding from its welcome step.
export const ONBOARDING_REPLIES = {
  'plugin:app|version': { ok: '0.2.16' },
  mic_status: { ok: 'undetermined' },
  check_accessibility: { ok: false },
  check_screen_recording: { ok: false },
  request_accessibility: { ok: false },
  get_settings: { ok: { dictationHotkey: '', assistantEnabled: false } },
  model_status: { ok: 'downloading' },
  get_clips: { ok: [] },
};

export const USER_AGENTS = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
};

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Playwright gives every launch a fresh, temporary user-data-dir of its own.
export async function startBrowser() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  return { browser, close: () => browser.close() };
}

// The scripted native side, installed before any page script runs. `replies` maps a
// command name to {ok: value} or {err: text} (answered `after` ms later, default 0), or to
// a list of those used one after the other (the last one repeats). Unknown commands answer null.
// `held` lists [event, payload] pairs sent while the page was loading: the shell holds them and
// delivers them once the page's scripts have run, as here. `hidden` makes the page one of a hidden
// window, which is given no animation frames.
function installFakeNative({ replies, storage, held, hidden }) {
  if (hidden) {
    window.requestAnimationFrame = () => 0;
    window.cancelAnimationFrame = () => {};
  }
  for (const [k, v] of Object.entries(storage ?? {})) localStorage.setItem(k, v);
  const handlers = new Map();
  const table = new Map(Object.entries(replies ?? {}));
  const calls = [];
  const reply = (command) => {
    let r = table.get(command);
    if (Array.isArray(r)) r = r.length > 1 ? r.shift() : r[0];
    return r ?? { ok: null };
  };
  window.__fake = {
    calls,
    set: (command, r) => table.set(command, r),
    callsOf: (command) => calls.filter((c) => c.command === command),
  };
  window.__VELNOR__ = {
    invoke(command, args) {
      calls.push({ command, args: args ?? null, at: Date.now() });
      const r = reply(command);
      return new Promise((resolve, reject) => {
        setTimeout(() => ('err' in r ? reject(r.err) : resolve(structuredClone(r.ok))), r.after ?? 0);
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    __emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
  };
  document.addEventListener('DOMContentLoaded', () => {
    for (const [event, payload] of held ?? []) window.__VELNOR__.__emit(event, payload);
  });
}

export class PageRig {
  constructor(page, origin) {
    this.page = page;
    this.origin = origin;
  }

  static async open(browser, origin, file, { replies = {}, storage = {}, held = [], hidden = false, ua = 'linux', viewport, locale = 'en-US', clock } = {}) {
    const context = await browser.newContext({
      userAgent: USER_AGENTS[ua],
      viewport: viewport ?? { width: 940, height: 620 },
      locale,
      timezoneId: 'Europe/Berlin',
      reducedMotion: 'reduce',
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    page.on('request', (r) => {
      if (!r.url().startsWith(origin)) errors.push(new Error(`request outside the page server: ${r.url()}`));
    });
    if (clock) await clock(page);
    await page.addInitScript(installFakeNative, { replies, storage, held, hidden });
    await page.goto(`${origin}/${file}`);
    const rig = new PageRig(page, origin);
    rig.context = context;
    rig.errors = errors;
    return rig;
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__VELNOR__.__emit(e, p), [event, payload]);
  }

  reply(command, r) {
    return this.page.evaluate(([c, v]) => window.__fake.set(c, v), [command, r]);
  }

  calls(command) {
    return this.page.evaluate((c) => window.__fake.callsOf(c).map((x) => x.args), command);
  }

  allCalls() {
    return this.page.evaluate(() => window.__fake.calls.map((x) => x.command));
  }

  async waitForCall(command, timeout = 5000) {
    await this.page.waitForFunction((c) => window.__fake.callsOf(c).length > 0, command, { timeout });
    return this.calls(command);
  }

  async shot(name) {
    await mkdir(SHOTS, { recursive: true });
    await this.page.screenshot({ path: join(SHOTS, `${name}.png`) });
  }

  async close() {
    await this.context.close();
    if (this.errors.length) throw this.errors[0];
  }
}

// One page server and one browser per test file; `open` loads a page of the build.
export function pageSuite() {
  const suite = {};
  before(async () => {
    suite.server = await serveDist();
    suite.chromium = await startBrowser();
  });
  after(async () => {
    await suite.chromium?.close();
    await suite.server?.close();
  });
  suite.open = (file, options) => PageRig.open(suite.chromium.browser, suite.server.origin, file, options);
  return suite;
}

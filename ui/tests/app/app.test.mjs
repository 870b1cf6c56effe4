// The built pages in the real program: GTK + WebKitGTK under the test X server, the
// real bridge, dispatcher and settings store. The driver script in each page does
// what a user would and reports what it sees on the page console.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const APP = process.env.VELNOR_UI_APP;
const SHOTS = process.env.VELNOR_UI_SHOTS;

function launch(root) {
  for (const d of ['home', 'config', 'data', 'cache', 'run']) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
  const env = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    VELNOR_PAGE_CONSOLE: '1',
  };
  // A session bus of its own for the status-bar item.
  // Its own process group, so that the bus and the program end together.
  const child = spawn('dbus-run-session', ['--', APP], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const reports = [];
  const waiters = [];
  const lines = [];
  const take = (chunk) => {
    for (const line of chunk.toString().split('\n')) {
      lines.push(line);
      const at = line.indexOf('velnor-page {');
      if (at < 0) continue;
      try {
        reports.push(JSON.parse(line.slice(at + 'velnor-page '.length)));
      } catch {
        continue;
      }
      waiters.forEach((w) => w());
    }
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  const report = (page, what, ms = 90_000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = reports.find((r) => r.page === page && r.what === what);
        const failed = reports.find((r) => r.page === page && r.what === 'failed');
        if (failed) reject(new Error(`${page}: ${failed.value}`));
        else if (found) resolve(found.value);
        else return false;
        clearTimeout(timer);
        return true;
      };
      const timer = setTimeout(() => reject(new Error(`no "${what}" from ${page}; output:\n${lines.slice(-40).join('\n')}`)), ms);
      if (!check()) waiters.push(check);
    });
  return { child, report };
}

test('main view and embedded settings in the program', { skip: !APP || !process.env.DISPLAY }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-app-'));
  const app = launch(root);
  try {
    // Main view: an empty history (this build keeps no clips), then the embedded settings.
    const history = await app.report('index', 'history');
    assert.equal(history.count, '0 flurps');
    assert.equal(history.feed, 'No recordings yet.Hold Right ⌘ anywhere to dictate.');
    assert.equal(await app.report('index', 'start_minimized'), false);
    assert.equal(await app.report('index', 'back_to_history'), 'History');
    await app.report('index', 'done');
    const stored = JSON.parse(readFileSync(join(root, 'config', 'com.velnor.app', 'settings.json'), 'utf8'));
    assert.equal(stored.startMinimized, false, 'the check box went through the real command to the settings file');

    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      spawnSync('import', ['-window', 'root', join(SHOTS, 'app-main-window.png')], { timeout: 20_000 });
    }
  } finally {
    const exited = new Promise((r) => (app.child.exitCode !== null ? r() : app.child.once('exit', r)));
    try {
      process.kill(-app.child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const late = setTimeout(() => {
      try {
        process.kill(-app.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, 5000);
    await exited;
    clearTimeout(late);
    rmSync(root, { recursive: true, force: true });
  }
});

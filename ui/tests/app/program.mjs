// Running the real program for the tests of the pages inside it: its own directories and session
// bus, the pages' reports read from its output, a tone for its microphone.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

// Reports can take long on a loaded machine and in sanitizer builds.
export const LONG = 240_000;

// Starts `program` with every directory under `root`; `more` adds to its environment, `args` are its
// arguments.
export function launch(program, root, more = {}, args = []) {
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
    ...more,
  };
  // A session bus of its own for the status-bar item.
  // Its own process group, so that the bus and the program end together.
  const child = spawn('dbus-run-session', ['--', program, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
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
  let ended = null;
  child.on('exit', (code, signal) => {
    ended = `the program ended (${signal ?? code})`;
    waiters.forEach((w) => w());
  });
  const report = (page, what, ms = 90_000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = reports.find((r) => r.page === page && r.what === what);
        const failed = reports.find((r) => r.page === page && r.what === 'failed');
        if (failed) reject(new Error(`${page}: ${failed.value}`));
        else if (found) resolve(found.value);
        else if (ended) reject(new Error(`no "${what}" from ${page}: ${ended}; output:\n${lines.slice(-40).join('\n')}`));
        else return false;
        clearTimeout(timer);
        return true;
      };
      const timer = setTimeout(() => reject(new Error(`no "${what}" from ${page}; output:\n${lines.slice(-40).join('\n')}`)), ms);
      if (!check()) waiters.push(check);
    });
  // Ends the program with its session bus, at last by force.
  const stop = async () => {
    const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const late = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, 5000);
    await exited;
    clearTimeout(late);
  };
  // Every value the page has reported as `what` so far, in order.
  const reportsOf = (page, what) => reports.filter((r) => r.page === page && r.what === what).map((r) => r.value);
  return { child, report, reportsOf, lines, stop };
}

// Key presses and pointer moves through the XTest extension, as a keyboard and mouse would make them.
export const keys = (...args) =>
  assert.equal(spawnSync('xdotool', args, { timeout: 20_000 }).status, 0, `xdotool ${args.join(' ')}`);

// A steady tone into the test sound server's sink, whose monitor is the default source:
// what the program's microphone hears. A tone has no pauses, so its end is unmistakable.
// `server` names another sound server than the test's.
export function playTone(server = process.env.PULSE_SERVER) {
  const rate = 16_000;
  const tone = Buffer.alloc(rate * 4);
  for (let i = 0; i < rate; i += 1) tone.writeFloatLE(0.5 * Math.sin((2 * Math.PI * 440 * i) / rate), i * 4);
  const player = spawn('pacat', ['--playback', '--format=float32le', '--rate=16000', '--channels=1'], {
    stdio: ['pipe', 'ignore', 'inherit'],
    env: { ...process.env, PULSE_SERVER: server },
  });
  player.stdin.on('error', () => {}); // the player ends first when it is stopped
  const feed = () => {
    while (player.stdin.writable && player.stdin.write(tone));
  };
  player.stdin.on('drain', feed);
  feed();
  return {
    stop: () =>
      new Promise((resolve) => {
        if (player.exitCode !== null || player.signalCode !== null) return resolve();
        player.once('exit', resolve);
        player.kill('SIGTERM');
      }),
  };
}

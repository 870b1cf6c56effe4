// The dictation hotkey from a fresh start in the real program (GTK + WebKitGTK under the test X
// server, the real global shortcuts and keyboard): every page shows the trigger that is registered,
// and a combination picked in the onboarding, held on the keyboard, dictates into another X client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LONG, keys, launch, playTone } from './program.mjs';

const APP = process.env.VELNOR_UI_APP;
const TARGET = process.env.VELNOR_TYPING_TARGET;
const services = APP && TARGET && process.env.VELNOR_MODEL_DIR && process.env.DISPLAY && process.env.PULSE_SERVER;

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

// A GTK entry in a program of its own that takes the input focus and prints its text in hexadecimal.
function typingTarget() {
  const child = spawn(TARGET, [], {
    env: { ...process.env, GTK_IM_MODULE: 'gtk-im-context-simple', NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11', ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  let waiters = [];
  let rest = '';
  child.stdout.on('data', (chunk) => {
    const parts = (rest + chunk.toString()).split('\n');
    rest = parts.pop();
    lines.push(...parts);
    const pending = waiters;
    waiters = [];
    pending.forEach((w) => w());
  });
  const line = (wanted, what, ms = LONG) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the entry never printed ${what}; it printed: ${lines.join(' | ')}`)), ms);
      const check = () => {
        if (!lines.includes(wanted)) return waiters.push(check);
        clearTimeout(timer);
        return resolve();
      };
      check();
    });
  return { line, stop: () => child.kill('SIGTERM') };
}
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

test('the registered hotkey on every page, and a picked one held to dictate', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-hotkey-'));
  const settingsFile = join(root, 'config', 'com.velnor.app', 'settings.json');
  const app = launch(APP, root);
  let entry = null;
  let tone = null;
  try {
    // A fresh start registers the right Super key alone; the onboarding offers and shows it.
    const presets = ['Right Super', 'Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'];
    const fresh = { caps: ['Right Super'], active: ['Right Super'], presets };
    assert.deepEqual(await app.report('index', 'first', LONG), fresh);
    assert.equal(await app.report('index', 'first_try', LONG), 'Right Super');
    assert.deepEqual(await app.report('index', 'first_main', LONG), ['Right Super']);

    // Onboarding again: "Ctrl Alt Space" picked is registered and stored.
    assert.deepEqual(await app.report('index', 'second', LONG), fresh);
    assert.deepEqual(await app.report('index', 'picked', LONG), { caps: ['Ctrl', 'Alt', 'Space'], active: ['Ctrl Alt Space'], presets });
    assert.equal(readJson(settingsFile).dictationHotkey, 'Ctrl Alt Space');
    assert.equal(await app.report('index', 'hold', LONG), 'Ctrl Alt Space');

    // Another program's entry takes the focus; the microphone hears a tone; the combination is held.
    entry = typingTarget();
    await entry.line('ready', 'that it has the focus');
    tone = playTone();
    keys('keydown', 'ctrl+alt+space');
    assert.deepEqual(await app.report('hud', 'recording', LONG), { label: 'Stop', caps: ['Ctrl', 'Alt', 'Space'] });
    await app.report('hud', 'heard', LONG);
    await new Promise((r) => setTimeout(r, 1000));
    keys('keyup', 'ctrl+alt+space');
    // Letting go ends the dictation: the generated model's transcript lands in the entry.
    await app.report('hud', 'transcribing', LONG);
    await entry.line(`text ${hex('the answer is 42')}`, 'the transcript');
    assert.deepEqual(await app.report('index', 'tried', LONG), { heading: "You're all set.", text: 'the answer is 42' });
    const clips = readJson(join(root, 'data', 'com.velnor.app', 'clips.json'));
    assert.deepEqual(clips.map((c) => [c.text, c.app]), [['the answer is 42', 'Typing_target']]);

    assert.deepEqual(await app.report('index', 'after', LONG), {
      dictate: ['Ctrl', 'Alt', 'Space'],
      settings: { caps: ['Ctrl', 'Alt', 'Space'], active: ['Ctrl Alt Space'] },
    });
  } catch (e) {
    console.log(`the program's output:\n${app.lines.slice(-80).join('\n')}`);
    throw e;
  } finally {
    spawnSync('xdotool', ['keyup', 'ctrl+alt+space'], { timeout: 20_000 }); // never left held for later tests
    entry?.stop();
    await tone?.stop();
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

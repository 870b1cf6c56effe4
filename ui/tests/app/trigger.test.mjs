// A stored dictation hotkey that does not parse, in the real program from a fresh start: the start-up
// registers Alt + Space in its place, and every page (onboarding, main view, settings, HUD) shows that
// combination, the one that works, while the file keeps what the user stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LONG, launch } from './program.mjs';

const APP = process.env.VELNOR_UI_APP;
const services = APP && process.env.VELNOR_MODEL_DIR && process.env.DISPLAY && process.env.PULSE_SERVER;
const keys = (...args) => assert.equal(spawnSync('xdotool', args, { timeout: 20_000 }).status, 0, `xdotool ${args.join(' ')}`);

test('every page shows the trigger that is registered, not the unparsable one stored', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-trigger-'));
  const settingsFile = join(root, 'config', 'com.velnor.app', 'settings.json');
  mkdirSync(join(root, 'config', 'com.velnor.app'), { recursive: true });
  writeFileSync(settingsFile, '{"dictationHotkey": "Hyper Meta Q"}');
  const app = launch(APP, root);
  try {
    const alt = ['Alt', 'Space'];
    assert.deepEqual(await app.report('index', 'onboarding', LONG), { caps: alt, active: [] });
    assert.equal(await app.report('index', 'try_it', LONG), 'Alt Space');
    assert.deepEqual(await app.report('index', 'main', LONG), { dictate: alt, empty: alt });
    assert.deepEqual(await app.report('index', 'settings', LONG), { caps: alt, active: [] });

    // Held on the keyboard, the shown combination dictates, and the HUD names it.
    keys('keydown', 'alt+space');
    assert.deepEqual(await app.report('hud', 'recording', LONG), alt);
    keys('keyup', 'alt+space');

    // A hotkey text of a megabyte is refused with a clear error; nothing changes.
    assert.deepEqual(await app.report('index', 'megabyte', LONG), {
      refused: { err: 'unsupported hotkey: 1000005 bytes of text, longer than any key combination' },
      after: '⌥ Space',
    });
    // The onboarding's own choices rewrote the file; the stored text is not replaced by the fallback.
    assert.equal(JSON.parse(readFileSync(settingsFile, 'utf8')).dictationHotkey, 'Hyper Meta Q');
  } catch (e) {
    console.log(`the program's output:\n${app.lines.slice(-80).join('\n')}`);
    throw e;
  } finally {
    spawnSync('xdotool', ['keyup', 'alt+space'], { timeout: 20_000 });
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

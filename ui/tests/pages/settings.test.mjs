import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

const suite = pageSuite();

const VIEW = {
  telemetryEnabled: false,
  cleanupEnabled: true,
  dictationHotkey: 'Ctrl Alt Space',
  toggleMode: false,
  runOnStartup: true,
  startMinimized: false,
  dev: false,
  assistantEnabled: false,
};

const open = (view, opts = {}) =>
  suite.open('settings.html', {
    viewport: { width: 480, height: 420 },
    ...opts,
    replies: { get_settings: { ok: { ...VIEW, ...view } }, ...(opts.replies ?? {}) },
  });

const section = (rig, name) => rig.page.locator(`[data-section="${name}"]`);
const active = (rig, name) => section(rig, name).locator('.active').allInnerTexts();

test('stand-alone: close button and Escape invoke close_settings', async () => {
  const rig = await open({});
  const { page } = rig;
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  assert.equal(await page.title(), 'velnor — Settings');
  assert.ok(await page.evaluate(() => document.body.classList.contains('settings-body')));
  await page.getByRole('button', { name: 'Close' }).click();
  await rig.waitForCall('close_settings');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__fake.callsOf('close_settings').length === 2);
  await rig.shot('settings-standalone');
  await rig.close();
});

test('loaded values, presets, mode and check boxes send their commands', async () => {
  const rig = await open({});
  const { page } = rig;
  await page.locator('[data-section="dictation"] .cap').first().waitFor();
  assert.deepEqual(await section(rig, 'dictation').locator('.cap').allInnerTexts(), ['Ctrl', 'Alt', 'Space']);
  assert.deepEqual(await active(rig, 'dictation'), ['Ctrl Alt Space']);
  assert.equal(await section(rig, 'assistant').count(), 0);
  assert.equal(await section(rig, 'dev').count(), 0);
  const box = (label) => page.getByLabel(label);
  assert.ok(await box('Launch velnor at login').isChecked());
  assert.ok(!(await box('Start in the background (minimized)').isChecked()));
  assert.ok(!(await box('Share anonymous usage data').isChecked()));
  assert.ok(await box('Clean up my dictation').isChecked());

  // Refused by the core: the dictation preset still shows the user's choice.
  await rig.reply('set_hotkey', { err: 'cannot register' });
  await section(rig, 'dictation').getByRole('button', { name: 'Ctrl Alt D' }).click();
  assert.deepEqual(await rig.waitForCall('set_hotkey'), [{ combo: 'Ctrl Alt D' }]);
  assert.deepEqual(await active(rig, 'dictation'), ['Ctrl Alt D']);
  assert.deepEqual(await section(rig, 'dictation').locator('.cap').allInnerTexts(), ['Ctrl', 'Alt', 'D']);

  const hint = section(rig, 'dictation').locator('.set-hint');
  assert.equal(await hint.innerText(), 'Hold to talk; release to drop the text at your cursor.');
  await page.getByRole('button', { name: 'Tap to start & stop' }).click();
  assert.equal(await hint.innerText(), 'Tap to start, tap again to stop — the text drops at your cursor.');
  assert.deepEqual(await rig.waitForCall('set_recording_mode'), [{ toggle: true }]);
  assert.deepEqual(await active(rig, 'mode'), ['Tap to start & stop']);

  const toggles = [
    ['Launch velnor at login', 'set_run_on_startup', false],
    ['Start in the background (minimized)', 'set_start_minimized', true],
    ['Share anonymous usage data', 'set_telemetry', true],
    ['Clean up my dictation', 'set_cleanup', false],
  ];
  for (const [label, command, enabled] of toggles) {
    await box(label).click();
    assert.deepEqual(await rig.waitForCall(command), [{ enabled }], command);
  }
  await page.getByText('Send feedback').click();
  await rig.waitForCall('open_feedback');
  await rig.close();
});

test('absent start-up options count as on; a failed load keeps the defaults', async () => {
  const rig = await open({ runOnStartup: null, startMinimized: undefined, dictationHotkey: undefined });
  const { page } = rig;
  await rig.waitForCall('get_settings');
  await page.waitForTimeout(100);
  assert.ok(await page.getByLabel('Launch velnor at login').isChecked());
  assert.ok(await page.getByLabel('Start in the background (minimized)').isChecked());
  assert.equal(await section(rig, 'dictation').locator('.cap').count(), 0);
  assert.deepEqual(await active(rig, 'dictation'), []);
  await rig.close();

  const failed = await open({}, { replies: { get_settings: { err: 'unreadable' } } });
  await failed.waitForCall('get_settings');
  assert.ok(await failed.page.getByLabel('Launch velnor at login').isChecked());
  assert.ok(!(await failed.page.getByLabel('Clean up my dictation').isChecked()));
  await failed.close();
});

test('Linux presets: the right Super key alone among them, sent as its stored text', async () => {
  const cases = [
    // stored, caps, active preset label
    ['Right ⌘', ['Right Super'], 'Right Super'],
    ['Ctrl Shift Space', ['Ctrl', 'Shift', 'Space'], 'Ctrl Shift Space'],
  ];
  for (const [stored, caps, label] of cases) {
    const rig = await open({ dictationHotkey: stored });
    await rig.page.locator('[data-section="dictation"] .cap').first().waitFor();
    assert.deepEqual(await section(rig, 'dictation').locator('.cap').allInnerTexts(), caps, stored);
    assert.deepEqual(await active(rig, 'dictation'), [label], stored);
    assert.deepEqual(await section(rig, 'dictation').locator('.preset').allInnerTexts(), ['Right Super', 'Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D']);
    await rig.close();
  }
  const rig = await open({ dictationHotkey: 'Ctrl Alt Space' });
  await rig.page.locator('[data-section="dictation"] .cap').first().waitFor();
  await section(rig, 'dictation').getByRole('button', { name: 'Right Super' }).click();
  assert.deepEqual(await rig.waitForCall('set_hotkey'), [{ combo: 'Right ⌘' }]);
  assert.deepEqual(await section(rig, 'dictation').locator('.cap').allInnerTexts(), ['Right Super']);
  await rig.close();
});

test('Mac presets and key caps', async () => {
  const cases = [
    ['⌥ Space', 2],
    ['Right ⌘', 1],
  ];
  for (const [combo, caps] of cases) {
    const rig = await open({ dictationHotkey: combo }, { ua: 'mac' });
    await rig.page.locator('[data-section="dictation"] .cap').first().waitFor();
    assert.equal(await section(rig, 'dictation').locator('.cap').count(), caps, combo);
    assert.deepEqual(await active(rig, 'dictation'), [combo]);
    assert.deepEqual(await section(rig, 'dictation').locator('.preset').allInnerTexts(), ['Right ⌘', '⌥ Space', '⌃ Space', '⌘ ⇧ D']);
    await rig.close();
  }
});

test('developer section without the assistant loads no proxy URL', async () => {
  const rig = await open({ dev: true, assistantEnabled: false, proxyUrl: 'wss://hidden.invalid', assistantHotkey: '⌥ ⇧ Space' });
  const { page } = rig;
  await section(rig, 'dev').waitFor();
  assert.equal(await section(rig, 'assistant').count(), 0);
  const field = page.getByPlaceholder('wss://…');
  assert.equal(await field.inputValue(), '');
  assert.equal(
    await section(rig, 'dev').locator('.set-hint').innerText(),
    'Dev builds only — hidden in release. Proxy server: point it at a local server (e.g. ws://localhost:8787).',
  );
  await rig.close();
});

test('assistant hotkey: a refusal restores the previous preset; proxy save', async () => {
  const rig = await open(
    { dev: true, assistantEnabled: true, proxyUrl: 'ws://127.0.0.1:8787', assistantHotkey: 'Ctrl Shift A' },
    { replies: { set_assistant_hotkey: { err: 'same as the dictation hotkey' } } },
  );
  const { page } = rig;
  await section(rig, 'assistant').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-section="assistant"] .preset.active'));
  assert.deepEqual(await active(rig, 'assistant'), ['Ctrl Shift A']);
  await section(rig, 'assistant').getByRole('button', { name: 'Ctrl Alt A' }).click();
  assert.deepEqual(await rig.waitForCall('set_assistant_hotkey'), [{ combo: 'Ctrl Alt A' }]);
  const status = section(rig, 'assistant').locator('.status.warn');
  await status.waitFor();
  assert.equal(await status.innerText(), "Couldn't set assistant hotkey: same as the dictation hotkey");
  assert.deepEqual(await active(rig, 'assistant'), ['Ctrl Shift A']);

  const field = page.getByPlaceholder('wss://…');
  assert.equal(await field.inputValue(), 'ws://127.0.0.1:8787');
  await rig.reply('set_proxy_url', { err: 'not a ws:// or wss:// address' });
  await field.fill('  http://x  ');
  await section(rig, 'dev').getByRole('button', { name: 'Save' }).click();
  assert.deepEqual(await rig.waitForCall('set_proxy_url'), [{ url: 'http://x' }]);
  await section(rig, 'dev').getByText("Couldn't save proxy: not a ws:// or wss:// address").waitFor();
  const loads = (await rig.calls('get_settings')).length;
  await rig.reply('set_proxy_url', { ok: null });
  await field.fill(' ws://127.0.0.1:9000 ');
  await section(rig, 'dev').getByRole('button', { name: 'Save' }).click();
  await section(rig, 'dev').locator('.status.ok').getByText('Proxy server updated.').waitFor();
  await page.waitForFunction((n) => window.__fake.callsOf('get_settings').length === n + 1, loads);
  await rig.shot('settings-assistant-dev');
  await rig.close();
});

test('language switch re-renders the page at once and is remembered', async () => {
  const rig = await open({});
  const { page } = rig;
  await page.getByRole('button', { name: 'Deutsch' }).click();
  await page.getByRole('heading', { name: 'Einstellungen' }).waitFor();
  assert.equal(await section(rig, 'dictation').locator('.set-label').innerText(), 'Diktat-Tastenkürzel');
  assert.deepEqual(await active(rig, 'language'), ['Deutsch']);
  assert.equal(await page.evaluate(() => localStorage.getItem('vn_lang')), 'de');
  await page.getByRole('button', { name: 'Русский' }).click();
  await page.getByRole('heading', { name: 'Настройки' }).waitFor();
  await rig.shot('settings-russian');
  await page.reload();
  await page.getByRole('heading', { name: 'Настройки' }).waitFor();
  assert.equal((await rig.calls('set_language')).length, 0, 'the language never reaches the native side');
  await rig.close();
});

// Every button of every page readable in every state: its text and icons against what they are
// drawn on, at rest, hovered, focused, pressed and disabled (contrast.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ONBOARDING_REPLIES, pageSuite } from './harness.mjs';
import { unreadableButtons } from './contrast.mjs';

const suite = pageSuite();

const CLIPS = [
  { id: 'r2', text: 'Hello world', raw: 'uh hello world', empty: false, app: 'Slack', hasAudio: true, dur: '0:04', createdAt: Date.now() },
  { id: 'r1', text: 'No voice found in recording', empty: true, app: null, hasAudio: false, dur: '0:01', createdAt: Date.now() },
];

// Checks the page as it is now; the labels measured go to `seen`.
async function check(rig, scene, problems, seen) {
  problems.push(...(await unreadableButtons(rig, scene, seen)));
}

// Every button named was measured, and none fell short.
function assertReadable(problems, seen, labels) {
  for (const label of labels) {
    assert.ok(seen.includes(label), `"${label}" measured (measured: ${[...new Set(seen)].join(', ')})`);
  }
  assert.deepEqual(problems, []);
}

test('onboarding: every step, the primary buttons included, readable in every state', async () => {
  const rig = await suite.open('index.html', { viewport: { width: 600, height: 560 }, replies: ONBOARDING_REPLIES });
  const { page } = rig;
  const problems = [];
  const seen = [];
  const press = (name) => page.getByRole('button', { name, exact: true }).click();
  const card = (id) => page.locator(`[data-perm="${id}"]`);

  await page.getByRole('button', { name: 'Get started' }).waitFor();
  await check(rig, 'welcome', problems, seen);
  await press('Get started');

  await card('mic').getByRole('button', { name: 'Allow' }).waitFor();
  await check(rig, 'permissions', problems, seen);
  // A refused microphone and an accessibility request: the warning and the plain Open Settings.
  await card('mic').getByRole('button', { name: 'Allow' }).click();
  await rig.waitForCall('request_microphone');
  await rig.reply('mic_status', { ok: 'denied' });
  await card('accessibility').getByRole('button', { name: 'Allow' }).click();
  await card('mic').getByRole('button', { name: 'Open Settings' }).waitFor({ timeout: 3000 });
  await card('accessibility').getByRole('button', { name: 'Open Settings' }).waitFor();
  await check(rig, 'permissions asked', problems, seen);
  await rig.reply('mic_status', { ok: 'authorized' });
  await rig.reply('check_accessibility', { ok: true });
  await page.waitForFunction(() => !document.querySelector('.onb-footer .btn.primary').disabled, null, { timeout: 5000 });
  await check(rig, 'permissions granted', problems, seen);
  await press('Continue');

  await page.getByRole('button', { name: 'Looks good' }).waitFor();
  await check(rig, 'hotkey', problems, seen);
  await press('Looks good');
  await check(rig, 'usage data', problems, seen);
  await press('No thanks');
  await check(rig, 'cleanup', problems, seen);
  await press('Not now');

  await page.getByRole('button', { name: 'Downloading… 0%' }).waitFor();
  await check(rig, 'downloading', problems, seen);
  await rig.emit('model-status', { state: 'failed', pct: 0 });
  await page.getByRole('button', { name: 'Retry' }).waitFor();
  await check(rig, 'download failed', problems, seen);
  await rig.emit('model-status', { state: 'ready', pct: 1 });
  await page.getByRole('button', { name: 'Open velnor' }).waitFor();
  await check(rig, 'try it', problems, seen);
  await rig.emit('clip', { id: 'r1', text: 'hello from the test', empty: false });
  await page.getByText("Nice — that's all there is to it.").waitFor();
  await check(rig, 'tried', problems, seen);

  assertReadable(problems, seen, [
    'Get started',
    'Allow',
    '← Back',
    'Continue (disabled)',
    'Continue',
    'Open Settings',
    'Right Super',
    'Looks good',
    'No thanks',
    'Share anonymous data',
    'Not now',
    'Enable cleanup',
    'Downloading… 0% (disabled)',
    'Retry',
    'Skip',
    'Open velnor (disabled)',
    'Open velnor',
  ]);
  await rig.close();
});

test('main view and embedded settings: every button readable in every state', async () => {
  const rig = await suite.open('index.html', {
    storage: { 'velnor.onboarded': '1' },
    replies: {
      get_clips: { ok: CLIPS },
      get_settings: { ok: { dictationHotkey: 'Ctrl Alt Space', toggleMode: false } },
      install_update: { ok: null, after: 60_000 },
    },
  });
  const { page } = rig;
  const problems = [];
  const seen = [];
  await page.locator('article.clip[data-id="r2"]').waitFor();
  await rig.emit('update-available', '0.3.0');
  await page.getByRole('button', { name: 'Install & restart' }).waitFor();
  await check(rig, 'history', problems, seen);
  await page.getByRole('button', { name: 'Install & restart' }).click();
  await page.getByText('Updating… the app will restart.').waitFor();
  await check(rig, 'updating', problems, seen);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.settings.embedded [data-section="dictation"] .cap').first().waitFor();
  await check(rig, 'settings', problems, seen);

  assertReadable(problems, seen, [
    'History',
    'Settings',
    'Dictate Ctrl Alt Space',
    'Install & restart',
    'Install & restart (disabled)',
    'Play',
    'Copy',
    'Delete',
    'Ctrl Alt Space',
    'Hold to talk',
    'Tap to start & stop',
    'English',
  ]);
  await rig.close();
});

test('stand-alone settings, HUD and answer panel: every button readable in every state', async () => {
  const problems = [];
  const seen = [];

  const settings = await suite.open('settings.html', {
    viewport: { width: 480, height: 420 },
    replies: {
      get_settings: {
        ok: { dictationHotkey: 'Ctrl Alt Space', dev: true, assistantEnabled: true, assistantHotkey: 'Ctrl Shift A', proxyUrl: '' },
      },
    },
  });
  await settings.page.locator('[data-section="assistant"] .preset.active').waitFor();
  await check(settings, 'settings window', problems, seen);
  await settings.close();

  const hud = await suite.open('hud.html', { viewport: { width: 660, height: 220 } });
  await hud.emit('phase', 'recording');
  await hud.page.locator('.hud-btn.primary').waitFor();
  await check(hud, 'HUD dictation', problems, seen);
  await hud.emit('mode', 'assistant');
  await hud.emit('phase', 'recording');
  await hud.page.getByRole('button', { name: /^Ask/ }).waitFor();
  await check(hud, 'HUD assistant', problems, seen);
  await hud.close();

  const panel = await suite.open('panel.html', { viewport: { width: 480, height: 580 } });
  await panel.emit('assistant-answer', { prompt: 'What time is it?', answer: 'It is **noon**.', error: false });
  await panel.page.getByRole('button', { name: 'Copy answer' }).waitFor();
  await check(panel, 'panel', problems, seen);
  await panel.close();

  assertReadable(problems, seen, ['Close', 'Save', 'Ctrl Shift A', 'Stop Right Super', 'Cancel esc', 'Ask Alt Shift Space', 'Copy answer']);
});

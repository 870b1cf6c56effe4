import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ONBOARDING_REPLIES as REPLIES, pageSuite } from './harness.mjs';

const suite = pageSuite();

const open = (opts = {}) =>
  suite.open('index.html', {
    viewport: { width: 600, height: 560 },
    ...opts,
    replies: { ...REPLIES, ...(opts.replies ?? {}) },
  });

const heading = (rig) => rig.page.locator('h1').innerText();
const card = (rig, id) => rig.page.locator(`[data-perm="${id}"]`);

test('onboarding from the welcome step to the main view', async () => {
  const rig = await open();
  const { page } = rig;

  // Step 0: shrunk and centred window, version in the footer.
  await page.getByText('v0.2.16 · private · on-device').waitFor();
  assert.equal(await heading(rig), 'Flurp it before you forget.');
  assert.equal(await page.locator('h1 .it').innerText(), 'forget');
  assert.deepEqual(await rig.calls('plugin:window|set_size'), [{ width: 600, height: 560 }]);
  assert.equal((await rig.calls('plugin:window|center')).length, 1);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.os), 'win');
  await rig.shot('onboarding-0-welcome');
  // A newer release announced while the onboarding shows waits for the main view.
  await rig.emit('update-available', '0.3.0');
  await page.getByRole('button', { name: 'Get started' }).click();

  // Step 1: microphone undetermined, Allow, the system prompt refused, then granted.
  const cont = page.getByRole('button', { name: 'Continue' });
  assert.ok(await cont.isDisabled());
  assert.equal(await card(rig, 'screen').count(), 0, 'no screen card without the assistant');
  await card(rig, 'mic').getByRole('button', { name: 'Allow' }).click();
  await rig.waitForCall('request_microphone');
  await rig.reply('mic_status', { ok: 'denied' });
  await card(rig, 'mic').getByText('Off — allow it in System Settings').waitFor({ timeout: 3000 });
  await card(rig, 'mic').getByRole('button', { name: 'Open Settings' }).click();
  assert.deepEqual(await rig.waitForCall('open_privacy_settings'), [{ pane: 'Privacy_Microphone' }]);
  await rig.shot('onboarding-1-mic-denied');
  await rig.reply('mic_status', { ok: 'authorized' });
  await card(rig, 'mic').getByText('Allowed').waitFor({ timeout: 3000 });
  assert.ok(await cont.isDisabled(), 'Continue waits for accessibility');

  // Accessibility: Allow marks it asked; granted later in the system settings.
  await card(rig, 'accessibility').getByRole('button', { name: 'Allow' }).click();
  await card(rig, 'accessibility').getByRole('button', { name: 'Open Settings' }).waitFor();
  assert.equal((await rig.calls('start_modkey_listener')).length, 0);
  await rig.reply('check_accessibility', { ok: true });
  // The check runs every 1.2 s (and the step's own refresh every 1.5 s); allow for a loaded machine.
  await card(rig, 'accessibility').getByText('Allowed').waitFor({ timeout: 2500 });
  await rig.waitForCall('start_modkey_listener', 2500);
  assert.ok(await cont.isEnabled());
  await rig.shot('onboarding-1-permissions-allowed');
  await cont.click();

  // Step 2: the core's default trigger first, labelled for Linux; then pick a preset.
  assert.equal(await heading(rig), 'Pick your trigger.');
  assert.deepEqual(await page.locator('.hotkey-box .cap').allInnerTexts(), ['Right Super']);
  assert.deepEqual(await page.locator('.preset').allInnerTexts(), ['Right Super', 'Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D']);
  assert.equal(await page.locator('.preset.active').innerText(), 'Right Super');
  await page.getByRole('button', { name: 'Ctrl Shift Space' }).click();
  assert.deepEqual(await rig.waitForCall('set_hotkey'), [{ combo: 'Ctrl Shift Space' }]);
  assert.deepEqual(await page.locator('.hotkey-box .cap').allInnerTexts(), ['Ctrl', 'Shift', 'Space']);
  assert.equal(await page.locator('.preset.active').innerText(), 'Ctrl Shift Space');
  await rig.shot('onboarding-2-hotkey');
  await page.getByRole('button', { name: 'Looks good' }).click();

  // Step 3: Back goes to step 2 and forward again keeps the choice.
  assert.equal(await heading(rig), 'Help make velnor better?');
  assert.equal(await page.locator('.onb-lead b').count(), 2);
  await page.getByRole('button', { name: '← Back' }).click();
  assert.equal(await page.locator('.preset.active').innerText(), 'Ctrl Shift Space');
  await page.getByRole('button', { name: 'Looks good' }).click();
  await rig.shot('onboarding-3-usage-data');
  await page.getByRole('button', { name: 'Share anonymous data' }).click();
  assert.deepEqual(await rig.waitForCall('set_telemetry'), [{ enabled: true }]);

  // Step 4: cleanup.
  assert.equal(await heading(rig), 'Polish your dictation?');
  await rig.shot('onboarding-4-cleanup');
  await page.getByRole('button', { name: 'Enable cleanup' }).click();
  assert.deepEqual(await rig.waitForCall('set_cleanup'), [{ enabled: true }]);

  // Step 5: the download, a failure and a retry.
  assert.equal(await heading(rig), 'Getting ready.');
  assert.equal(await page.locator('.onb-step').getAttribute('data-step'), '5');
  await rig.emit('model-status', { state: 'downloading', pct: 0.237 });
  await page.getByRole('button', { name: 'Downloading… 24%' }).waitFor();
  assert.equal(await page.locator('.ring-label').innerText(), '24\n%');
  const offset = Number(await page.locator('.ring-arc').getAttribute('stroke-dashoffset'));
  assert.ok(Math.abs(offset - 2 * Math.PI * 56 * (1 - 0.237)) < 0.01);
  await rig.shot('onboarding-5-downloading');
  await rig.emit('model-status', { state: 'failed', pct: 0.3 });
  await page.getByText("Couldn't download the speech model.", { exact: false }).waitFor();
  assert.equal(await page.locator('.ring-label').innerText(), '!');
  await rig.shot('onboarding-5-failed');
  await page.getByRole('button', { name: 'Retry' }).click();
  await rig.waitForCall('retry_model');
  await page.getByRole('button', { name: 'Downloading… 0%' }).waitFor();

  // Ready: the try-it page; an empty clip does not count as a try.
  await rig.emit('model-status', { state: 'ready', pct: 1 });
  assert.equal(await heading(rig), 'Give it a try.');
  const lead = await page.locator('.onb-lead').innerText();
  assert.equal(lead, 'Hold Ctrl Shift Space and say a few words — your dictation lands wherever the cursor is. Try it in the box below.');
  const openButton = page.getByRole('button', { name: 'Open velnor' });
  assert.ok(await openButton.isDisabled());
  await rig.emit('clip', { id: 'r1', text: 'Nothing heard', empty: true });
  await page.waitForTimeout(100);
  assert.ok(await openButton.isDisabled());
  await rig.emit('clip', { id: 'r2', text: 'hello from the test', empty: false });
  await page.getByText("Nice — that's all there is to it.").waitFor();
  assert.equal(await heading(rig), "You're all set.");
  assert.equal(await page.locator('.try-box').inputValue(), 'hello from the test');
  await rig.shot('onboarding-5-tried');
  await openButton.click();

  // The main view, with the chosen hotkey and the normal window size, and the update announced before.
  await page.locator('.dictate').waitFor();
  assert.equal(await page.locator('.banner-update .banner-text').innerText(), 'velnor 0.3.0 is available.');
  assert.deepEqual(await page.locator('.dictate .cap').allInnerTexts(), ['Ctrl', 'Shift', 'Space']);
  assert.equal(await page.evaluate(() => localStorage.getItem('velnor.onboarded')), '1');
  assert.deepEqual((await rig.calls('plugin:window|set_size')).at(-1), { width: 940, height: 620 });
  // Leaving the onboarding stops its polls.
  const before = (await rig.calls('mic_status')).length;
  await page.waitForTimeout(1700);
  assert.equal((await rig.calls('mic_status')).length, before);
  await rig.close();
});

test('a model already ready makes step 5 the try-it page; Skip finishes at once', async () => {
  // On Linux the chosen hotkey starts as the stored trigger; elsewhere as the platform's first preset.
  const cases = [
    { ua: 'linux', stored: 'Right ⌘', shown: 'Right Super', caps: ['Right Super'] },
    { ua: 'linux', stored: 'Ctrl Alt D', shown: 'Ctrl Alt D', caps: ['Ctrl', 'Alt', 'D'] },
    { ua: 'linux', stored: '', shown: 'Right Super', caps: ['Right Super'] },
    { ua: 'windows', stored: 'Ctrl Alt D', shown: 'Ctrl Alt Space', caps: ['Ctrl', 'Alt', 'Space'] },
  ];
  for (const { ua, stored, shown, caps } of cases) {
    const what = `${ua} with "${stored}" stored`;
    const rig = await open({ ua, replies: { model_status: { ok: 'ready' }, get_settings: { ok: { dictationHotkey: stored } } } });
    const { page } = rig;
    await page.getByRole('button', { name: 'Get started' }).click();
    const step = (n) => page.evaluate((s) => document.querySelector('.onb-step').dataset.step === s, String(n));
    // Step 1 with nothing granted: Continue stays off; walk on by granting both.
    await rig.reply('mic_status', { ok: 'authorized' });
    await rig.reply('check_accessibility', { ok: true });
    await page.getByRole('button', { name: 'Continue' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('.onb-footer .btn.primary').disabled, null, { timeout: 2000 });
    await page.getByRole('button', { name: 'Continue' }).click();
    assert.deepEqual(await page.locator('.hotkey-box .cap').allInnerTexts(), caps, what);
    assert.equal(await page.locator('.preset.active').innerText(), shown, what);
    await page.getByRole('button', { name: 'Looks good' }).click();
    await page.getByRole('button', { name: 'No thanks' }).click();
    assert.deepEqual(await rig.calls('set_telemetry'), [{ enabled: false }]);
    await page.getByRole('button', { name: 'Not now' }).click();
    assert.equal((await rig.calls('set_cleanup')).length, 0);
    assert.ok(await step(5));
    assert.equal(await heading(rig), 'Give it a try.');
    assert.equal(await page.locator('.onb-lead b').innerText(), shown, what);
    assert.equal((await rig.calls('set_hotkey')).length, 0, 'nothing picked, nothing set');
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.locator('.dictate').waitFor();
    assert.deepEqual(await page.locator('.dictate .cap').allInnerTexts(), caps, what);
    await rig.close();
  }
});

test('a failing first model_status shows the failed setup page', async () => {
  const rig = await open({ replies: { model_status: { err: 'engine gone' } } });
  const { page } = rig;
  await page.getByRole('button', { name: 'Get started' }).click();
  await rig.reply('mic_status', { ok: 'authorized' });
  await rig.reply('check_accessibility', { ok: true });
  await page.waitForFunction(() => !document.querySelector('.onb-footer .btn.primary').disabled, null, { timeout: 2000 });
  for (const name of ['Continue', 'Looks good', 'No thanks', 'Not now']) await page.getByRole('button', { name }).click();
  await page.getByRole('button', { name: 'Retry' }).waitFor();
  assert.equal(await page.locator('.ring-label').innerText(), '!');
  await rig.close();
});

test('with the assistant offered on a Mac: taller window, third card, Mac presets', async () => {
  const rig = await open({
    ua: 'mac',
    replies: { get_settings: { ok: { dictationHotkey: 'Right ⌘', assistantEnabled: true } }, request_screen_recording: { ok: false } },
  });
  const { page } = rig;
  await page.getByRole('button', { name: 'Get started' }).click();
  await card(rig, 'screen').waitFor();
  assert.deepEqual(await rig.calls('plugin:window|set_size'), [
    { width: 600, height: 560 },
    { width: 600, height: 640 },
  ]);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.os), 'mac');
  assert.match(await page.locator('.onb-lead').innerText(), /Screen Recording is optional/);
  assert.equal(await card(rig, 'screen').locator('.tag').textContent(), 'optional');
  await card(rig, 'screen').getByRole('button', { name: 'Allow' }).click();
  await rig.waitForCall('request_screen_recording');
  await card(rig, 'screen').getByRole('button', { name: 'Open Settings' }).click();
  assert.deepEqual(await rig.waitForCall('open_privacy_settings'), [{ pane: 'Privacy_ScreenCapture' }]);
  await rig.reply('check_screen_recording', { ok: true });
  await card(rig, 'screen').getByText('Allowed').waitFor({ timeout: 2000 });
  // Screen recording is never needed to go on.
  await rig.reply('mic_status', { ok: 'authorized' });
  await rig.reply('check_accessibility', { ok: true });
  await page.waitForFunction(() => !document.querySelector('.onb-footer .btn.primary').disabled, null, { timeout: 2000 });
  await rig.shot('onboarding-1-mac-assistant');
  await page.getByRole('button', { name: 'Continue' }).click();
  assert.deepEqual(await page.locator('.preset').allInnerTexts(), ['Right ⌘', '⌥ Space', '⌃ Space', '⌘ ⇧ D']);
  assert.equal(await page.locator('.hotkey-box .cap').count(), 1);
  await rig.close();
});

test('language: stored Dutch on Windows says "pc"; German stored wins over the system', async () => {
  const nl = await open({ ua: 'windows', storage: { vn_lang: 'nl' } });
  await nl.page.getByRole('button', { name: 'Aan de slag' }).waitFor();
  const lead = await nl.page.locator('.onb-lead').innerText();
  assert.match(lead, / pc\. /);
  assert.doesNotMatch(lead, /Mac/);
  assert.ok(await nl.page.evaluate(() => document.documentElement.classList.contains('win')));
  await nl.shot('onboarding-0-dutch-windows');
  await nl.close();

  const de = await open({ storage: { vn_lang: 'de' }, locale: 'fr-FR' });
  await de.page.getByRole('button', { name: "Los geht's" }).waitFor();
  await de.close();

  const es = await open({ storage: { vn_lang: 'pt' }, locale: 'es-ES' });
  await es.page.getByRole('button', { name: 'Empezar' }).waitFor();
  await es.close();

  const ja = await open({ locale: 'ja-JP' });
  await ja.page.getByRole('button', { name: 'Get started' }).waitFor();
  await ja.close();
});

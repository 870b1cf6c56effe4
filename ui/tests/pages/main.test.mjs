import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

const suite = pageSuite();

// Local times in the page's time zone (Europe/Berlin); "now" is 00:01 on 10 March 2026.
const NOW = Date.UTC(2026, 2, 9, 23, 1);
const local = (y, mo, d, h, mi) => Date.UTC(y, mo - 1, d, h - 1, mi); // CET = UTC+1 in winter

const CLIPS = [
  { id: 'r4', text: 'Hello world, this is velnor', raw: 'uh hello world this is velnor', empty: false, app: 'Slack', hasAudio: true, dur: '0:04', createdAt: local(2026, 3, 10, 0, 0) },
  { id: 'r3', text: 'Meeting notes for Monday', empty: false, app: null, hasAudio: true, dur: '0:12', createdAt: local(2026, 3, 9, 23, 59) },
  { id: 'r2', text: 'hello? (microphone off)', empty: true, app: 'Notes', hasAudio: false, dur: '0:02', createdAt: local(2026, 3, 9, 21, 5) },
  { id: 'f1', text: '<b>not bold</b> & <img src=x onerror="window.__pwned=1">', empty: false, app: 'Mail', hasAudio: false, dur: '1:30', createdAt: local(2025, 3, 3, 9, 5) },
];

const open = (opts = {}) =>
  suite.open('index.html', {
    storage: { 'velnor.onboarded': '1', ...(opts.storage ?? {}) },
    clock: (page) => page.clock.setFixedTime(NOW),
    ...opts,
    replies: { get_clips: { ok: CLIPS }, get_settings: { ok: { dictationHotkey: 'Ctrl Alt Space' } }, ...(opts.replies ?? {}) },
  });

const card = (rig, id) => rig.page.locator(`article.clip[data-id="${id}"]`);
const cardIds = (rig) => rig.page.locator('article.clip').evaluateAll((els) => els.map((e) => e.dataset.id));

test('history: day groups, times, chips, count and clip texts shown as text', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'f1').waitFor();
  assert.deepEqual(await page.locator('.day-label').allInnerTexts(), ['TODAY', 'YESTERDAY', 'MAR 3, 2025']);
  assert.deepEqual(await page.locator('.day-label').allTextContents(), ['Today', 'Yesterday', 'Mar 3, 2025']);
  assert.deepEqual(await page.locator('.clip-time').allInnerTexts(), ['12:00 AM', '11:59 PM', '9:05 PM', '9:05 AM']);
  assert.equal(await page.locator('.pill.count').innerText(), '3 flurps');
  assert.equal(await card(rig, 'r3').locator('.chip').innerText(), '—');
  assert.equal(await card(rig, 'r4').locator('.chip').innerText(), 'Slack');
  assert.equal(await card(rig, 'f1').locator('.clip-text').innerText(), CLIPS[3].text);
  assert.equal(await card(rig, 'f1').locator('img, b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Message clips: dimmed italics, no Copy.
  assert.equal(await card(rig, 'r2').locator('.clip-text').evaluate((e) => getComputedStyle(e).fontStyle), 'italic');
  await card(rig, 'r2').hover();
  assert.equal(await card(rig, 'r2').getByRole('button', { name: 'Copy' }).count(), 0);
  assert.equal(await card(rig, 'r2').getByRole('button', { name: 'Play' }).count(), 0);
  // The Dictate button carries the hotkey label from the settings.
  assert.deepEqual(await page.locator('.dictate .cap').allInnerTexts(), ['Ctrl', 'Alt', 'Space']);
  await card(rig, 'r4').hover();
  await rig.shot('main-history');
  await rig.close();
});

test('clip card: original/cleaned switch, play, copy, failed copy, delete', async () => {
  const rig = await open();
  const { page } = rig;
  const r4 = card(rig, 'r4');
  await r4.waitFor();
  await r4.hover();
  const sw = r4.getByRole('switch');
  assert.equal(await r4.locator('.switch-label').innerText(), 'Cleaned');
  assert.equal(await r4.locator('.switch-row').getAttribute('title'), 'Showing cleaned — switch to original');
  await sw.click();
  assert.equal(await r4.locator('.clip-text').innerText(), 'uh hello world this is velnor');
  assert.equal(await r4.locator('.switch-label').innerText(), 'Original');
  assert.equal(await r4.locator('.switch-row').getAttribute('title'), 'Showing original — switch to cleaned');
  assert.equal(await card(rig, 'r3').getByRole('switch').count(), 0, 'no switch without raw');

  // Copy takes the text the card shows; the check mark stays 1.3 s.
  await r4.getByRole('button', { name: 'Copy' }).click();
  assert.deepEqual(await rig.waitForCall('copy_text'), [{ text: 'uh hello world this is velnor' }]);
  await r4.locator('.icon-btn.copied').waitFor();
  await page.waitForTimeout(1500);
  assert.equal(await r4.locator('.icon-btn.copied').count(), 0);

  await rig.reply('copy_text', { err: 'clipboard busy' });
  const r3 = card(rig, 'r3');
  await r3.hover();
  await r3.getByRole('button', { name: 'Copy' }).click();
  await page.waitForTimeout(200);
  assert.equal(await r3.locator('.icon-btn.copied').count(), 0, 'a failed copy leaves the button unchanged');

  await r4.hover();
  await r4.getByRole('button', { name: 'Play' }).click();
  assert.deepEqual(await rig.waitForCall('play_recording'), [{ id: 'r4' }]);

  // Delete removes at once, even when the native side fails.
  await rig.reply('delete_recording', { err: 'disk full' });
  await r3.hover();
  await r3.getByRole('button', { name: 'Delete' }).click();
  assert.deepEqual(await rig.waitForCall('delete_recording'), [{ id: 'r3' }]);
  assert.deepEqual(await cardIds(rig), ['r4', 'r2', 'f1']);
  assert.equal(await page.locator('.pill.count').innerText(), '2 flurps');
  await rig.close();
});

test('search, no match, and an arriving clip that clears the search', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'f1').waitFor();
  const search = page.getByPlaceholder('Search recordings');
  await search.fill('  Hello ');
  assert.deepEqual(await cardIds(rig), ['r4'], 'raw and empty clips are not searched');
  assert.equal(await page.locator('.pill.count').innerText(), '3 flurps');
  await search.fill('  zzz ');
  assert.equal(await page.locator('.feed-empty').innerText(), 'Nothing matches “  zzz ”.');
  await rig.shot('main-no-match');
  await search.blur(); // the user has moved on from the field

  await rig.emit('clip', { id: 'r5', text: 'Fresh from the mic', empty: false, app: 'velnor', hasAudio: true, dur: '0:03', createdAt: NOW });
  await card(rig, 'r5').waitFor();
  assert.equal(await search.inputValue(), '');
  assert.deepEqual(await cardIds(rig), ['r5', 'r4', 'r3', 'r2', 'f1']);
  assert.ok(await card(rig, 'r5').evaluate((e) => e.classList.contains('fresh')));
  await rig.shot('main-fresh-clip');
  await page.waitForFunction(() => !document.querySelector('[data-id="r5"]').classList.contains('fresh'), null, { timeout: 2000 });
  assert.equal(await page.locator('.pill.count').innerText(), '4 flurps');
  await rig.close();
});

test('a clip arriving while the search field is typed into leaves the typed text', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'f1').waitFor();
  const search = page.getByPlaceholder('Search recordings');
  await search.click();
  await page.keyboard.type('hel');
  await rig.emit('clip', { id: 'r5', text: 'Hello again', empty: false, app: null, hasAudio: true, dur: '0:01', createdAt: NOW });
  await page.keyboard.type('lo');
  await card(rig, 'r5').waitFor();
  assert.equal(await search.inputValue(), 'hello');
  assert.deepEqual(await cardIds(rig), ['r5', 'r4'], 'the new clip first among those the search matches');
  await rig.close();
});

test('a clip that did not reach the disk says so on its card', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'f1').waitFor();
  assert.equal(await page.locator('.clip-warn').count(), 0, 'stored clips say nothing');
  // The report comes just before the clip's own event.
  await rig.emit('clip-not-kept', { id: 'r6', cause: 'recording: No space left on device; save clips: No space left on device' });
  await rig.emit('clip', { id: 'r6', text: 'Typed but not stored', empty: false, app: 'Mail', hasAudio: false, dur: '0:02', createdAt: NOW });
  await card(rig, 'r6').waitFor();
  const warning = card(rig, 'r6').getByRole('alert');
  await warning.waitFor();
  assert.equal(await warning.innerText(), 'Not saved to disk');
  assert.equal(await warning.getAttribute('title'), 'recording: No space left on device; save clips: No space left on device');
  assert.ok(await card(rig, 'r6').evaluate((e) => e.classList.contains('not-kept')));
  assert.equal(await card(rig, 'r6').locator('.clip-text').innerText(), 'Typed but not stored', 'the text stays readable');
  // Reports for no shown clip, or malformed ones, mark nothing else.
  await rig.emit('clip-not-kept', { id: 'r404', cause: 'x' });
  await rig.emit('clip-not-kept', null);
  await rig.emit('clip-not-kept', 'r4');
  await rig.emit('clip-not-kept', { id: 5, cause: 'x' });
  await rig.emit('clip', { id: 'r7', text: 'Stored fine', empty: false, app: null, hasAudio: true, dur: '0:01', createdAt: NOW });
  await card(rig, 'r7').waitFor();
  assert.equal(await page.locator('.clip-warn').count(), 1);
  assert.equal(await page.locator('article.clip.not-kept').count(), 1);
  await rig.shot('main-clip-not-kept');
  await rig.close();
});

// The report may come while the window is hidden, or while the page still loads: the notice waits for the
// window to be shown, over the history, until the user closes it; a later report replaces it.
test('a clip not kept is noticed whenever the main window is next shown', async () => {
  const cause = 'recording: Read-only file system; save clips: Read-only file system';
  const rig = await open({ held: [['clip-not-kept', { id: 'r6', cause }]], hidden: true });
  const { page } = rig;
  await card(rig, 'r4').waitFor();
  const notice = page.locator('.not-kept-notice');
  await notice.waitFor({ timeout: 3000 });
  assert.equal(await notice.getAttribute('role'), 'alert');
  assert.equal(await notice.locator('.banner-text').innerText(), `A recording could not be saved to disk: ${cause}`);
  // Over the feed, where it is seen whatever the feed shows.
  assert.equal(await notice.evaluate((e) => getComputedStyle(e).position), 'fixed');
  await rig.emit('clip', { id: 'r6', text: 'Typed but not stored', empty: false, app: null, hasAudio: false, dur: '0:02', createdAt: NOW });
  await card(rig, 'r6').getByRole('alert').waitFor();
  await rig.shot('main-not-kept-notice');
  // Still there in the settings section; a later report takes its place.
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await notice.count(), 1);
  await rig.emit('clip-not-kept', { id: 'f7', cause: 'the transcript could not be saved: save clips: Is a directory' });
  assert.match(await notice.locator('.banner-text').innerText(), /save clips: Is a directory$/);
  await notice.getByRole('button').click();
  assert.equal(await notice.count(), 0, 'closed by the user');
  await rig.close();
});

test('a clip not kept during the onboarding is noticed over it', async () => {
  const rig = await suite.open('index.html', {
    viewport: { width: 600, height: 560 },
    held: [['clip-not-kept', { id: 'r1', cause: 'save clips: No space left on device' }]],
    replies: { get_settings: { ok: {} } },
  });
  const { page } = rig;
  await page.getByRole('button', { name: 'Get started' }).waitFor();
  const notice = page.locator('.not-kept-notice');
  assert.equal(await notice.locator('.banner-text').innerText(), 'A recording could not be saved to disk: save clips: No space left on device');
  await rig.shot('onboarding-not-kept-notice');
  await rig.close();
});

// The core announces a newer release once, in the first seconds after the start: while the page may still
// be loading, in a window started hidden. The shell holds the event until the page's scripts have run;
// the main view shows it, also when no frame has been painted yet.
test('an update announced while the page loads shows its banner', async () => {
  // The page's own clock: the fake one changes when its timers run.
  const rig = await open({ held: [['update-available', '0.3.0']], hidden: true, clock: async () => {} });
  const { page } = rig;
  await card(rig, 'r4').waitFor();
  const update = page.locator('.banner-update');
  await update.waitFor({ timeout: 3000 });
  assert.equal(await update.locator('.banner-text').innerText(), 'velnor 0.3.0 is available.');
  await rig.reply('install_update', { err: 'signature: vouches for 0.2.10, not newer than the running 0.2.16' });
  await update.getByRole('button', { name: 'Install & restart' }).click();
  await update.getByText('Update failed: signature: vouches for 0.2.10, not newer than the running 0.2.16').waitFor();
  await rig.close();
});

test('banners: model download, update, import progress and errors', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'r4').waitFor();
  await rig.emit('model-status', { state: 'downloading', pct: 0.237 });
  const model = page.locator('.banner-model');
  assert.equal(await model.locator('.banner-text').innerText(), 'Downloading transcription model… 24%');
  assert.equal(await model.locator('.bar-fill').evaluate((e) => e.style.width), '24%');
  await rig.emit('model-status', { state: 'downloading' });
  assert.equal(await model.locator('.banner-text').innerText(), 'Downloading transcription model… 0%');

  await rig.emit('update-available', '0.3.0');
  const update = page.locator('.banner-update');
  assert.equal(await update.locator('.banner-text').innerText(), 'velnor 0.3.0 is available.');
  await rig.emit('import-status', { phase: 'transcribing', pct: 0.5, file: 'talk.m4a', error: null });
  const imp = page.locator('.banner-import');
  assert.equal(await imp.locator('.banner-text').innerText(), 'Transcribing talk.m4a — 50%');
  await rig.shot('main-banners');

  await rig.emit('model-status', { state: 'failed', pct: 0 });
  assert.equal(await model.locator('.banner-text').innerText(), 'Transcription model failed to load.');
  assert.ok(await model.evaluate((e) => e.classList.contains('error')));
  assert.equal(await model.locator('.bar-fill').evaluate((e) => e.style.width), '0%');
  await rig.emit('model-status', { state: 'ready', pct: 1 });
  assert.equal(await model.count(), 0);

  await rig.reply('install_update', { err: 'signature mismatch' });
  await update.getByRole('button', { name: 'Install & restart' }).click();
  await update.getByText('Update failed: signature mismatch').waitFor();
  assert.ok(await update.getByRole('button', { name: 'Install & restart' }).isEnabled());
  await rig.reply('install_update', { ok: null });
  await update.getByRole('button', { name: 'Install & restart' }).click();
  await update.getByText('Updating… the app will restart.').waitFor();
  assert.ok(await update.getByRole('button', { name: 'Install & restart' }).isDisabled());

  await rig.emit('import-status', { phase: 'decoding', pct: 0, file: 'talk.m4a', error: null });
  assert.equal(await imp.locator('.banner-text').innerText(), 'Reading talk.m4a…');
  assert.equal(await imp.locator('.bar').count(), 0);
  await rig.emit('import-status', { phase: 'error', pct: 0, file: 'talk.m4a', error: 'unsupported codec' });
  assert.equal(await imp.locator('.banner-text').innerText(), "Couldn't transcribe the file: unsupported codec");
  assert.equal(await imp.locator('.bar').count(), 0);
  await rig.shot('main-import-error');
  await imp.waitFor({ state: 'detached', timeout: 7000 });
  await rig.emit('import-status', { phase: 'done', pct: 1, file: 'talk.m4a', error: null });
  assert.equal(await imp.count(), 0);
  // A file that ended early while it was read: its clip is stored, and the page says it is partial.
  await rig.emit('import-status', {
    phase: 'done',
    pct: 1,
    file: 'talk.m4a',
    error: 'the file ended after 1:10 of its 2:19',
  });
  assert.equal(
    await imp.locator('.banner-text').innerText(),
    'Only part of the file was transcribed: the file ended after 1:10 of its 2:19',
  );
  await imp.waitFor({ state: 'detached', timeout: 7000 });
  await rig.close();
});

test('drag and drop imports the first supported file', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'r4').waitFor();
  const overlay = page.locator('.drop-overlay');
  await rig.emit('drag-enter', { paths: ['/home/u/notes.txt'] });
  assert.equal(await overlay.count(), 0);
  await rig.emit('drag-enter', { paths: ['/home/u/notes.txt', '/home/u/Talk.MP3'] });
  await overlay.getByText('Drop audio to transcribe').waitFor();
  assert.equal(await overlay.locator('.drop-sub').innerText(), 'wav · mp3 · m4a · flac · ogg — on-device, nothing uploaded');
  await rig.shot('main-drop-overlay');
  await rig.emit('drag-leave', { paths: [] });
  assert.equal(await overlay.count(), 0);

  await rig.emit('drag-drop', { paths: ['/home/u/notes.txt'] });
  await page.waitForTimeout(100);
  assert.equal((await rig.calls('import_file')).length, 0);
  await rig.reply('import_file', { err: 'an import is already running' });
  await rig.emit('drag-drop', { paths: ['/home/u/notes.txt', '/home/u/Talk.MP3', '/home/u/b.wav'] });
  assert.deepEqual(await rig.waitForCall('import_file'), [{ path: '/home/u/Talk.MP3' }]);
  await page.getByText("Couldn't transcribe the file: an import is already running").waitFor();
  await rig.close();
});

test('Dictate button, HUD visibility, hotkey label and the accessibility poll', async () => {
  const rig = await open({ replies: { check_accessibility: [{ ok: false }, { ok: true }] } });
  const { page } = rig;
  const dictate = page.locator('.dictate');
  await dictate.waitFor();
  assert.equal(await dictate.getAttribute('title'), 'Start dictation');
  await dictate.click();
  await rig.waitForCall('start_dictation');
  await rig.emit('hud-open', null);
  assert.ok(await dictate.evaluate((e) => e.classList.contains('hidden') && getComputedStyle(e).pointerEvents === 'none'));
  await rig.emit('hud-close', null);
  assert.ok(await dictate.evaluate((e) => !e.classList.contains('hidden')));
  await rig.emit('dictation-hotkey', 'Ctrl Alt D');
  assert.deepEqual(await dictate.locator('.cap').allInnerTexts(), ['Ctrl', 'Alt', 'D']);
  await rig.emit('dictation-hotkey', '');
  assert.deepEqual(await dictate.locator('.cap').allInnerTexts(), ['Ctrl', 'Alt', 'D']);
  // First check 2 s after the view appears (false), the second (true) starts the listener; then polling stops.
  await rig.waitForCall('start_modkey_listener', 6000);
  await page.waitForTimeout(2300);
  assert.equal((await rig.calls('check_accessibility')).length, 2);
  assert.equal((await rig.calls('start_modkey_listener')).length, 1);
  await rig.close();
});

// The transcript is typed into whatever has the keyboard focus, often this window: a Dictate button that
// kept the focus took its spaces for presses and started another recording by itself.
test('the Dictate button keeps no keyboard focus', async () => {
  const rig = await open();
  const { page } = rig;
  const dictate = page.locator('.dictate');
  const search = page.locator('.searchbar input');
  await dictate.waitFor();
  await search.click();
  await dictate.click();
  await rig.waitForCall('start_dictation');
  assert.ok(await search.evaluate((e) => document.activeElement === e), 'a click leaves the focus where it was');
  await page.keyboard.type('the answer is 42');
  assert.equal(await search.inputValue(), 'the answer is 42');
  await page.locator('.feed').click();
  await dictate.click();
  assert.ok(await dictate.evaluate((e) => document.activeElement !== e));
  await page.keyboard.type(' 42 ');
  // Reached from the keyboard, it lets go of the focus once pressed.
  await dictate.focus();
  await page.keyboard.press('Space');
  assert.ok(await dictate.evaluate((e) => document.activeElement !== e));
  await page.keyboard.press('Space');
  await page.keyboard.press('Enter');
  assert.equal((await rig.calls('start_dictation')).length, 3, 'one recording per press');
  await rig.close();
});

test('the hotkey label: stored combo texts as each platform names the keys', async () => {
  const cases = [
    // user agent, stored dictation hotkey (null: get_settings fails), Dictate caps
    ['linux', null, ['Right Super']],
    ['linux', 'Right ⌘', ['Right Super']],
    ['linux', '⌥ ⇧ Space', ['Alt', 'Shift', 'Space']],
    ['linux', 'Ctrl Alt D', ['Ctrl', 'Alt', 'D']],
    ['mac', null, ['Right ⌘']],
    ['mac', '⌘ ⇧ D', ['⌘', '⇧', 'D']],
    ['windows', null, ['Ctrl', 'Alt', 'Space']],
    ['windows', 'Right ⌘', ['Right ⌘']],
  ];
  for (const [ua, stored, caps] of cases) {
    const settings = stored === null ? { err: 'no settings' } : { ok: { dictationHotkey: stored } };
    const rig = await open({ ua, replies: { get_settings: settings } });
    await rig.waitForCall('get_settings');
    const dictate = rig.page.locator('.dictate');
    await rig.page.waitForFunction((n) => document.querySelectorAll('.dictate .cap').length === n, caps.length);
    assert.deepEqual(await dictate.locator('.cap').allInnerTexts(), caps, `${ua}, ${stored}`);
    await rig.close();
  }
});

test('bad input: failing get_clips, malformed events', async () => {
  const rig = await open({ replies: { get_clips: { err: 'store unavailable' }, get_settings: { err: 'no settings' } } });
  const { page } = rig;
  await page.getByText('No recordings yet.').waitFor();
  const hold = page.locator('.feed-empty p').nth(1);
  // Without settings the label is the core's default trigger, named as Linux keyboards do.
  assert.equal((await hold.innerText()).replace(/\s+/g, ' '), 'Hold Right Super anywhere to dictate.');
  assert.deepEqual(await hold.locator('.cap').allInnerTexts(), ['Right Super']);
  await rig.shot('main-empty');
  await rig.emit('clip', { id: 5, text: 7, createdAt: 'later', app: 9, dur: null });
  await rig.emit('clip', { id: 'r9', empty: true });
  await rig.emit('clip', null);
  await rig.emit('model-status', null);
  await rig.emit('import-status', 'transcribing');
  await rig.emit('drag-enter', null);
  await rig.emit('drag-drop', { paths: 'a.mp3' });
  assert.equal(await page.locator('article.clip').count(), 3);
  const r9 = card(rig, 'r9');
  assert.equal(await r9.locator('.clip-text').innerText(), 'No voice found in recording');
  await r9.hover();
  assert.equal(await r9.getByRole('button', { name: 'Copy' }).count(), 0);
  const odd = card(rig, '5');
  assert.equal(await odd.locator('.clip-dur').innerText(), '0:00');
  assert.equal(await odd.locator('.chip').innerText(), '—');
  assert.equal(await odd.locator('.clip-time').innerText(), '12:01 AM');
  assert.equal((await rig.calls('import_file')).length, 0);
  await rig.close();
});

test('embedded settings: no close button, Escape returns to the kept history', async () => {
  const rig = await open();
  const { page } = rig;
  await card(rig, 'r4').waitFor();
  await page.locator('.nav', { hasText: 'Settings' }).click();
  await page.locator('.settings.embedded').waitFor();
  assert.equal(await page.locator('.settings').getByRole('button', { name: 'Close' }).count(), 0);
  await rig.shot('main-settings-embedded');
  await page.keyboard.press('Escape');
  await card(rig, 'r4').waitFor();
  assert.ok(await page.locator('.nav', { hasText: 'History' }).evaluate((e) => e.classList.contains('active')));
  assert.equal(await page.locator('article.clip').count(), 4);
  // Switching language in the embedded settings changes the whole window at once.
  await page.locator('.nav', { hasText: 'Settings' }).click();
  await page.getByRole('button', { name: 'Deutsch' }).click();
  await page.locator('.nav', { hasText: 'Verlauf' }).click();
  await page.getByPlaceholder('Aufnahmen durchsuchen').waitFor();
  // The window's own Quit, at the sidebar's foot in every language.
  assert.equal((await rig.calls('quit_app')).length, 0);
  await page.locator('.nav.quit', { hasText: 'velnor beenden' }).click();
  assert.equal((await rig.waitForCall('quit_app')).length, 1);
  assert.equal(await page.locator('.pill.count').innerText(), '3 Aufnahmen');
  assert.deepEqual(await page.locator('.clip-time').allInnerTexts(), ['0:00', '23:59', '21:05', '9:05']);
  assert.deepEqual(await page.locator('.day-label').allTextContents(), ['Heute', 'Gestern', '3. März 2025']);
  await rig.close();
});

test('10,000 clips: the feed grows while scrolling; search covers the whole list', async () => {
  const many = Array.from({ length: 10_000 }, (_, i) => ({
    id: `r${i}`,
    text: `clip number ${i} about ${i % 7 === 0 ? 'apples' : 'pears'}`,
    empty: i % 100 === 99,
    app: i % 3 === 0 ? 'Slack' : null,
    hasAudio: true,
    dur: '0:05',
    createdAt: NOW - i * 600_000,
  }));
  const rig = await open({ replies: { get_clips: { ok: many } } });
  const { page } = rig;
  const articles = page.locator('article.clip');
  await page.locator('article.clip[data-id="r0"]').waitFor();
  assert.equal(await page.locator('.pill.count').innerText(), '9900 flurps');
  const first = await articles.count();
  assert.ok(first >= 200 && first < 1000, `first render shows ${first} cards`);
  for (let i = 0; i < 4; i += 1) {
    const shown = await articles.count();
    await page.locator('.feed-more').scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll('article.clip').length > n, shown);
  }
  assert.ok((await articles.count()) >= first + 800);
  // The cards stay in list order across the pages of the feed.
  const ids = await articles.evaluateAll((els) => els.map((e) => Number(e.dataset.id.slice(1))));
  assert.deepEqual(ids, [...ids].sort((a, b) => a - b));

  await page.getByPlaceholder('Search recordings').fill('number 9898 ');
  await page.waitForFunction(() => document.querySelectorAll('article.clip').length === 1);
  assert.deepEqual(await articles.evaluateAll((els) => els.map((e) => e.dataset.id)), ['r9898']);
  await page.getByPlaceholder('Search recordings').fill('apples');
  await page.waitForFunction(() => document.querySelectorAll('article.clip').length > 1);
  const apples = await articles.locator('.clip-text').allTextContents();
  assert.ok(apples.length > 0 && apples.every((text) => text.endsWith('apples')));
  await rig.close();
});

test('outsized clips: shortened on the card, copied whole, found by search; many of them page in', async () => {
  const huge = `${'word '.repeat(1_000_000)}needle at the end`;
  const emoji = '\u{1F600}';
  const clips = [
    { id: 'r3', text: 'small three', empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: NOW - 1000 },
    { id: 'r2', text: huge, empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: NOW - 2000 },
    // A cut that would fall inside a pair of surrogates falls before it.
    { id: 'r1', text: `${'y'.repeat(99_999)}${emoji}tail`, empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: NOW - 3000 },
    { id: 'r0', text: 'small zero', empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: NOW - 4000 },
  ];
  const rig = await open({ replies: { get_clips: { ok: clips } } });
  const { page } = rig;
  await card(rig, 'r0').waitFor();
  assert.equal(await page.locator('.pill.count').innerText(), '4 flurps');
  const big = card(rig, 'r2');
  const shown = await big.locator('.clip-text').textContent();
  assert.equal(shown, `${huge.slice(0, 100_000)}…`);
  assert.equal(await big.locator('.clip-note').innerText(), 'Too long to show in full — Copy takes all of it');
  assert.equal(await card(rig, 'r1').locator('.clip-text').textContent(), `${'y'.repeat(99_999)}…`);
  assert.equal(await card(rig, 'r3').locator('.clip-note').count(), 0);
  await big.hover();
  await big.getByRole('button', { name: 'Copy' }).click();
  await rig.waitForCall('copy_text');
  const copied = await page.evaluate(() => window.__fake.callsOf('copy_text')[0].args.text.length);
  assert.equal(copied, huge.length, 'Copy takes the whole text');
  await page.getByPlaceholder('Search recordings').fill('needle');
  await page.waitForFunction(() => document.querySelectorAll('article.clip').length === 1);
  assert.deepEqual(await cardIds(rig), ['r2'], 'the search covers the part not shown');
  await rig.close();

  // Thirty clips of 300,000 characters: the first page lays out a million characters, not nine.
  const long = Array.from({ length: 30 }, (_, i) => ({
    id: `l${i}`, text: 'z'.repeat(300_000), empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: NOW - i * 1000,
  }));
  const many = await open({ replies: { get_clips: { ok: long } } });
  await card(many, 'l0').waitFor();
  assert.equal(await many.page.locator('article.clip').count(), 10);
  await many.page.locator('.feed-more').scrollIntoViewIfNeeded();
  await many.page.waitForFunction(() => document.querySelectorAll('article.clip').length === 20);
  assert.equal(await many.page.locator('.pill.count').innerText(), '30 flurps');
  await many.close();
});

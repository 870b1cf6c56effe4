import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

const suite = pageSuite();

const WEIGHTS = Array.from({ length: 48 }, (_, i) => 0.35 + 0.65 * (1 - Math.abs((i - 23.5) / 23.5)));

// The page's clock is fake and paused: time moves only through clock.runFor.
const START = Date.UTC(2026, 2, 10, 9, 0);
async function open(opts = {}) {
  const rig = await suite.open('hud.html', {
    viewport: { width: 660, height: 220 },
    clock: (page) => page.clock.install({ time: START }),
    ...opts,
  });
  await rig.page.clock.pauseAt(START + 60_000);
  return rig;
}

// Bar heights as the style says (the rendered height lags behind by the 80 ms transition).
const heights = (rig) =>
  rig.page.locator('.wbar').evaluateAll((bars) => bars.map((b) => parseFloat(b.style.height)));
const strip = (rig) => rig.page.locator('.strip-left').innerText();

async function levels(rig, value, count) {
  await rig.page.evaluate(
    ([v, n]) => {
      for (let i = 0; i < n; i += 1) window.__VELNOR__.__emit('level', v);
    },
    [value, count],
  );
  await rig.page.clock.runFor(20);
}

test('meter: ignored before recording, full at 0.3, flat in silence', async () => {
  const rig = await open();
  const { page } = rig;
  assert.equal(await page.title(), 'velnor HUD');
  assert.equal(await strip(rig), 'Listening');
  await levels(rig, 0.9, 20);
  assert.equal(await page.locator('.wbar').count(), 0);

  await rig.emit('phase', 'recording');
  assert.deepEqual(await heights(rig), new Array(48).fill(10), 'levels before recording leave the bars resting');
  await levels(rig, 0.3, 60);
  const full = await heights(rig);
  full.forEach((h, i) => {
    const lo = 6 + 94 * WEIGHTS[i] * 0.8 - 1e-6;
    const hi = Math.min(100, 6 + 94 * WEIGHTS[i] * 1.2) + 1e-6;
    assert.ok(h >= lo && h <= hi, `bar ${i}: ${h} not in ${lo}..${hi}`);
  });
  assert.ok(full[23] >= 80 && full[24] >= 80);
  const accent = await page.locator('.wbar').evaluateAll((bars) => bars.map((b) => b.classList.contains('accent')));
  assert.deepEqual(accent, WEIGHTS.map((_, i) => i >= 40));
  await rig.shot('hud-recording-0.3');

  await levels(rig, 0, 5);
  assert.deepEqual(await heights(rig), new Array(48).fill(6));
  await rig.shot('hud-recording-silence');

  // With the peak high, a quiet input sits below the knee: bars at 6 %.
  await levels(rig, 1, 1);
  await levels(rig, 0.1, 1);
  assert.deepEqual(await heights(rig), new Array(48).fill(6));

  await rig.emit('phase', 'transcribing');
  assert.equal(await page.locator('.wbar').count(), 0);
  await page.locator('[data-testid="shimmer"]').waitFor();
  assert.equal(await strip(rig), 'Transcribing…');
  await rig.shot('hud-transcribing');
  await levels(rig, 0.5, 10);
  await rig.emit('phase', 'recording');
  assert.deepEqual(await heights(rig), new Array(48).fill(10), 'a new recording resets the meter');
  await rig.close();
});

test('timer, app chip, buttons and keys', async () => {
  const rig = await open();
  const { page } = rig;
  await rig.emit('meta', 'Slack');
  await rig.emit('phase', 'recording');
  assert.equal(await page.locator('.timer').innerText(), '0:00');
  assert.match(await strip(rig), /0:00\s*·\s*Slack/);
  await page.clock.runFor(59_100);
  assert.equal(await page.locator('.timer').innerText(), '0:59');
  await page.clock.runFor(1_000);
  assert.equal(await page.locator('.timer').innerText(), '1:00');
  assert.equal(await page.locator('.line').innerText(), 'Listening…');
  // No settings known: the core's default trigger, named as Linux keyboards do.
  assert.deepEqual(await page.locator('.hud-btn.primary .cap').allInnerTexts(), ['Right Super']);
  assert.deepEqual(await page.locator('.hud-btn:not(.primary) .cap').allInnerTexts(), ['esc']);

  await page.keyboard.press('Space');
  assert.equal((await rig.calls('stop_dictation')).length, 1);
  await page.getByRole('button', { name: /^Stop/ }).click();
  await page.getByRole('button', { name: /^Cancel/ }).click();
  await page.clock.runFor(10);
  assert.equal((await rig.calls('stop_dictation')).length, 2);
  assert.equal((await rig.calls('cancel_dictation')).length, 1);

  await rig.emit('meta', '');
  assert.doesNotMatch(await strip(rig), /Slack|·/);
  await rig.emit('meta', 'Firefox');
  assert.match(await strip(rig), /Firefox/);

  await rig.emit('phase', 'transcribing');
  await page.clock.runFor(5_000);
  assert.equal(await page.getByRole('button', { name: /^Stop/ }).count(), 0);
  await page.keyboard.press('Space');
  await page.keyboard.press('Escape');
  await page.clock.runFor(10);
  assert.equal((await rig.calls('stop_dictation')).length, 2, 'Space does nothing while transcribing');
  assert.equal((await rig.calls('cancel_dictation')).length, 2, 'Escape cancels in any phase');

  // The timer stopped where it was, and restarts with the next recording.
  await rig.emit('phase', 'recording');
  assert.equal(await page.locator('.timer').innerText(), '0:00');
  await rig.close();
});

test('primary key caps: the configured hotkeys on Linux, fixed elsewhere', async () => {
  const settings = { get_settings: { ok: { dictationHotkey: 'Ctrl Alt D', assistantHotkey: '⌥ ⇧ Space' } } };
  const cases = [
    // user agent, caps: dictation from the settings, assistant from the settings, each after its event
    ['linux', [['Ctrl', 'Alt', 'D'], ['Alt', 'Shift', 'Space'], ['Right Super'], ['Ctrl', 'Shift', 'A']]],
    ['windows', [['Ctrl', 'Alt', 'Space'], ['Ctrl', '⇧', 'Space'], ['Ctrl', 'Alt', 'Space'], ['Ctrl', '⇧', 'Space']]],
    ['mac', [['⌥', 'Space'], ['⌥', '⇧', 'Space'], ['⌥', 'Space'], ['⌥', '⇧', 'Space']]],
  ];
  for (const [ua, want] of cases) {
    const rig = await open({ ua, replies: settings });
    await rig.page.clock.runFor(10); // the settings' answer
    const caps = async (mode) => {
      await rig.emit('mode', mode);
      await rig.emit('phase', 'recording');
      return rig.page.locator('.hud-btn.primary .cap').allInnerTexts();
    };
    const got = [await caps('dictation'), await caps('assistant')];
    await rig.emit('dictation-hotkey', 'Right ⌘');
    await rig.emit('assistant-hotkey', 'Ctrl Shift A');
    await rig.emit('dictation-hotkey', '');
    got.push(await caps('dictation'), await caps('assistant'));
    assert.deepEqual(got, want, ua);
    await rig.close();
  }

  // A change event that overtakes the settings' answer (the page loaded just before the change) wins.
  const rig = await open({ replies: { get_settings: { ...settings.get_settings, after: 120_000 } } });
  await rig.emit('dictation-hotkey', 'Ctrl Shift Space');
  await rig.page.clock.runFor(120_000);
  assert.equal((await rig.calls('get_settings')).length, 1);
  await rig.emit('phase', 'recording');
  assert.deepEqual(await rig.page.locator('.hud-btn.primary .cap').allInnerTexts(), ['Ctrl', 'Shift', 'Space']);
  await rig.emit('mode', 'assistant');
  await rig.emit('phase', 'recording');
  assert.deepEqual(await rig.page.locator('.hud-btn.primary .cap').allInnerTexts(), ['Alt', 'Shift', 'Space']);
  await rig.close();
});

test('entrance and dismissal animations', async () => {
  const rig = await open();
  const { page } = rig;
  const classes = () => page.locator('.hud').getAttribute('class');
  await rig.emit('phase', 'recording');
  assert.match(await classes(), /\benter\b/);
  await rig.emit('dismiss', null);
  assert.match(await classes(), /\bleaving\b/);
  assert.doesNotMatch(await classes(), /\benter\b/);
  await rig.emit('phase', 'recording');
  assert.match(await classes(), /\benter\b/);
  assert.doesNotMatch(await classes(), /\bleaving\b/);
  await rig.close();
});

test('assistant mode: question, status words, primary button', async () => {
  const rig = await open({ ua: 'mac' });
  const { page } = rig;
  await rig.emit('mode', 'assistant');
  await rig.emit('phase', 'recording');
  assert.equal(await page.locator('.line').innerText(), 'Ask anything…');
  assert.deepEqual(await page.locator('.hud-btn.primary .cap').allInnerTexts(), ['⌥', '⇧', 'Space']);
  assert.match(await page.locator('.hud-btn.primary').innerText(), /^Ask/);
  await rig.emit('assistant-status', 'searching');
  await rig.emit('ask', 'What is on my screen?');
  await rig.emit('phase', 'thinking');
  assert.equal(await strip(rig), 'Thinking…', 'a status word during recording is ignored');
  assert.equal(await page.locator('.line').innerText(), 'What is on my screen?');
  await rig.emit('assistant-status', 'searching');
  assert.equal(await strip(rig), 'Searching');
  await rig.shot('hud-thinking');
  await rig.emit('assistant-status', '');
  assert.equal(await strip(rig), 'Thinking…');
  await rig.emit('ask', null);
  assert.equal(await page.locator('.line').count(), 0, 'no line for an empty question');
  await rig.emit('mode', '');
  await rig.emit('phase', 'recording');
  assert.equal(await page.locator('.line').innerText(), 'Listening…');
  assert.deepEqual(await page.locator('.hud-btn.primary .cap').allInnerTexts(), ['⌥', 'Space']);
  await rig.emit('phase', 'wandering');
  assert.equal(await strip(rig), 'Listening');
  await rig.close();
});

test('the HUD follows the stored language', async () => {
  const rig = await open({ storage: { vn_lang: 'ru' } });
  await rig.emit('phase', 'recording');
  assert.equal(await rig.page.locator('.line').innerText(), 'Слушаю…');
  assert.match(await rig.page.locator('.strip-right').innerText(), /Стоп[\s\S]*Отмена/);
  await rig.close();
});

test('a lost microphone: said in every language, the meter rests, the timer stands, Stop still stops', async () => {
  const lost = {
    en: 'Microphone lost — what was heard so far is kept',
    ru: 'Микрофон потерян — записанное сохранится',
    fr: 'Micro perdu — ce qui a été entendu est gardé',
    de: 'Mikrofon verloren — das bisher Gehörte bleibt erhalten',
    es: 'Micrófono perdido — lo oído hasta ahora se conserva',
    nl: 'Microfoon kwijt — wat tot nu toe is gehoord, blijft bewaard',
  };
  for (const [lang, text] of Object.entries(lost)) {
    const rig = await open({ storage: { vn_lang: lang } });
    const { page } = rig;
    const listening = await (async () => {
      await rig.emit('phase', 'recording');
      return page.locator('.line').innerText();
    })();
    await levels(rig, 0.3, 30);
    await page.clock.runFor(3_000);
    await rig.emit('mic-lost', true);
    await page.clock.runFor(300);
    assert.equal(await page.locator('.line').innerText(), text, lang);
    assert.equal(await page.locator('.hud').getAttribute('data-lost'), 'true');
    assert.equal(await page.locator('.wbar').count(), 0, 'no meter claims to hear');
    await levels(rig, 0.9, 10);
    assert.equal(await page.locator('.wbar').count(), 0);
    const timer = await page.locator('.timer').innerText();
    await page.clock.runFor(5_000);
    assert.equal(await page.locator('.timer').innerText(), timer, 'the timer stands at what was heard');
    assert.equal(await page.locator('.rec-dot.blink').count(), 0);
    if (lang === 'en') await rig.shot('hud-mic-lost');

    // Release (Space, or Stop) still ends the recording and keeps what was heard.
    await page.keyboard.press('Space');
    await page.clock.runFor(10);
    assert.equal((await rig.calls('stop_dictation')).length, 1, lang);

    // Heard again within the recording: back to listening, the timer runs on from the start.
    await rig.emit('mic-lost', false);
    await page.clock.runFor(1_000);
    assert.equal(await page.locator('.line').innerText(), listening, lang);
    assert.equal(await page.locator('.timer').innerText(), '0:09');
    assert.equal(await page.locator('.wbar').count(), 48);

    // The next recording starts listening, whatever the last one ended with.
    await rig.emit('mic-lost', true);
    await rig.emit('phase', 'transcribing');
    await rig.emit('phase', 'recording');
    assert.equal(await page.locator('.line').innerText(), listening, lang);
    assert.equal(await page.locator('.hud').getAttribute('data-lost'), null);
    // Outside a recording the notice is not taken.
    await rig.emit('phase', 'transcribing');
    await rig.emit('mic-lost', true);
    await rig.emit('phase', 'recording');
    assert.equal(await page.locator('.line').innerText(), listening, lang);
    await rig.close();
  }
});

test('a dictation the disk does not take: said at once in every language, and after it ended', async () => {
  const notKept = {
    en: "Can't save to disk — this dictation may be lost",
    ru: 'Не удаётся сохранить — диктовка может пропасть',
    fr: "Écriture impossible — cette dictée risque d'être perdue",
    de: 'Kein Speichern möglich — Diktat geht evtl. verloren',
    es: 'No se puede guardar — este dictado puede perderse',
    nl: 'Opslaan lukt niet — dit dictaat kan verloren gaan',
  };
  for (const [lang, text] of Object.entries(notKept)) {
    const rig = await open({ storage: { vn_lang: lang } });
    const { page } = rig;
    const hud = page.locator('.hud');
    await rig.emit('phase', 'recording');
    const listening = await page.locator('.line').innerText();
    await levels(rig, 0.3, 10);
    // The journal or the recording stopped reaching the disk: the meter and the timer go on, as the
    // dictation does, and the line says it will perhaps not be kept.
    await rig.emit('save-failed', true);
    const line = page.getByRole('alert');
    assert.equal(await line.innerText(), text, lang);
    assert.equal(await hud.getAttribute('data-unsaved'), 'true');
    assert.equal(await page.locator('.wbar').count(), 48, 'still heard');
    await page.clock.runFor(2_000);
    assert.equal(await page.locator('.timer').innerText(), '0:02');
    if (lang === 'en') await rig.shot('hud-not-kept');
    // It stays said while the dictation is transcribed; a microphone lost meanwhile does not hide it.
    await rig.emit('mic-lost', true);
    assert.equal(await line.innerText(), text, lang);
    await rig.emit('phase', 'transcribing');
    assert.equal(await line.innerText(), text, lang);
    assert.equal(await page.locator('[data-testid="shimmer"]').count(), 0);
    assert.equal(await page.locator('.strip-left .state-text').count(), 0);

    // The next recording starts whole.
    await rig.emit('phase', 'recording');
    assert.equal(await page.locator('.line').innerText(), listening, lang);
    assert.equal(await hud.getAttribute('data-unsaved'), null);
    await rig.emit('save-failed', false);
    assert.equal(await hud.getAttribute('data-unsaved'), null);
    // A report of a finished dictation while recording belongs to that earlier one: not this one's line.
    await rig.emit('clip-not-kept', { id: 'r1', cause: 'save clips: No space left on device' });
    assert.equal(await page.locator('.line').innerText(), listening, lang);

    // Dismissed after it ended, then told its clip was not kept: the HUD comes back to say so.
    await rig.emit('phase', 'transcribing');
    await rig.emit('dismiss', null);
    assert.match(await hud.getAttribute('class'), /\bleaving\b/);
    await rig.emit('clip-not-kept', { id: 'r2', cause: 'save clips: Read-only file system' });
    assert.equal(await line.innerText(), text, lang);
    assert.match(await hud.getAttribute('class'), /\benter\b/);
    assert.doesNotMatch(await hud.getAttribute('class'), /\bleaving\b/);
    await rig.emit('dismiss', null);
    assert.match(await hud.getAttribute('class'), /\bleaving\b/);
    await rig.close();
  }
});

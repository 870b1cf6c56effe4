// The built pages in the real program: GTK + WebKitGTK under the test X server, the
// real bridge, dispatcher, settings store, speech engine (on the generated model),
// capture from the test sound server and clip history. The driver script in each page
// does what a user would and reports what it sees on the page console.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LONG, keys, launch, playTone } from './program.mjs';

const APP = process.env.VELNOR_UI_APP;
const SHOTS = process.env.VELNOR_UI_SHOTS;
const DROP = process.env.VELNOR_XDND_DROP;

// The mapped window with this title on the X server, if there is one.
function mappedWindow(title) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8', timeout: 20_000 });
  return found.status === 0 ? found.stdout.trim().split('\n')[0] || null : null;
}
const mapped = (title) => mappedWindow(title) !== null;

// What the X server shows of a window, as {width, height, rgb}.
async function windowPixels(id) {
  const grab = spawn('import', ['-window', id, '-depth', '8', 'ppm:-'], { stdio: ['ignore', 'pipe', 'ignore'], timeout: 20_000 });
  const chunks = [];
  grab.stdout.on('data', (c) => chunks.push(c));
  await new Promise((resolve) => grab.on('close', resolve).on('error', resolve));
  const ppm = Buffer.concat(chunks);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString('latin1', 0, 40));
  if (!header) return null;
  return { width: Number(header[1]), height: Number(header[2]), rgb: ppm.subarray(header[0].length) };
}

// The share of the pixels in a rectangle of a window that satisfy `test(r, g, b)`.
function share(pixels, rect, test) {
  let hits = 0;
  let all = 0;
  for (let y = Math.max(0, rect.y); y < Math.min(pixels.height, rect.y + rect.height); y += 1) {
    for (let x = Math.max(0, rect.x); x < Math.min(pixels.width, rect.x + rect.width); x += 1) {
      const at = (y * pixels.width + x) * 3;
      all += 1;
      if (test(pixels.rgb[at], pixels.rgb[at + 1], pixels.rgb[at + 2])) hits += 1;
    }
  }
  return all === 0 ? 0 : hits / all;
}

// Waits until the screen shows what `test(pixels)` looks for: drawing lags behind the page.
async function onScreen(title, test, what, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const id = mappedWindow(title);
    const pixels = id && (await windowPixels(id));
    if (pixels && test(pixels)) return;
    if (Date.now() > end) throw new Error(`the screen never showed ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
// The accent colour of the buttons, an orange.
const accent = (r, g, b) => r > 180 && r - b > 80;

// Not a synchronous spawn: the tone is fed from this process's event loop meanwhile.
async function shoot(name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  const camera = spawn('import', ['-window', 'root', join(SHOTS, name)], { stdio: 'ignore', timeout: 20_000 });
  await new Promise((resolve) => camera.on('close', resolve).on('error', resolve));
}

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

// The 16-bit samples of a mono WAV file, with its sample rate.
function readWav(file) {
  const b = readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  assert.equal(b.toString('latin1', 8, 12), 'WAVE');
  let rate = null;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
    if (id === 'data') {
      const samples = new Int16Array(size / 2);
      for (let i = 0; i < samples.length; i += 1) samples[i] = b.readInt16LE(at + 8 + i * 2);
      return { rate, samples };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error(`${file}: no data chunk`);
}

// The duration text of a clip of n samples at 16 kHz.
const durText = (n) => `${Math.floor(n / 960_000)}:${String(Math.floor(n / 16_000) % 60).padStart(2, '0')}`;

const services = APP && DROP && process.env.VELNOR_MODEL_DIR && process.env.DISPLAY && process.env.PULSE_SERVER;

test('main view, HUD and settings in the program', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-app-'));
  const settingsFile = join(root, 'config', 'com.velnor.app', 'settings.json');
  const dataDir = join(root, 'data', 'com.velnor.app');
  const tone = playTone();
  const app = launch(APP, root);
  try {
    // Main view: an empty history (a fresh data directory), then the embedded settings.
    const history = await app.report('index', 'history', LONG);
    assert.equal(history.count, '0 flurps');
    assert.equal(history.feed, 'No recordings yet.Hold Right Super anywhere to dictate.');
    // The registered trigger, the right Super key alone, in the embedded settings.
    assert.deepEqual(await app.report('index', 'settings_hotkey'), {
      caps: ['Right Super'],
      active: ['Right Super'],
      presets: ['Right Super', 'Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'],
    });
    assert.equal(await app.report('index', 'start_minimized'), false);
    assert.equal(await app.report('index', 'back_to_history'), 'History');

    // The generated model loads without a download, and then no model banner shows.
    assert.deepEqual(await app.report('index', 'model', LONG), { state: 'ready', banner: null });
    assert.equal(readJson(settingsFile).startMinimized, false, 'the check box went through the real command to the settings file');

    // Dictate: the HUD window shows the recording, the Dictate button hides meanwhile.
    const recording = await app.report('hud', 'recording', LONG);
    assert.equal(recording.visibility, 'visible');
    assert.ok(mapped('velnor HUD'), 'the HUD window is shown');
    assert.equal(recording.mode, 'dictation');
    assert.ok(recording.entering, 'the entrance animation runs');
    assert.equal(recording.line, 'Listening…');
    assert.match(recording.timer, /^\d+:\d\d$/);
    // The front application's name, when the program found one, in a chip beside the timer.
    assert.equal(recording.chip, typeof recording.meta === 'string' && recording.meta !== '' ? recording.meta : null);
    assert.deepEqual(recording.buttons, [
      { label: 'Stop', caps: ['Right Super'] },
      { label: 'Cancel', caps: ['esc'] },
    ]);
    assert.equal(recording.bars, 48);
    assert.deepEqual(await app.report('index', 'hud_open'), { ariaHidden: 'true', pointer: 'none' });

    // The tone reaches the program's microphone and moves the meter.
    const meter = await app.report('hud', 'meter', LONG);
    assert.ok(meter.levels > 0 && meter.loudest > 0.05, `level events carry the input: ${JSON.stringify(meter)}`);
    assert.ok(meter.bars.some((h) => h > 30) && meter.bars.every((h) => h >= 6 && h <= 100), `bars: ${meter.bars}`);
    // On the screen: the panel with its orange Stop button and meter bars.
    await onScreen('velnor HUD', (p) => share(p, { x: 0, y: 0, width: p.width, height: p.height }, accent) > 0.01, 'the HUD');
    await shoot('app-hud-recording.png');
    await tone.stop();

    // Stop: transcribing, then the closing animation and the HUD hidden.
    const stopped = await app.report('hud', 'stopped', LONG);
    assert.deepEqual(stopped.phases, ['recording', 'transcribing']);
    assert.equal(stopped.phase, 'transcribing');
    assert.ok(stopped.shimmer, 'the transcript line shimmers while transcribing');
    assert.equal(stopped.strip, 'Transcribing…');
    assert.equal(stopped.buttons, 0);
    assert.ok(stopped.leaving, 'dismiss starts the closing animation');
    assert.match(stopped.timer, /^\d+:\d\d$/);

    // The clip the program made: the generated model's decoder follows a fixed script, whatever
    // it hears. The same record in the event, the main view, get_clips and clips.json.
    const clip = await app.report('index', 'clip', LONG);
    const record = clip.event;
    assert.match(record.id, /^r\d+$/);
    assert.equal(record.text, 'the answer is 42');
    assert.equal(record.empty, false);
    assert.equal(record.hasAudio, true);
    assert.match(record.dur, /^\d+:\d\d$/);
    assert.deepEqual(clip.card, {
      id: record.id,
      text: record.text,
      dur: record.dur,
      chip: record.app ?? '—',
      empty: false,
      day: 'Today',
    });
    assert.equal(clip.cards, 1);
    assert.equal(clip.count, '1 flurps');
    const clips = await app.report('index', 'clips');
    assert.deepEqual(clips, [record]);
    assert.deepEqual(readJson(join(dataDir, 'clips.json')), clips);
    // The recording is what the microphone heard: the tone, then the quiet after it.
    const wav = readWav(join(dataDir, 'recordings', `${record.id}.wav`));
    assert.equal(wav.rate, 16_000);
    assert.equal(durText(wav.samples.length), record.dur);
    const loudest = wav.samples.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    assert.ok(loudest > 0.3 * 32_767, `the tone is in the recording (peak ${loudest})`);
    assert.ok(wav.samples.slice(-1600).every((v) => Math.abs(v) < 100), 'the recording ends quiet');

    // A cancelled dictation makes no clip and closes the HUD all the same.
    const cancelled = await app.report('hud', 'cancelled', LONG);
    assert.deepEqual(cancelled.phases, ['recording', 'transcribing', 'recording']);
    assert.ok(!cancelled.again.leaving, 'a new recording replaces the closing animation');
    assert.ok(cancelled.leaving, 'the cancel plays the closing animation');
    assert.deepEqual(await app.report('index', 'cancelled', LONG), {
      cards: 1,
      clips: 1,
      events: { clip: 1, open: 2, close: 2 },
    });
    assert.ok(!mapped('velnor HUD'), 'the HUD window is hidden after the cancel');
    assert.deepEqual(readJson(join(dataDir, 'clips.json')), clips);

    // The stand-alone settings window: shown by open_settings, a change goes to the file.
    assert.equal(await app.report('index', 'open_settings'), null);
    const shown = await app.report('settings', 'shown', LONG);
    assert.deepEqual(shown, {
      visibility: 'visible',
      close: true,
      hint: 'Hold to talk; release to drop the text at your cursor.',
    });
    assert.deepEqual(await app.report('settings', 'mode'), {
      hint: 'Tap to start, tap again to stop — the text drops at your cursor.',
      active: 'Tap to start & stop',
    });
    assert.equal(await app.report('settings', 'closed'), 'hidden');
    assert.ok(!mapped('velnor — Settings'), 'the close button hides the settings window');
    assert.equal(readJson(settingsFile).toggleMode, true, 'the recording mode went through to the settings file');

    // The main view drawn with the clip and the Dictate button back.
    const settled = await app.report('index', 'settled', LONG);
    const button = Object.fromEntries(Object.entries(settled.dictate).map(([k, v]) => [k, Math.round(v * settled.scale)]));
    await onScreen('velnor', (p) => share(p, button, accent) > 0.5, 'the Dictate button again');

    // A text file and a recording dragged from another X client onto the main window: the
    // overlay while they hover, then the recording (the first audio file) is imported.
    await app.report('index', 'drop_ready');
    const notes = join(root, 'home', 'notes.txt');
    const talk = join(root, 'home', 'a talk.wav');
    writeFileSync(notes, 'not audio');
    assert.equal(spawnSync('espeak-ng', ['-w', talk, 'Files dropped on the window are imported.']).status, 0);
    const drag = spawn(DROP, [mappedWindow('velnor'), notes, talk], { stdio: ['pipe', 'pipe', 'inherit'] });
    const dragEnded = new Promise((resolve) => drag.on('exit', resolve));
    await Promise.race([
      new Promise((resolve) => drag.stdout.on('data', (d) => String(d).includes('hovering') && resolve())),
      dragEnded.then((code) => {
        throw new Error(`the drag ended before the window took the files (${code})`);
      }),
    ]);
    assert.deepEqual(await app.report('index', 'dragging'), { hint: 'Drop audio to transcribe' });
    // On the screen: the overlay's dashed orange frame along the window's top edge.
    await onScreen('velnor', (p) => share(p, { x: 0, y: 0, width: p.width, height: 2 }, accent) > 0.25, 'the drop overlay');
    await shoot('app-main-drop.png');
    drag.stdin.end('drop\n');
    assert.equal(await dragEnded, 0, 'the window reports the drop taken');
    const imported = await app.report('index', 'imported', LONG);
    assert.equal(imported.event.text, 'the answer is 42');
    assert.equal(imported.event.app, 'a talk.wav');
    assert.equal(imported.event.hasAudio, false);
    assert.deepEqual(imported.phases, ['decoding', 'transcribing', 'done']);
    assert.deepEqual(imported.files, ['a talk.wav']);
    assert.deepEqual(imported.newest, { id: imported.event.id, text: imported.event.text });
    assert.equal(imported.overlay, false);
    assert.equal(imported.count, '2 flurps');
    assert.deepEqual(readJson(join(dataDir, 'clips.json')), [imported.event, ...clips]);

    // Clicked into the main window's search field, the right Super key (the trigger registered by
    // default) tapped to start and again to stop, as the recording mode is now, with the tone playing:
    // the transcript is typed into the field whole.
    const field = await app.report('index', 'search_ready', LONG);
    const at = (v) => String(Math.round(v * field.scale));
    keys('mousemove', '--window', mappedWindow('velnor'), at(field.x), at(field.y), 'click', '1');
    const voice = playTone();
    try {
      await new Promise((r) => setTimeout(r, 1000)); // the new tone reaches the sink
      keys('key', 'Super_R');
      await app.report('index', 'search_recording', LONG);
      await new Promise((r) => setTimeout(r, 2500));
      keys('key', 'Super_R');
    } finally {
      await voice.stop();
    }
    const dictated = await app.report('index', 'search_dictated', LONG);
    const stored = readJson(join(dataDir, 'clips.json'));
    assert.deepEqual(dictated, {
      value: 'the answer is 42',
      focused: true,
      clip: 'the answer is 42',
      // The three clips that match what the field now holds, the new one first.
      cards: [stored[0].id, imported.event.id, record.id],
      count: '3 flurps',
    });
    for (const page of ['index', 'hud', 'settings']) await app.report(page, 'done');
    await shoot('app-main-window.png');
  } finally {
    await tone.stop();
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

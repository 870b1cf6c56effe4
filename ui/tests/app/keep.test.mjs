// Nothing lost, in the real program with the real pages: a history holding one outsized clip still
// reaches the main view (the clip shown shortened, copied whole, its neighbours deletable); a sound
// server killed while the key is held is told by the HUD, while the dictation keeps what it heard and
// the next one, once the server is back, works; a data folder that fills up during a dictation, or is
// read-only, is told at once on the HUD and in the main window, nothing is reported as kept that was not,
// and an import that cannot be stored ends in its error with no card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statfsSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LONG, launch, playTone } from './program.mjs';

const APP = process.env.VELNOR_UI_APP;
const services = APP && process.env.VELNOR_MODEL_DIR && process.env.DISPLAY && process.env.PULSE_SERVER;
const keys = (...args) => assert.equal(spawnSync('xdotool', args, { timeout: 20_000 }).status, 0, `xdotool ${args.join(' ')}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

const clip = (id, text) => ({ id, text, empty: false, app: null, hasAudio: false, dur: '0:01', createdAt: 1_700_000_000_000 });

test('an outsized clip: the history shows, the clip shortened, copied whole', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-keep-'));
  const dataDir = join(root, 'data', 'com.velnor.app');
  mkdirSync(dataDir, { recursive: true });
  // 50 MB of words, within the clip store's 64 MiB bound.
  const huge = `${'words of a very long dictation '.repeat(1_612_904)}end`.slice(0, 50_000_000);
  const history = [clip('r4', 'first small clip'), clip('r3', huge), clip('r2', 'second small clip'), clip('r1', 'third small clip')];
  writeFileSync(join(dataDir, 'clips.json'), JSON.stringify(history));
  const app = launch(APP, root);
  try {
    assert.deepEqual(await app.report('index', 'history', LONG), {
      count: '4 flurps',
      cards: ['r4', 'r3', 'r2', 'r1'],
      shortened: { id: 'r3', shown: 100_001, note: 'Too long to show in full — Copy takes all of it' },
    });
    assert.equal(await app.report('index', 'copied', LONG), 'r3');
    // What another client pastes: the whole text.
    const pasted = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 120_000, maxBuffer: 256 * 1024 * 1024 });
    assert.equal(pasted.status, 0, String(pasted.stderr));
    assert.equal(pasted.stdout.length, huge.length);
    assert.ok(pasted.stdout.equals(Buffer.from(huge)), 'the clipboard holds the whole text');

    assert.deepEqual(await app.report('index', 'deleted', LONG), { id: 'r1', cards: 3 });
    const kept = readJson(join(dataDir, 'clips.json'));
    assert.deepEqual(kept.map((c) => c.id), ['r4', 'r3', 'r2']);
    assert.equal(kept[1].text, huge, 'the full text stays on disk');
  } catch (e) {
    console.log(`the program's output:\n${app.lines.slice(-60).join('\n')}`);
    throw e;
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// A PulseAudio daemon of the test's own, so the one the other tests share is never touched.
function privatePulse(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const socket = join(dir, 'native');
  const server = `unix:${socket}`;
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: join(dir, 'pulse') };
  delete env.PULSE_SERVER;
  const start = async () => {
    const started = spawnSync(
      'pulseaudio',
      [
        '--daemonize=yes',
        '--exit-idle-time=-1',
        '--system=false',
        '--disallow-exit=no',
        '--load=module-null-sink sink_name=velnor_sink sink_properties=device.description=VelnorSink',
        `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        '-n',
        `--log-target=file:${join(dir, 'pulse.log')}`,
      ],
      { env, timeout: 30_000 },
    );
    assert.equal(started.status, 0, `pulseaudio did not start: ${started.stderr}`);
    for (let i = 0; i < 200 && !existsSync(socket); i += 1) await sleep(50);
    const pactl = (...args) => spawnSync('pactl', args, { env: { ...process.env, PULSE_SERVER: server }, timeout: 20_000 }).status;
    assert.equal(pactl('set-default-sink', 'velnor_sink'), 0);
    assert.equal(pactl('set-default-source', 'velnor_sink.monitor'), 0);
  };
  const pid = () => Number(readFileSync(join(dir, 'pulse', 'pid'), 'utf8').trim());
  // SIGKILL, as a crash would end it, and the wait until it is gone.
  const kill = async () => {
    const gone = pid();
    process.kill(gone, 'SIGKILL');
    for (let i = 0; i < 200; i += 1) {
      try {
        process.kill(gone, 0);
      } catch {
        return;
      }
      await sleep(20);
    }
    throw new Error('pulseaudio outlived SIGKILL');
  };
  const stop = () => kill().catch(() => {}); // not running, or no pid file yet
  return { server, start, kill, stop };
}

test('a sound server lost while the key is held: told, kept, and the next dictation works', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-lost-'));
  const dataDir = join(root, 'data', 'com.velnor.app');
  const pulse = privatePulse(join(root, 'pulse'));
  await pulse.start();
  const app = launch(APP, root, { PULSE_SERVER: pulse.server });
  let tone = null;
  try {
    await app.report('index', 'model', LONG);
    tone = playTone(pulse.server);
    const pressedAt = Date.now();
    keys('keydown', 'Super_R');
    await app.report('hud', 'heard', LONG);
    await sleep(1000);
    const killedAt = Date.now();
    await pulse.kill();
    const lost = await app.report('hud', 'lost', LONG);
    assert.equal(lost.n, 1);
    assert.equal(lost.line, 'Microphone lost — what was heard so far is kept');
    assert.equal(lost.bars, 0, 'no meter claims to hear');
    assert.equal(lost.timerLater, lost.timer, 'the timer stands');
    // The server comes back within the recording: the capture does not resume, and the HUD goes on
    // saying so until the key is let go.
    await tone.stop();
    await pulse.start();
    await sleep(1500);
    keys('keyup', 'Super_R');
    assert.deepEqual(await app.report('hud', 'ended', LONG), {
      n: 1,
      line: 'Microphone lost — what was heard so far is kept',
      lost: 'true',
    });
    // What was heard before the loss is the clip: transcribed, with its recording.
    const first = await app.report('index', 'clip', LONG);
    assert.equal(first.text, 'the answer is 42');
    assert.equal(first.hasAudio, true);
    const wav = readFileSync(join(dataDir, 'recordings', `${first.id}.wav`));
    const seconds = (wav.length - 44) / 2 / 16_000;
    const beforeLoss = (killedAt - pressedAt) / 1000;
    assert.ok(seconds >= 0.9 && seconds <= beforeLoss + 0.5, `what was heard before the loss: ${seconds} s of ${beforeLoss} s`);

    // The next dictation, on the server that came back, hears and transcribes.
    tone = playTone(pulse.server);
    keys('keydown', 'Super_R');
    const heard = await new Promise((resolve, reject) => {
      const end = Date.now() + LONG;
      const look = () => {
        const lines = app.lines.filter((l) => l.includes('"what":"heard"') && l.includes('"value":2'));
        if (lines.length) return resolve(true);
        if (Date.now() > end) return reject(new Error('the second dictation heard nothing'));
        return setTimeout(look, 50);
      };
      look();
    });
    assert.ok(heard);
    await sleep(1000);
    keys('keyup', 'Super_R');
    const clips = await (async () => {
      for (let i = 0; i < 2400; i += 1) {
        const stored = existsSync(join(dataDir, 'clips.json')) ? readJson(join(dataDir, 'clips.json')) : [];
        if (stored.length >= 2) return stored;
        await sleep(100);
      }
      throw new Error('the second clip never arrived');
    })();
    assert.equal(clips[0].text, 'the answer is 42');
    assert.equal(clips[0].hasAudio, true);
    assert.ok(
      app.lines.some((l) => l.includes('"what":"ended"') && l.includes('"n":2') && l.includes('"line":"Listening…"')),
      'the second recording listened to the end',
    );
  } catch (e) {
    console.log(`the program's output:\n${app.lines.slice(-80).join('\n')}`);
    throw e;
  } finally {
    spawnSync('xdotool', ['keyup', 'Super_R'], { timeout: 20_000 });
    await tone?.stop();
    await app.stop();
    await pulse.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// ---- Full and read-only data folders ----

const DROP = process.env.VELNOR_XDND_DROP;
const EARLIER = 'r1700000000000000000';
const earlierClip = { ...clip(EARLIER, 'kept before'), hasAudio: true };
const NOT_KEPT_HUD = "Can't save to disk — this dictation may be lost";

// The data folder on a file system of its own, `size` big; false where mounting is refused (not root).
function mountData(dataDir, size) {
  mkdirSync(dataDir, { recursive: true });
  return spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dataDir], { timeout: 20_000 }).status === 0;
}
const unmount = (dataDir) => spawnSync('umount', ['-l', dataDir], { timeout: 20_000 });

// A history of one clip with its recording, as an earlier run left them; their bytes, to compare with.
function putEarlier(dataDir) {
  mkdirSync(join(dataDir, 'recordings'), { recursive: true });
  writeFileSync(join(dataDir, 'clips.json'), JSON.stringify([earlierClip], null, 2));
  writeFileSync(join(dataDir, 'recordings', `${EARLIER}.wav`), Buffer.alloc(32_044, 1));
  return { clips: readFileSync(join(dataDir, 'clips.json')), wav: readFileSync(join(dataDir, 'recordings', `${EARLIER}.wav`)) };
}

const mappedWindow = (title) => {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8', timeout: 20_000 });
  return found.status === 0 ? found.stdout.trim().split('\n')[0] || null : null;
};

async function until(check, what, ms = LONG) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A fresh root whose data folder is a file system of its own, `size` big, for `body(root, dataDir, app)`;
// `app.current` is the program it runs, whose output is shown when the body fails. Skipped where mounting
// is refused (not root).
async function withDataFolder(t, size, body) {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-disk-'));
  const dataDir = join(root, 'data', 'com.velnor.app');
  if (!mountData(dataDir, size)) {
    rmSync(root, { recursive: true, force: true });
    t.skip('mounting a small file system for the data folder needs root');
    return;
  }
  const app = { current: null };
  try {
    await body(root, dataDir, app);
  } catch (e) {
    console.log(`the program's output:\n${app.current?.lines.slice(-80).join('\n')}`);
    throw e;
  } finally {
    spawnSync('xdotool', ['keyup', 'Super_R'], { timeout: 20_000 });
    await app.current?.stop();
    unmount(dataDir);
    rmSync(root, { recursive: true, force: true });
  }
}

// Holds the trigger with the tone playing until the HUD says the disk no longer takes the dictation,
// then `more` ms longer; answers what the HUD said.
async function dictateUntilUnsaved(app, more) {
  const tone = playTone();
  try {
    keys('keydown', 'Super_R');
    await app.report('hud', 'heard', LONG);
    const said = await app.report('hud', 'unsaved', LONG);
    await sleep(more);
    return said;
  } finally {
    spawnSync('xdotool', ['keyup', 'Super_R'], { timeout: 20_000 });
    await tone.stop();
  }
}

test('a data folder that fills up during a dictation: told at once and when kept short, the recording completed at the next start', { skip: !services }, (t) =>
  withDataFolder(t, '1m', async (root, dataDir, app) => {
    const earlier = putEarlier(dataDir);
    const recordings = join(dataDir, 'recordings');
    app.current = launch(APP, root);
    await app.current.report('index', 'model', LONG);
    // About eight seconds in, the journal stops before the room its recording's WAV file and the clip
    // file need: said at once, while the dictation goes on being heard. The WAV file fills that room
    // within about two seconds more.
    assert.deepEqual(await dictateUntilUnsaved(app.current, 5000), { n: 1, line: NOT_KEPT_HUD, bars: 48, phase: 'recording' });

    const made = await app.current.report('index', 'clip', LONG);
    assert.equal(made.text, 'the answer is 42', 'the whole dictation is transcribed');
    assert.equal(made.hasAudio, false, 'its recording is not reported as kept');
    assert.deepEqual(await app.current.report('index', 'not_kept', LONG), { id: made.id, cause: 'recording: not enough free space left on the disk' });
    // The HUD, dismissed as after any dictation, comes back to say so and stays a while.
    assert.deepEqual(await app.current.report('hud', 'not_kept_shown', LONG), { n: 1, line: NOT_KEPT_HUD, leaving: false });
    assert.ok(mappedWindow('velnor HUD'), 'the HUD stays to say so');
    const notice = await app.current.report('index', 'notice', LONG);
    assert.equal(notice.text, 'A recording could not be saved to disk: recording: not enough free space left on the disk');

    // On disk: the earlier clip and its recording as they were, the new clip without audio (as reported),
    // no WAV file for it, and its journal for the next start.
    assert.deepEqual(readJson(join(dataDir, 'clips.json')), [made, earlierClip]);
    assert.ok(readFileSync(join(recordings, `${EARLIER}.wav`)).equals(earlier.wav));
    const journal = join(recordings, `${made.id}.partial`);
    assert.deepEqual(readdirSync(recordings).sort(), [`${EARLIER}.wav`, `${made.id}.partial`]);
    const journalBytes = statSync(journal).size;
    assert.equal((journalBytes - 10) % 4, 0, 'whole samples after the header');
    // The journal took the room its recording's files did not need (half of this disk, beside the
    // program's own files there): counting the WAV file twice, as the guard once did, stopped it at less
    // than a third.
    const disk = statfsSync(dataDir);
    assert.ok(journalBytes > 0.42 * disk.blocks * disk.bsize, `the journal stopped at ${journalBytes} bytes`);
    await app.current.stop();

    // The next start gives the clip the recording its journal holds.
    app.current = launch(APP, root);
    await app.current.report('index', 'model', LONG);
    await until(() => !existsSync(journal), 'the journal to be taken');
    assert.deepEqual(readJson(join(dataDir, 'clips.json')), [{ ...made, hasAudio: true }, earlierClip]);
    assert.equal(statSync(join(recordings, `${made.id}.wav`)).size, 44 + 2 * ((journalBytes - 10) / 4));
    assert.ok(readFileSync(join(recordings, `${EARLIER}.wav`)).equals(earlier.wav));
    assert.deepEqual(app.current.reportsOf('index', 'not_kept'), []);
  }));

test('a read-only data folder: told at once, and noticed when the hidden main window is shown', { skip: !services }, (t) =>
  withDataFolder(t, '4m', async (root, dataDir, app) => {
    const earlier = putEarlier(dataDir);
    assert.equal(spawnSync('mount', ['-o', 'remount,ro', dataDir], { timeout: 20_000 }).status, 0);
    app.current = launch(APP, root, {}, ['--start-minimized']);
    const running = app.current;
    // The hidden window's page hardly runs its timers: the model is seen loaded in the program's log.
    await until(() => running.lines.some((l) => l.startsWith('[transcribe] Parakeet TDT model loaded')), 'the model');
    assert.equal(mappedWindow('velnor'), null, 'the main window starts hidden');
    // No journal could be made: said from the start of the recording.
    assert.deepEqual(await dictateUntilUnsaved(running, 1000), { n: 1, line: NOT_KEPT_HUD, bars: 48, phase: 'recording' });
    const made = await running.report('index', 'clip', LONG);
    assert.equal(made.hasAudio, false);
    const cause = 'recording: Read-only file system; save clips: Read-only file system';
    assert.deepEqual(await running.report('index', 'not_kept', LONG), { id: made.id, cause });
    assert.deepEqual(await running.report('hud', 'not_kept_shown', LONG), { n: 1, line: NOT_KEPT_HUD, leaving: false });

    // The main window, hidden all along, shows the notice once it is shown (a second launch shows it),
    // over the onboarding here: the pages' own storage lies in the read-only folder too.
    const second = launch(APP, root);
    assert.equal(await new Promise((resolve) => second.child.on('exit', resolve)), 0);
    assert.deepEqual(await running.report('index', 'notice', LONG), { text: `A recording could not be saved to disk: ${cause}`, arrived: 'hidden', role: 'alert' });
    assert.equal(await running.report('index', 'onboarding', LONG), null);

    // Nothing on disk changed.
    assert.ok(readFileSync(join(dataDir, 'clips.json')).equals(earlier.clips));
    assert.ok(readFileSync(join(dataDir, 'recordings', `${EARLIER}.wav`)).equals(earlier.wav));
    assert.deepEqual(readdirSync(join(dataDir, 'recordings')), [`${EARLIER}.wav`]);
  }));

test('an import whose clip file cannot be written ends in its error on the page, with no card', { skip: !services || !DROP }, (t) =>
  withDataFolder(t, '4m', async (root, dataDir, app) => {
    const earlier = putEarlier(dataDir);
    const talk = join(root, 'talk.wav');
    assert.equal(spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', talk, 'synth', '2', 'sine', '440', 'vol', '0.5']).status, 0);
    app.current = launch(APP, root);
    const running = app.current;
    await running.report('index', 'model', LONG);
    // The disk fills up (another program's file) before the file is dropped.
    const free = statfsSync(dataDir);
    assert.equal(spawnSync('fallocate', ['-l', String(free.bavail * free.bsize), join(dataDir, 'filler')]).status, 0);
    assert.equal(statfsSync(dataDir).bavail, 0);

    await until(() => mappedWindow('velnor'), 'the main window');
    const drag = spawn(DROP, [mappedWindow('velnor'), talk], { stdio: ['pipe', 'pipe', 'inherit'] });
    const dragEnded = new Promise((resolve) => drag.on('exit', resolve));
    await new Promise((resolve) => drag.stdout.on('data', (d) => String(d).includes('hovering') && resolve()));
    drag.stdin.end('drop\n');
    assert.equal(await dragEnded, 0);
    const failed = await running.report('index', 'import_failed', LONG);
    assert.equal(failed.banner, "Couldn't transcribe the file: the transcript could not be saved: save clips: No space left on device");
    // No card, and none the core holds to show or to write later.
    assert.deepEqual(failed.cards, [EARLIER]);
    assert.deepEqual(failed.held, [EARLIER]);
    const reported = await running.report('index', 'not_kept', LONG);
    assert.equal(reported.cause, 'save clips: No space left on device');
    assert.ok(reported.id.startsWith('f'));
    assert.equal((await running.report('index', 'notice', LONG)).text, 'A recording could not be saved to disk: save clips: No space left on device');
    assert.deepEqual(running.reportsOf('index', 'clip'), [], 'no clip announced');
    assert.ok(readFileSync(join(dataDir, 'clips.json')).equals(earlier.clips));
  }));

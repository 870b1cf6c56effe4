// Nothing lost, in the real program with the real pages: a history holding one outsized clip still
// reaches the main view (the clip shown shortened, copied whole, its neighbours deletable), and a sound
// server killed while the key is held is told by the HUD, while the dictation keeps what it heard and
// the next one, once the server is back, works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

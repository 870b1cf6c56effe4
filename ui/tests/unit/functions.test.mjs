import { test } from 'node:test';
import assert from 'node:assert/strict';
import { comboLabel, splitKeys } from '../../src/runtime/shared.js';
import { presetsFor } from '../../src/runtime/presets.js';
import { appIconName, icon, ICON_NAMES } from '../../src/runtime/icons.js';
import { detectPlatform } from '../../src/runtime/platform.js';
import {
  FEED_CHARS,
  FEED_PAGE,
  SHOWN_TEXT_LIMIT,
  clipTime,
  countClips,
  dayLabel,
  feedSlice,
  firstImportable,
  groupByDay,
  normaliseClip,
  percentOf,
  qualifiesForImport,
  searchClips,
  shownText,
} from '../../src/lib/format.js';
import { elapsedText, meterStep, WEIGHTS } from '../../src/lib/meter.js';

// The day and time cases are local-time cases; CTest runs this with TZ=Europe/Berlin.
process.env.TZ ??= 'Europe/Berlin';
const words = { today: 'Today', yesterday: 'Yesterday' };
const at = (y, mo, d, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

test('splitKeys', () => {
  const cases = [
    ['Right ⌘', ['Right ⌘']],
    ['Left ⌥', ['Left ⌥']],
    ['⌥ Space', ['⌥', 'Space']],
    ['Ctrl Alt Space', ['Ctrl', 'Alt', 'Space']],
    ['⌘ ⇧ D', ['⌘', '⇧', 'D']],
    ['  Ctrl  D ', ['Ctrl', 'D']],
    ['', []],
    [undefined, []],
  ];
  for (const [combo, caps] of cases) assert.deepEqual(splitKeys(combo), caps, String(combo));
});

test('icons: 18 names, filled and stroked forms, unknown name empty', () => {
  assert.equal(ICON_NAMES.length, 18);
  assert.match(icon('mic', 20, 1.5), /width="20".*stroke-width="1.5".*stroke-linecap="round"/);
  assert.match(icon('drop', 28, 2, true), /fill="currentColor" stroke="none"/);
  assert.match(icon('nope'), /<svg[^>]*><\/svg>$/);
  const apps = [['Slack', 'slack'], ['Mail', 'mail'], ['Notes', 'notes'], ['velnor', 'drop'], ['Firefox', 'notes'], [null, 'notes']];
  for (const [name, want] of apps) assert.equal(appIconName(name), want);
});

test('platform detection', () => {
  const cases = [
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', { mac: true, win: false, linux: false }],
    ['Mozilla/5.0 (Windows NT 10.0; Win64)', { mac: false, win: true, linux: false }],
    ['Mozilla/5.0 (X11; Linux x86_64)', { mac: false, win: false, linux: true }],
    ['Mozilla/5.0 (X11; Ubuntu) AppleWebKit/605.1.15', { mac: false, win: false, linux: true }],
    ['Mozilla/5.0 (Linux aarch64)', { mac: false, win: false, linux: true }],
    ['', { mac: false, win: false, linux: false }],
  ];
  for (const [ua, want] of cases) assert.deepEqual(detectPlatform(ua), want, ua);
});

test('combo labels: Linux key names, other platforms unchanged', () => {
  const cases = [
    // stored text, Linux label
    ['Right ⌘', 'Right Super'],
    ['  Right ⌘ ', 'Right Super'],
    ['Right Cmd', 'Right Super'],
    ['⌥ Space', 'Alt Space'],
    ['⌃ Space', 'Ctrl Space'],
    ['⌘ ⇧ D', 'Super Shift D'],
    ['⌥ ⇧ Space', 'Alt Shift Space'],
    ['Option Control Cmd Win D', 'Alt Ctrl Super Super D'],
    ['Ctrl Alt Space', 'Ctrl Alt Space'],
    ['Ctrl  Shift\tSpace ', 'Ctrl Shift Space'],
    ['Super Shift A', 'Super Shift A'],
    ['Right ⌥', 'Right Alt'],
    ['ctrl d', 'ctrl d'],
    ['', ''],
  ];
  for (const [combo, linux] of cases) {
    assert.equal(comboLabel(combo, true), linux, combo);
    assert.equal(comboLabel(combo, false), combo, `${combo} off Linux`);
  }
  assert.equal(comboLabel(undefined, true), '');
  // The label's caps: the modifier-only trigger stays one cap.
  assert.deepEqual(splitKeys(comboLabel('Right ⌘', true)), ['Right Super']);
  assert.deepEqual(splitKeys(comboLabel('⌘ ⇧ D', true)), ['Super', 'Shift', 'D']);
});

test('hotkey presets per platform', () => {
  const cases = [
    [{ mac: true }, ['Right ⌘', '⌥ Space', '⌃ Space', '⌘ ⇧ D'], ['⌥ ⇧ Space', '⌃ ⇧ Space', '⌘ ⇧ A']],
    [{ linux: true }, ['Right ⌘', 'Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'], ['Ctrl Shift Space', 'Ctrl Alt A', 'Ctrl Shift A']],
    [{ win: true }, ['Ctrl Alt Space', 'Ctrl Shift Space', 'Ctrl Alt D'], ['Ctrl Shift Space', 'Ctrl Alt A', 'Ctrl Shift A']],
  ];
  for (const [platform, dictation, assistant] of cases) {
    assert.deepEqual(presetsFor(platform), { dictation, assistant }, JSON.stringify(platform));
  }
});

test('day label', () => {
  const now = at(2026, 3, 10, 0, 1);
  const cases = [
    [at(2026, 3, 9, 23, 59), 'Yesterday'],
    [at(2026, 3, 10, 0, 0), 'Today'],
    [at(2026, 3, 11, 9, 0), 'Today'], // a clock set back: future clips count as today
    [at(2026, 3, 8, 12), 'Mar 8'],
    [at(2025, 3, 3, 12), 'Mar 3, 2025'],
  ];
  for (const [ms, want] of cases) assert.equal(dayLabel(ms, now, 'en-US', words), want);
  // Across the spring-forward night (a 23-hour day) the rounding still gives one day.
  assert.equal(dayLabel(at(2026, 3, 28, 22), at(2026, 3, 29, 23), 'en-US', words), 'Yesterday');
  assert.equal(dayLabel(at(2026, 10, 24, 22), at(2026, 10, 25, 23), 'en-US', words), 'Yesterday');
  assert.equal(dayLabel(at(2025, 3, 3), now, 'de', words), '3. März 2025');
});

test('clip time', () => {
  const cases = [
    [at(2026, 1, 1, 9, 5), 'en', '9:05 AM'],
    [at(2026, 1, 1, 21, 5), 'en', '9:05 PM'],
    [at(2026, 1, 1, 0, 0), 'en', '12:00 AM'],
    [at(2026, 1, 1, 12, 30), 'en', '12:30 PM'],
    [at(2026, 1, 1, 9, 5), 'de', '9:05'],
    [at(2026, 1, 1, 21, 5), 'de', '21:05'],
    [at(2026, 1, 1, 0, 7), 'ru', '0:07'],
  ];
  for (const [ms, lang, want] of cases) assert.equal(clipTime(ms, lang), want);
});

test('normalising clip records, including bad input', () => {
  const now = 1_700_000_000_000;
  const cases = [
    [
      { id: 'r1', text: 'hi', raw: 'uh hi', empty: false, app: 'Slack', dur: '0:04', hasAudio: true, createdAt: 5 },
      { id: 'r1', text: 'hi', raw: 'uh hi', empty: false, app: 'Slack', dur: '0:04', hasAudio: true, createdAt: 5, fresh: false },
    ],
    [
      { id: 'r2', text: 'x', raw: '', app: '', dur: '', createdAt: 0 },
      { id: 'r2', text: 'x', empty: false, app: null, dur: '0:00', hasAudio: false, createdAt: now, fresh: false },
    ],
    [
      { id: 7, text: 42, empty: 'yes', app: 3, hasAudio: 1, createdAt: 'soon', raw: ['a'] },
      { id: '7', text: '', empty: false, app: null, dur: '0:00', hasAudio: false, createdAt: now, fresh: false },
    ],
    [null, { id: '', text: '', empty: false, app: null, dur: '0:00', hasAudio: false, createdAt: now, fresh: false }],
    ['text', { id: '', text: '', empty: false, app: null, dur: '0:00', hasAudio: false, createdAt: now, fresh: false }],
  ];
  for (const [record, want] of cases) assert.deepEqual(normaliseClip(record, now), want, JSON.stringify(record));
});

test('search, count and day groups', () => {
  const now = at(2026, 3, 10, 12);
  const clips = [
    { id: 'a', text: 'Hello there', empty: false, createdAt: at(2026, 3, 10, 9) },
    { id: 'b', text: 'hello (no voice)', empty: true, createdAt: at(2026, 3, 10, 8) },
    { id: 'c', text: 'Goodbye', raw: 'hello goodbye', empty: false, createdAt: at(2026, 3, 9, 9) },
    { id: 'd', text: 'oh HELLO', empty: false, createdAt: at(2026, 3, 9, 8) },
    { id: 'e', text: 'later', empty: false, createdAt: at(2026, 3, 10, 7) },
  ];
  assert.equal(searchClips(clips, '   '), clips);
  assert.deepEqual(searchClips(clips, '  Hello ').map((c) => c.id), ['a', 'd']);
  assert.deepEqual(searchClips(clips, 'zzz'), []);
  assert.equal(countClips(clips), 4);
  const groups = groupByDay(clips, now, 'en-US', words);
  assert.deepEqual(groups.map((g) => [g.label, g.clips.map((c) => c.id)]), [
    ['Today', ['a', 'b', 'e']],
    ['Yesterday', ['c', 'd']],
  ]);
});

test('shown text: whole up to the limit, then cut before a split code point', () => {
  const emoji = '\u{1F600}'; // two UTF-16 units
  const cases = [
    ['short', 4, { text: 'shor', cut: true }],
    ['four', 4, { text: 'four', cut: false }],
    ['', 4, { text: '', cut: false }],
    [`ab${emoji}c`, 3, { text: 'ab', cut: true }],
    [`abc${emoji}`, 5, { text: `abc${emoji}`, cut: false }],
    [`a${emoji}${emoji}`, 4, { text: `a${emoji}`, cut: true }],
    [undefined, 4, { text: '', cut: false }],
  ];
  for (const [text, limit, want] of cases) assert.deepEqual(shownText(text, limit), want, `${text} / ${limit}`);
  const huge = 'x'.repeat(50_000_000);
  assert.deepEqual(shownText(huge), { text: huge.slice(0, SHOWN_TEXT_LIMIT), cut: true });
});

test('feed pages: so many cards, or so many shown characters, whichever comes first', () => {
  const clip = (n) => ({ text: 'x'.repeat(n) });
  const small = Array.from({ length: 3 * FEED_PAGE }, () => clip(10));
  assert.equal(feedSlice(small, 1).length, FEED_PAGE);
  assert.equal(feedSlice(small, 2).length, 2 * FEED_PAGE);
  assert.equal(feedSlice(small, 9).length, small.length);
  // Outsized clips count with what a card shows of them.
  const long = Array.from({ length: 30 }, () => clip(3 * SHOWN_TEXT_LIMIT));
  const perPage = FEED_CHARS / SHOWN_TEXT_LIMIT;
  assert.equal(feedSlice(long, 1).length, perPage);
  assert.equal(feedSlice(long, 2).length, 2 * perPage);
  // A clip far over the budget counts only with what its card shows.
  assert.equal(feedSlice([clip(10 * FEED_CHARS), clip(1)], 1).length, 2);
  assert.deepEqual(feedSlice([], 1), []);
});

test('import extensions', () => {
  const yes = ['/a/b.wav', 'x.MP3', 'c.m4a', 'd.aac', 'e.FLAC', 'f.ogg', 'g.aiff', 'h.caf', 'wav'];
  const no = ['a.txt', 'a.wav.txt', 'a.mp4', 'a', '/dir.wav/file', 'a.opus', ''];
  for (const p of yes) assert.ok(qualifiesForImport(p), p);
  for (const p of no) assert.ok(!qualifiesForImport(p), p);
  assert.equal(firstImportable(['a.txt', 'b.MP3', 'c.wav']), 'b.MP3');
  assert.equal(firstImportable(['a.txt']), null);
  assert.equal(firstImportable('b.mp3'), null);
  assert.equal(firstImportable([5, 'x.ogg']), 'x.ogg');
});

test('percentages', () => {
  const cases = [[0.237, 24], [0, 0], [1, 100], [0.005, 1], [undefined, 0], ['0.5', 50], [null, 0], ['x', 0]];
  for (const [f, want] of cases) assert.equal(percentOf(f), want, String(f));
});

test('meter weights and steps', () => {
  assert.equal(WEIGHTS.length, 48);
  assert.ok(Math.abs(WEIGHTS[0] - 0.35) < 1e-12 && Math.abs(WEIGHTS[47] - 0.35) < 1e-12);
  assert.ok(Math.abs(WEIGHTS[23] - WEIGHTS[24]) < 1e-12 && WEIGHTS[23] > 0.98);

  // Constant 0.3: the peak reaches 0.3 at once, t = 1, bars follow the random factor.
  let peak = 0.05;
  for (let i = 0; i < 50; i += 1) ({ peak } = meterStep(peak, 0.3));
  assert.equal(peak, 0.3);
  const low = meterStep(peak, 0.3, () => 0).heights;
  const high = meterStep(peak, 0.3, () => 0.999999).heights;
  // The two middle bars weigh 0.986 (the exact middle, 23.5, falls between them).
  assert.ok(Math.abs(low[23] - (6 + 94 * WEIGHTS[23] * 0.8)) < 1e-9 && low[23] > 80);
  assert.equal(high[23], 100);
  assert.ok(Math.abs(low[0] - (6 + 94 * 0.35 * 0.8)) < 1e-9);

  const cases = [
    ['silence', 0.05, 0, 0.05 * 0.992],
    ['below the knee', 1.0, 0.1, 0.992],
    ['quiet floor', 0.01, 0.005, 0.02],
  ];
  for (const [name, p, v, wantPeak] of cases) {
    const step = meterStep(p, v, Math.random);
    assert.ok(Math.abs(step.peak - wantPeak) < 1e-12, name);
    if (name !== 'quiet floor') assert.ok(step.heights.every((h) => h === 6), name);
  }
  // Mistyped levels count as silence rather than spreading NaN into the bars.
  assert.ok(meterStep(0.5, Number('x')).heights.every((h) => h === 6));
});

test('elapsed-time text', () => {
  const cases = [[0, '0:00'], [999, '0:00'], [7_000, '0:07'], [59_999, '0:59'], [60_000, '1:00'], [65_000, '1:05'], [720_000, '12:00'], [-5, '0:00']];
  for (const [ms, want] of cases) assert.equal(elapsedText(ms), want);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP_KEYS, pickLanguage, saysPc, tables, translate } from '../../src/runtime/i18n.js';
import { detectPlatform } from '../../src/runtime/platform.js';

const en = tables.en;
const GROUP_SIZES = { hud: 10, panel: 3, clip: 11, main: 19, import: 6, settings: 27, onb: 69 };

test('every table has the same 145 keys in the same order', () => {
  const keys = Object.keys(en);
  assert.equal(keys.length, 145);
  for (const [lang, table] of Object.entries(tables)) assert.deepEqual(Object.keys(table), keys, lang);
  const groups = {};
  for (const k of keys) groups[k.split('.')[0]] = (groups[k.split('.')[0]] ?? 0) + 1;
  assert.deepEqual(groups, GROUP_SIZES);
});

test('translations are real: non-empty, and mostly different from English', () => {
  for (const [lang, table] of Object.entries(tables)) {
    if (lang === 'en') continue;
    let same = 0;
    for (const [k, v] of Object.entries(table)) {
      assert.ok(typeof v === 'string' && v.trim() !== '', `${lang} ${k}`);
      if (v === en[k]) same += 1;
    }
    // A few texts are the same word in some languages ("Original", "wss://…").
    assert.ok(same < 8, `${lang} has ${same} texts equal to English`);
  }
});

test('markup only in the markup keys, and present in each of them in every language', () => {
  for (const [lang, table] of Object.entries(tables)) {
    for (const [k, v] of Object.entries(table)) {
      if (MARKUP_KEYS.has(k)) assert.match(v, /<(span class="it"|b)>?/, `${lang} ${k}`);
      else assert.doesNotMatch(v, /[<>]/, `${lang} ${k}`);
    }
  }
});

test('"{os}" appears in the same keys in every language', () => {
  const withOs = Object.keys(en).filter((k) => en[k].includes('{os}'));
  assert.deepEqual(withOs, ['onb.s0.lead', 'onb.s4.lead_fail', 'onb.s4.lead']);
  for (const [lang, table] of Object.entries(tables)) {
    assert.deepEqual(Object.keys(table).filter((k) => table[k].includes('{os}')), withOs, lang);
  }
});

test('telling rows', () => {
  const rows = {
    'hud.listening': ['Listening…', 'Слушаю…', "J'écoute…", 'Ich höre…', 'Escuchando…', 'Ik luister…'],
    'main.flurps': ['flurps', 'записей', 'enregistrements', 'Aufnahmen', 'grabaciones', 'opnames'],
    'clip.today': ['Today', 'Сегодня', "Aujourd'hui", 'Heute', 'Hoy', 'Vandaag'],
  };
  const langs = ['en', 'ru', 'fr', 'de', 'es', 'nl'];
  for (const [key, texts] of Object.entries(rows)) {
    langs.forEach((lang, i) => assert.equal(translate(lang, key, false), texts[i], `${lang} ${key}`));
  }
});

test('translate: fallbacks and the platform word', () => {
  const ru = tables.ru;
  const saved = ru['clip.play'];
  delete ru['clip.play'];
  try {
    assert.equal(translate('ru', 'clip.play', false), 'Play');
  } finally {
    ru['clip.play'] = saved;
  }
  assert.equal(translate('ru', 'no.such.key', false), 'no.such.key');
  assert.equal(translate('xx', 'clip.copy', false), 'Copy');
  const cases = [
    ['nl', true, 'pc'],
    ['nl', false, 'Mac'],
    ['ru', true, 'ПК'],
    ['en', true, 'PC'],
    ['de', true, 'PC'],
    ['fr', false, 'Mac'],
  ];
  for (const [lang, win, word] of cases) {
    const text = translate(lang, 'onb.s0.lead', win);
    assert.ok(!text.includes('{os}'));
    assert.ok(text.includes(` ${word}`), `${lang} win=${win}: ${text}`);
  }
  assert.ok(!translate('nl', 'onb.s0.lead', true).includes('Mac'));
});

test('the platform word follows the user agent, Linux saying what Windows says', () => {
  const agents = [
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'Mac'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'PC'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'PC'],
  ];
  for (const [agent, word] of agents) {
    const text = translate('en', 'onb.s0.lead', saysPc(detectPlatform(agent)));
    assert.ok(text.includes(`your ${word}.`), `${agent}: ${text}`);
  }
});

test('language at start', () => {
  const cases = [
    ['de', 'en-US', 'de'],
    ['pt', 'es-ES', 'es'],
    [null, 'en-GB', 'en'],
    [null, 'ja-JP', 'en'],
    [null, 'NL-be', 'nl'],
    ['', 'ru', 'ru'],
    [null, '', 'en'],
    [null, undefined, 'en'],
  ];
  for (const [stored, browser, want] of cases) assert.equal(pickLanguage(stored, browser), want, `${stored}/${browser}`);
});

import { signal } from '@preact/signals';
import en from './messages/en.js';
import ru from './messages/ru.js';
import fr from './messages/fr.js';
import de from './messages/de.js';
import es from './messages/es.js';
import nl from './messages/nl.js';
import { platform } from './platform.js';

export const tables = { en, ru, fr, de, es, nl };
export const LANGUAGES = ['en', 'ru', 'fr', 'de', 'es', 'nl'];
export const STORAGE_KEY = 'vn_lang';

// Keys whose texts carry markup and are inserted as HTML; all others are plain text.
export const MARKUP_KEYS = new Set([
  'onb.s0.h1',
  'onb.s1.h1',
  'onb.s2.h1',
  'onb.s3.h1',
  'onb.s3.lead',
  'onb.s4.h1',
  'onb.s5.h1',
  'onb.s5.h1_done',
  'onb.cl.h1',
]);

const WINDOWS_WORD = { en: 'PC', fr: 'PC', de: 'PC', es: 'PC', ru: 'ПК', nl: 'pc' };

export function osWord(lang, win) {
  return win ? (WINDOWS_WORD[lang] ?? 'PC') : 'Mac';
}

// A Linux machine is a PC too: the word for Windows reads right there, "Mac" would not.
export function saysPc(p) {
  return p.win || p.linux;
}

// The pure lookup behind `t`: current table, then English, then the key itself.
export function translate(lang, key, win = saysPc(platform)) {
  const table = tables[lang] ?? en;
  let text = table[key] ?? en[key] ?? key;
  if (text.includes('{os}')) text = text.split('{os}').join(osWord(lang, win));
  return text;
}

// The stored choice wins; then the browser language's first two letters; then English.
export function pickLanguage(stored, browserLanguage) {
  if (typeof stored === 'string' && LANGUAGES.includes(stored)) return stored;
  const prefix = String(browserLanguage ?? '').toLowerCase().slice(0, 2);
  if (prefix !== 'en' && LANGUAGES.includes(prefix)) return prefix;
  return 'en';
}

function readStored() {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

const browserLanguage = typeof navigator === 'undefined' ? '' : navigator.language;
export const language = signal(pickLanguage(readStored(), browserLanguage));

export function setLanguage(code) {
  if (!LANGUAGES.includes(code)) return;
  language.value = code;
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, code);
  } catch {
    // Storage may be unavailable (private mode, quota); the choice still applies to this page.
  }
}

// Reading `language.value` here subscribes the rendering component to language changes.
export function t(key) {
  return translate(language.value, key);
}

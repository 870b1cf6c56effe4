// Pure helpers of the history view: clip normalisation, search, counting,
// day groups and the clip times.

const DAY_MS = 86_400_000;
export const IMPORT_EXTENSIONS = ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg', 'aiff', 'caf'];

const isText = (v) => typeof v === 'string';

// Turns a ClipRecord from the core (possibly incomplete or mistyped) into a view clip.
export function normaliseClip(record, now = Date.now()) {
  const r = record && typeof record === 'object' ? record : {};
  const createdAt = Number.isFinite(r.createdAt) && r.createdAt !== 0 ? r.createdAt : now;
  const clip = {
    id: isText(r.id) ? r.id : r.id == null ? '' : String(r.id),
    text: isText(r.text) ? r.text : '',
    empty: r.empty === true,
    app: isText(r.app) && r.app !== '' ? r.app : null,
    dur: isText(r.dur) && r.dur !== '' ? r.dur : '0:00',
    hasAudio: r.hasAudio === true,
    createdAt,
    fresh: false,
  };
  if (isText(r.raw) && r.raw !== '') clip.raw = r.raw;
  return clip;
}

// A card lays out at most this many characters of a clip's text: a longer text is shown shortened,
// while the card's Copy still takes all of it. Far above any transcript (an hour of speech is some
// 50,000 characters), far below what stalls the page: a text of tens of megabytes takes the web
// process minutes to lay out, and the whole history stays unseen meanwhile.
export const SHOWN_TEXT_LIMIT = 100_000;

// The part of `text` a card shows, cut before a code point that would not fit.
export function shownText(text, limit = SHOWN_TEXT_LIMIT) {
  const whole = String(text ?? '');
  if (whole.length <= limit) return { text: whole, cut: false };
  const last = whole.charCodeAt(limit - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit; // a high surrogate opens a pair
  return { text: whole.slice(0, end), cut: true };
}

// The feed shows cards a page at a time: up to `FEED_PAGE` cards per page and, so that many long
// clips do not stall the page either, up to `FEED_CHARS` shown characters per page.
export const FEED_PAGE = 200;
export const FEED_CHARS = 1_000_000;
export function feedSlice(clips, pages) {
  const cards = pages * FEED_PAGE;
  const budget = pages * FEED_CHARS;
  let chars = 0;
  let n = 0;
  while (n < clips.length && n < cards) {
    chars += Math.min(clips[n].text.length, SHOWN_TEXT_LIMIT);
    if (chars > budget) break;
    n += 1;
  }
  return clips.slice(0, n);
}

export function searchClips(clips, searchText) {
  const q = String(searchText ?? '').trim().toLowerCase();
  if (q === '') return clips;
  return clips.filter((c) => !c.empty && c.text.toLowerCase().includes(q));
}

export function countClips(clips) {
  let n = 0;
  for (const c of clips) if (!c.empty) n += 1;
  return n;
}

function localMidnight(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Whole days between today and the clip's day; rounding absorbs 23- and 25-hour days.
export function daysAgo(ms, now = Date.now()) {
  return Math.round((localMidnight(now) - localMidnight(ms)) / DAY_MS);
}

const dateFormats = new Map();
function dateFormat(lang, withYear) {
  const key = `${lang}|${withYear}`;
  let f = dateFormats.get(key);
  if (!f) {
    const options = { month: 'short', day: 'numeric' };
    if (withYear) options.year = 'numeric';
    // English follows the system's default locale; the others their own language.
    f = new Intl.DateTimeFormat(lang === 'en' ? undefined : lang, options);
    dateFormats.set(key, f);
  }
  return f;
}

// `words` gives the translated "Today" and "Yesterday".
export function dayLabel(ms, now, lang, words) {
  const n = daysAgo(ms, now);
  if (n <= 0) return words.today;
  if (n === 1) return words.yesterday;
  const withYear = new Date(ms).getFullYear() !== new Date(now).getFullYear();
  return dateFormat(lang, withYear).format(new Date(ms));
}

export function clipTime(ms, lang) {
  const d = new Date(ms);
  const h = d.getHours();
  const mm = String(d.getMinutes()).padStart(2, '0');
  if (lang === 'en') return `${h % 12 === 0 ? 12 : h % 12}:${mm} ${h < 12 ? 'AM' : 'PM'}`;
  return `${h}:${mm}`;
}

export function groupByDay(clips, now, lang, words) {
  const groups = [];
  const byLabel = new Map();
  for (const clip of clips) {
    const label = dayLabel(clip.createdAt, now, lang, words);
    let group = byLabel.get(label);
    if (!group) {
      group = { label, clips: [] };
      byLabel.set(label, group);
      groups.push(group);
    }
    group.clips.push(clip);
  }
  return groups;
}

export function qualifiesForImport(path) {
  const text = String(path ?? '');
  const dot = text.lastIndexOf('.');
  const ext = (dot < 0 ? text : text.slice(dot + 1)).toLowerCase();
  return IMPORT_EXTENSIONS.includes(ext);
}

export function firstImportable(paths) {
  if (!Array.isArray(paths)) return null;
  return paths.find((p) => typeof p === 'string' && qualifiesForImport(p)) ?? null;
}

// A fraction 0..1 as a whole percentage; missing or mistyped counts as 0.
export function percentOf(fraction) {
  const f = Number(fraction);
  return Number.isFinite(f) ? Math.round(f * 100) : 0;
}

export function baseName(path) {
  const text = String(path ?? '');
  const slash = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return slash < 0 ? text : text.slice(slash + 1);
}

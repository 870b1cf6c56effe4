import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { language, t } from '../runtime/i18n.js';
import { countClips, feedSlice, firstImportable, groupByDay, normaliseClip, percentOf, searchClips } from '../lib/format.js';
import { ignore } from '../runtime/shared.js';
import { Icon, KeyCaps } from '../components/common.jsx';
import { Settings } from '../settings/Settings.jsx';
import { ClipCard } from './ClipCard.jsx';
import { notKeptCauses } from './notKept.js';
import { offeredUpdate } from './updateOffer.js';

const HIDDEN = { shown: false, error: false, text: '', percent: null };
const BANNER_ERROR_MS = 6000;
const FRESH_MS = 1300;

function Banner({ kind, banner, children }) {
  if (!banner.shown) return null;
  return (
    <div class={`banner banner-${kind} ${banner.error ? 'error' : ''}`} role="status">
      <div class="banner-row">
        <span class="banner-text">{banner.text}</span>
        {children}
      </div>
      {banner.percent != null && (
        <div class="bar">
          <div class="bar-fill" style={{ width: `${banner.percent}%` }} />
        </div>
      )}
    </div>
  );
}

// One pending timer per owner; a newer call replaces the older one.
function useTimeout() {
  const ref = useRef(null);
  useEffect(() => () => clearTimeout(ref.current), []);
  return (fn, ms) => {
    clearTimeout(ref.current);
    ref.current = setTimeout(fn, ms);
  };
}

export function MainView({ hotkey }) {
  const [section, setSection] = useState('history');
  const [clips, setClips] = useState([]);
  const [search, setSearch] = useState('');
  const [hudOpen, setHudOpen] = useState(false);
  const [modelBanner, setModelBanner] = useState(HIDDEN);
  // What installing has made of the banner; until then it offers the announced release.
  const [installing, setInstalling] = useState(null);
  const [importBanner, setImportBanner] = useState(HIDDEN);
  const [dragging, setDragging] = useState(false);
  const hideImportLater = useTimeout();
  const freshTimers = useRef(new Set());
  // Pages of the feed shown: one more as the user scrolls near its end, so that a long history costs
  // no more to show than its first screens.
  const [pages, setPages] = useState(1);
  const sentinel = useRef(null);
  const searchField = useRef(null);

  const showImportError = (text) => {
    setImportBanner({ shown: true, error: true, text: t('import.failed') + text, percent: null });
    hideImportLater(() => setImportBanner(HIDDEN), BANNER_ERROR_MS);
  };

  useEffect(() => {
    invoke('get_clips').then(
      (records) => {
        const now = Date.now();
        setClips(Array.isArray(records) ? records.map((r) => normaliseClip(r, now)) : []);
      },
      () => setClips([]),
    );
    const off = [
      listen('clip', (record) => {
        const clip = normaliseClip(record);
        if (clip.empty && clip.text === '') clip.text = t('main.no_voice');
        clip.fresh = true;
        setClips((list) => [clip, ...list]);
        // The search field keeps what it holds while it has the focus: a dictation into it is typed
        // before its clip arrives, and its keys may still be landing. (Without a window manager the
        // page never counts as focused, so the window's focus cannot tell.)
        if (document.activeElement !== searchField.current) setSearch('');
        setPages(1);
        const timer = setTimeout(() => {
          freshTimers.current.delete(timer);
          setClips((list) => list.map((c) => (c.id === clip.id && c.fresh ? { ...c, fresh: false } : c)));
        }, FRESH_MS);
        freshTimers.current.add(timer);
      }),
      listen('hud-open', () => setHudOpen(true)),
      listen('hud-close', () => setHudOpen(false)),
      listen('model-status', (status) => {
        const state = status && typeof status === 'object' ? status.state : undefined;
        if (state === 'downloading') {
          const percent = percentOf(status.pct ?? 0);
          setModelBanner({ shown: true, error: false, text: `${t('main.model_downloading')} ${percent}%`, percent });
        } else if (state === 'failed') {
          setModelBanner({ shown: true, error: true, text: t('main.model_failed'), percent: 0 });
        } else {
          setModelBanner(HIDDEN);
        }
      }),
      listen('import-status', (status) => {
        const s = status && typeof status === 'object' ? status : {};
        const file = typeof s.file === 'string' ? s.file : '';
        if (s.phase === 'decoding') {
          setImportBanner({ shown: true, error: false, text: `${t('import.preparing')} ${file}…`, percent: null });
        } else if (s.phase === 'transcribing') {
          const percent = percentOf(s.pct ?? 0);
          setImportBanner({ shown: true, error: false, text: `${t('import.transcribing')} ${file} — ${percent}%`, percent });
        } else if (s.phase === 'error') {
          showImportError(typeof s.error === 'string' ? s.error : '');
        } else if (s.phase === 'done' && typeof s.error === 'string') {
          // The clip is stored, but of less than the whole file (it ended early while it was read).
          setImportBanner({ shown: true, error: true, text: t('import.partial') + s.error, percent: null });
          hideImportLater(() => setImportBanner(HIDDEN), BANNER_ERROR_MS);
        } else {
          setImportBanner(HIDDEN);
        }
      }),
      listen('drag-enter', (p) => setDragging(firstImportable(p?.paths) !== null)),
      listen('drag-leave', () => setDragging(false)),
      listen('drag-drop', (p) => {
        setDragging(false);
        const path = firstImportable(p?.paths);
        if (path !== null) invoke('import_file', { path }).catch((error) => showImportError(String(error)));
      }),
    ];

    // The modifier-only trigger needs accessibility; start its listener once it is granted.
    const poll = setInterval(() => {
      invoke('check_accessibility').then(
        (granted) => {
          if (granted !== true) return;
          clearInterval(poll);
          invoke('start_modkey_listener').catch(ignore);
        },
        ignore,
      );
    }, 2000);
    return () => {
      off.forEach((unlisten) => unlisten());
      clearInterval(poll);
      freshTimers.current.forEach(clearTimeout);
    };
  }, []);

  const lang = language.value;
  const shown = useMemo(() => searchClips(clips, search), [clips, search]);
  const count = useMemo(() => countClips(clips), [clips]);
  const visible = useMemo(() => feedSlice(shown, pages), [shown, pages]);
  const groups = useMemo(
    () => groupByDay(visible, Date.now(), lang, { today: t('clip.today'), yesterday: t('clip.yesterday') }),
    [visible, lang],
  );
  const more = shown.length > visible.length;

  useEffect(() => {
    if (!more || !sentinel.current) return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setPages((n) => n + 1);
      },
      { root: sentinel.current.closest('.content'), rootMargin: '800px 0px' },
    );
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [more, pages, section]);

  const remove = (id) => {
    setClips((list) => list.filter((c) => c.id !== id));
    invoke('delete_recording', { id }).catch(ignore);
  };
  const offered = offeredUpdate.value;
  // Why a clip or its recording did not reach the disk, by clip id: told before the clip's own event.
  const notKept = notKeptCauses.value;
  const update =
    offered === null
      ? { shown: false, text: '', busy: false }
      : { shown: true, busy: false, text: `velnor ${offered} ${t('main.update_available')}`, ...installing };
  const install = () => {
    setInstalling({ busy: true, text: t('main.updating') });
    invoke('install_update').catch((error) =>
      setInstalling({ busy: false, text: t('main.update_failed') + String(error) }),
    );
  };

  let feed;
  if (groups.length > 0) {
    feed = groups.map((g) => (
      <section class="day" key={g.label}>
        <h2 class="day-label">{g.label}</h2>
        {g.clips.map((clip) => (
          <ClipCard key={clip.id} clip={clip} notKept={notKept[clip.id]} onDelete={remove} />
        ))}
      </section>
    ));
  } else if (search.trim() !== '') {
    feed = <p class="feed-empty no-match">{t('main.no_match_pre') + search + t('main.no_match_post')}</p>;
  } else {
    feed = (
      <div class="feed-empty">
        <p>{t('main.empty_line1')}</p>
        <p>
          {t('main.empty_hold')} <KeyCaps combo={hotkey} /> {t('main.empty_tail')}
        </p>
      </div>
    );
  }

  return (
    <div class="app">
      <header class="titlebar" data-drag-region>
        <span class="wordmark">
          <Icon name="drop" size={14} filled /> velnor
        </span>
      </header>
      <div class="body">
        <nav class="sidebar">
          <button class={`nav ${section === 'history' ? 'active' : ''}`} onClick={() => setSection('history')}>
            <Icon name="history" size={16} /> {t('main.nav_history')}
          </button>
          <button class={`nav ${section === 'settings' ? 'active' : ''}`} onClick={() => setSection('settings')}>
            <Icon name="settings" size={16} /> {t('settings.title')}
          </button>
          {/* The standard application menu's Quit, which Linux desktops do not have; also the way out
              where no status-bar item shows. */}
          <button class="nav quit" onClick={() => invoke('quit_app').catch(ignore)}>
            <Icon name="x" size={16} /> {t('main.quit')}
          </button>
        </nav>
        <main class="content">
          {section === 'settings' ? (
            <Settings embedded onClose={() => setSection('history')} />
          ) : (
            <div class="history">
              <div class="searchbar">
                <Icon name="search" size={15} />
                <input
                  ref={searchField}
                  type="search"
                  placeholder={t('main.search_placeholder')}
                  value={search}
                  onInput={(e) => {
                    setSearch(e.currentTarget.value);
                    setPages(1);
                  }}
                />
                <span class="pill count">{`${count} ${t('main.flurps')}`}</span>
              </div>
              <Banner kind="model" banner={modelBanner} />
              {update.shown && (
                <div class="banner banner-update" role="status">
                  <div class="banner-row">
                    <span class="banner-text">{update.text}</span>
                    <button class="btn small primary" disabled={update.busy} onClick={install}>
                      {t('main.install_restart')}
                    </button>
                  </div>
                </div>
              )}
              <Banner kind="import" banner={importBanner} />
              <div class="feed">
                {feed}
                {more && <div class="feed-more" ref={sentinel} />}
              </div>
            </div>
          )}
        </main>
      </div>
      <button
        class={`dictate ${hudOpen ? 'hidden' : ''}`}
        title={t('main.start_dictation_title')}
        aria-hidden={hudOpen ? 'true' : undefined}
        tabIndex={hudOpen ? -1 : 0}
        // The transcript is typed where the keyboard focus is, often this window: a focused button would
        // take its spaces for presses and start another recording. A click leaves the focus where it was;
        // a key press lets go of it.
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.currentTarget.blur();
          invoke('start_dictation').catch(ignore);
        }}
      >
        <Icon name="mic" size={16} /> {t('main.dictate')} <KeyCaps combo={hotkey} />
      </button>
      {dragging && (
        <div class="drop-overlay">
          <Icon name="mic" size={34} />
          <p class="drop-hint">{t('import.drop_hint')}</p>
          <p class="drop-sub">{t('import.drop_sub')}</p>
        </div>
      )}
    </div>
  );
}

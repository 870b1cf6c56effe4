import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { countClips } from '../lib/format.js';
import { ignore } from '../runtime/shared.js';
import { Icon, KeyCaps } from '../components/common.jsx';
import { Settings } from '../settings/Settings.jsx';
import { Banner } from './Banner.jsx';
import { ClipFeed, useFeedView } from './ClipFeed.jsx';
import { DropOverlay, useFileDrop } from './FileDrop.jsx';
import { useImportBanner } from './importBanner.js';
import { useModelBanner } from './modelBanner.js';
import { useModifierListenerStart } from './modifierListener.js';
import { notKeptCauses } from './notKept.js';
import { UpdateBanner, useUpdateOffer } from './UpdateBanner.jsx';
import { useClipFeed } from './useClipFeed.js';

export function MainView({ hotkey }) {
  const [section, setSection] = useState('history');
  const [search, setSearch] = useState('');
  // Pages of the feed shown; back to the first with every new clip and every change of the search.
  const [pages, setPages] = useState(1);
  const searchField = useRef(null);
  const { clips, remove } = useClipFeed(() => {
    // The search field keeps what it holds while it has the focus: a dictation into it is typed
    // before its clip arrives, and its keys may still be landing. (Without a window manager the
    // page never counts as focused, so the window's focus cannot tell.)
    if (document.activeElement !== searchField.current) setSearch('');
    setPages(1);
  });
  const [hudOpen, setHudOpen] = useState(false);
  useEffect(() => {
    const off = [listen('hud-open', () => setHudOpen(true)), listen('hud-close', () => setHudOpen(false))];
    return () => off.forEach((unlisten) => unlisten());
  }, []);
  const modelBanner = useModelBanner();
  const { update, install } = useUpdateOffer();
  const importBanner = useImportBanner();
  const dragging = useFileDrop(importBanner.showError);
  useModifierListenerStart();

  const view = useFeedView(clips, search, pages);
  const count = useMemo(() => countClips(clips), [clips]);
  // Why a clip or its recording did not reach the disk, by clip id: told before the clip's own event.
  const notKept = notKeptCauses.value;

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
              <UpdateBanner update={update} onInstall={install} />
              <Banner kind="import" banner={importBanner.banner} />
              <ClipFeed
                view={view}
                pages={pages}
                onMore={() => setPages((n) => n + 1)}
                search={search}
                hotkey={hotkey}
                notKept={notKept}
                onDelete={remove}
              />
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
      {dragging && <DropOverlay />}
    </div>
  );
}

import { useEffect, useMemo, useRef } from 'preact/hooks';
import { language, t } from '../runtime/i18n.js';
import { feedSlice, groupByDay, searchClips } from '../lib/format.js';
import { KeyCaps } from '../components/common.jsx';
import { ClipCard } from './ClipCard.jsx';

// What the feed shows of the history: the clips the search finds, `pages` pages of them, by day; `more`
// while the search found more than that.
export function useFeedView(clips, search, pages) {
  const lang = language.value;
  const shown = useMemo(() => searchClips(clips, search), [clips, search]);
  const visible = useMemo(() => feedSlice(shown, pages), [shown, pages]);
  const groups = useMemo(
    () => groupByDay(visible, Date.now(), lang, { today: t('clip.today'), yesterday: t('clip.yesterday') }),
    [visible, lang],
  );
  return { groups, more: shown.length > visible.length };
}

// The clip cards by day, or why there are none. Pages of the feed are shown one more at a time
// (`onMore`) as the user scrolls near its end, so that a long history costs no more to show than its
// first screens.
export function ClipFeed({ view, pages, onMore, search, hotkey, notKept, onDelete }) {
  const { groups, more } = view;
  const sentinel = useRef(null);

  useEffect(() => {
    if (!more || !sentinel.current) return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) onMore();
      },
      { root: sentinel.current.closest('.content'), rootMargin: '800px 0px' },
    );
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [more, pages]);

  let feed;
  if (groups.length > 0) {
    feed = groups.map((g) => (
      <section class="day" key={g.label}>
        <h2 class="day-label">{g.label}</h2>
        {g.clips.map((clip) => (
          <ClipCard key={clip.id} clip={clip} notKept={notKept[clip.id]} onDelete={onDelete} />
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
    <div class="feed">
      {feed}
      {more && <div class="feed-more" ref={sentinel} />}
    </div>
  );
}

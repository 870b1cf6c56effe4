import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { normaliseClip } from '../lib/format.js';
import { ignore } from '../runtime/shared.js';

// How long a new clip's card is marked fresh.
const FRESH_MS = 1300;

// The clip history as the main view shows it: the core's list, then each new clip at its head, fresh for
// a moment. `onClip` runs for each new clip as it arrives.
export function useClipFeed(onClip) {
  const [clips, setClips] = useState([]);
  const freshTimers = useRef(new Set());

  useEffect(() => {
    invoke('get_clips').then(
      (records) => {
        const now = Date.now();
        setClips(Array.isArray(records) ? records.map((r) => normaliseClip(r, now)) : []);
      },
      () => setClips([]),
    );
    const off = listen('clip', (record) => {
      const clip = normaliseClip(record);
      if (clip.empty && clip.text === '') clip.text = t('main.no_voice');
      clip.fresh = true;
      setClips((list) => [clip, ...list]);
      onClip();
      const timer = setTimeout(() => {
        freshTimers.current.delete(timer);
        setClips((list) => list.map((c) => (c.id === clip.id && c.fresh ? { ...c, fresh: false } : c)));
      }, FRESH_MS);
      freshTimers.current.add(timer);
    });
    return () => {
      off();
      freshTimers.current.forEach(clearTimeout);
    };
  }, []);

  const remove = (id) => {
    setClips((list) => list.filter((c) => c.id !== id));
    invoke('delete_recording', { id }).catch(ignore);
  };
  return { clips, remove };
}

import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { firstImportable } from '../lib/format.js';
import { Icon } from '../components/common.jsx';

// Audio files dragged over the window: whether an importable one is over it, and the import of the first
// one dropped. `onRefused` gets the core's answer when it would not start the import.
export function useFileDrop(onRefused) {
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    const off = [
      listen('drag-enter', (p) => setDragging(firstImportable(p?.paths) !== null)),
      listen('drag-leave', () => setDragging(false)),
      listen('drag-drop', (p) => {
        setDragging(false);
        const path = firstImportable(p?.paths);
        if (path !== null) invoke('import_file', { path }).catch((error) => onRefused(String(error)));
      }),
    ];
    return () => off.forEach((unlisten) => unlisten());
  }, []);
  return dragging;
}

export function DropOverlay() {
  return (
    <div class="drop-overlay">
      <Icon name="mic" size={34} />
      <p class="drop-hint">{t('import.drop_hint')}</p>
      <p class="drop-sub">{t('import.drop_sub')}</p>
    </div>
  );
}

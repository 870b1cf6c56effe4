import { useState } from 'preact/hooks';
import { invoke } from '../runtime/bridge.js';
import { language, t } from '../runtime/i18n.js';
import { copy, ignore } from '../runtime/shared.js';
import { clipTime, shownText } from '../lib/format.js';
import { AppIcon, Icon } from '../components/common.jsx';

export function ClipCard({ clip, notKept, onDelete }) {
  const [original, setOriginal] = useState(false);
  const [copied, setCopied] = useState(false);
  const hasRaw = typeof clip.raw === 'string';
  const shown = original && hasRaw ? clip.raw : clip.text;
  const visible = shownText(shown);
  // Set when the native side could not write the clip or its recording: told, not hidden.
  const unsaved = typeof notKept === 'string';
  return (
    <article
      class={`clip ${clip.fresh ? 'fresh' : ''} ${clip.empty ? 'empty' : ''} ${unsaved ? 'not-kept' : ''}`}
      data-id={clip.id}
    >
      <div class="clip-top">
        {clip.app ? (
          <span class="chip">
            <AppIcon name={clip.app} /> {clip.app}
          </span>
        ) : (
          <span class="chip dim">—</span>
        )}
        <span class="dot">·</span>
        <span class="clip-dur">{clip.dur}</span>
        <span class="dot">·</span>
        <span class="clip-time">{clipTime(clip.createdAt, language.value)}</span>
      </div>
      <p class="clip-text">{visible.cut ? `${visible.text}…` : visible.text}</p>
      {visible.cut && <p class="clip-note">{t('clip.shortened')}</p>}
      {unsaved && (
        <p class="clip-warn" role="alert" title={notKept}>
          {t('clip.not_kept')}
        </p>
      )}
      <div class="clip-actions">
        {hasRaw && (
          <label class="switch-row" title={original ? t('clip.show_original') : t('clip.show_cleaned')}>
            <span class="switch-label">{original ? t('clip.original') : t('clip.cleaned')}</span>
            <button
              class={`switch ${original ? '' : 'on'}`}
              role="switch"
              aria-checked={original ? 'false' : 'true'}
              aria-label={original ? t('clip.show_original') : t('clip.show_cleaned')}
              onClick={() => setOriginal((o) => !o)}
            />
          </label>
        )}
        {clip.hasAudio && (
          <button
            class="icon-btn"
            title={t('clip.play')}
            aria-label={t('clip.play')}
            onClick={() => invoke('play_recording', { id: clip.id }).catch(ignore)}
          >
            <Icon name="play" size={15} />
          </button>
        )}
        {!clip.empty && (
          <button
            class={`icon-btn ${copied ? 'copied' : ''}`}
            title={t('clip.copy')}
            aria-label={t('clip.copy')}
            onClick={() => copy(shown, setCopied)}
          >
            <Icon name={copied ? 'check' : 'copy'} size={15} />
          </button>
        )}
        <button class="icon-btn danger" title={t('clip.delete')} aria-label={t('clip.delete')} onClick={() => onDelete(clip.id)}>
          <Icon name="trash" size={15} />
        </button>
      </div>
    </article>
  );
}

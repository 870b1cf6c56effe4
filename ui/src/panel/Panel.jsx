import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { t } from '../runtime/i18n.js';
import { copy, ignore, onEscape } from '../runtime/shared.js';
import { escapeHtml, renderMarkdown } from '../lib/markdown.js';
import { Icon } from '../components/common.jsx';

// AnswerPayload -> what the panel shows; mistyped fields count as empty.
export function answerView(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const error = p.error === true;
  const answer = typeof p.answer === 'string' ? p.answer : '';
  const prompt = typeof p.prompt === 'string' ? p.prompt : '';
  return {
    error,
    copyText: error ? '' : answer,
    title: prompt !== '' ? prompt : error ? null : '', // null: the translated "Assistant"
    body: error ? `<p>${escapeHtml(answer)}</p>` : renderMarkdown(answer),
  };
}

export function Panel() {
  const [view, setView] = useState({ error: false, copyText: '', title: '', body: '' });
  const [copied, setCopied] = useState(false);
  const body = useRef(null);
  const scrollPending = useRef(false);

  // Listening from the first render: the shell delivers what arrived while the page loaded as
  // soon as it has, before any effect after a paint would run.
  useLayoutEffect(() => {
    const off = listen('assistant-answer', (payload) => {
      scrollPending.current = true;
      setView(answerView(payload));
    });
    const close = () => invoke('close_panel').catch(ignore);
    const offEscape = onEscape(close);
    return () => {
      off();
      offEscape();
    };
  }, []);

  useEffect(() => {
    if (scrollPending.current && body.current) body.current.scrollTop = 0;
    scrollPending.current = false;
  }, [view]);

  const title = view.title ?? t('panel.assistant');
  return (
    <div class="panel">
      <header class="panel-header" data-drag-region>
        <Icon name="drop" size={15} filled class="mark" />
        <h1 class="panel-title" title={title}>
          {title}
        </h1>
        {!view.error && (
          <button
            class="icon-btn"
            title={t('panel.copy')}
            aria-label={t('panel.copy')}
            onClick={() => view.copyText !== '' && copy(view.copyText, setCopied)}
          >
            <Icon name={copied ? 'check' : 'copy'} size={15} />
          </button>
        )}
        <button
          class="icon-btn"
          title={t('panel.close')}
          aria-label={t('panel.close')}
          onClick={() => invoke('close_panel').catch(ignore)}
        >
          <Icon name="x" size={15} />
        </button>
      </header>
      <div
        class={`panel-body ${view.error ? 'error' : ''}`}
        ref={body}
        dangerouslySetInnerHTML={{ __html: view.body }}
      />
    </div>
  );
}

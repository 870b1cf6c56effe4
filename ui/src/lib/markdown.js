// The small Markdown subset of the answer panel. Every text is escaped before
// any markup is added, so an answer can never inject elements or attributes.

export function escapeHtml(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

const FENCE_OPEN = /^```[^\s`]*[ \t]*$/;
const FENCE_CLOSE = /^```[ \t]*$/;
const RULE = /^[ \t]*(?:---|\*\*\*|___)[ \t]*$/;
const HEADING = /^(#{1,6})[ \t]+(.*)$/;
const QUOTE = /^>[ \t]?/;
const BULLET = /^[ \t]*[-*+][ \t]+(.*)$/;
const NUMBERED = /^[ \t]*\d+\.[ \t]+(.*)$/;
const BLANK = /^\s*$/;

function startsBlock(line) {
  return line.startsWith('```') || HEADING.test(line) || BULLET.test(line) || NUMBERED.test(line) || QUOTE.test(line);
}

// Inline code is cut out first so that asterisks inside it stay literal. Its placeholder "<n>" cannot
// occur in escaped text (every "<" of the answer is "&lt;" by now), so no answer text is ever taken
// for one; an address may not hold one, so a code span never lands inside an href.
export function formatInline(escaped) {
  const codes = [];
  let text = escaped.replace(/`([^`]+)`/g, (_, code) => {
    codes.push(code);
    return `<${codes.length - 1}>`;
  });
  text = text.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  text = text.replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>');
  text = text.replace(
    /\[([^\]]+)\]\((https?:\/\/[^)\s<]+)\)/g,
    '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>',
  );
  return text.replace(/<(\d+)>/g, (_, i) => `<code>${codes[Number(i)]}</code>`);
}

const inline = (text) => formatInline(escapeHtml(text));

export function renderMarkdown(source) {
  const lines = String(source ?? '').replace(/\r\n/g, '\n').split('\n');
  const out = [];
  let list = null; // 'ul' | 'ol' | null
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  const openList = (kind) => {
    if (list === kind) return;
    closeList();
    out.push(`<${kind}>`);
    list = kind;
  };

  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if (FENCE_OPEN.test(line)) {
      closeList();
      const body = [];
      i += 1;
      while (i < lines.length && !FENCE_CLOSE.test(lines[i])) body.push(lines[i++]);
      out.push(`<pre><code>${escapeHtml(body.join('\n'))}</code></pre>`);
      i += 1; // the closing fence, or past the end
    } else if (RULE.test(line)) {
      closeList();
      out.push('<hr>');
      i += 1;
    } else if ((m = HEADING.exec(line))) {
      closeList();
      const level = m[1].length;
      out.push(`<h${level}>${inline(m[2])}</h${level}>`);
      i += 1;
    } else if (QUOTE.test(line)) {
      closeList();
      const parts = [];
      while (i < lines.length && QUOTE.test(lines[i])) parts.push(lines[i++].replace(QUOTE, ''));
      out.push(`<blockquote>${inline(parts.join(' '))}</blockquote>`);
    } else if ((m = BULLET.exec(line))) {
      openList('ul');
      out.push(`<li>${inline(m[1])}</li>`);
      i += 1;
    } else if ((m = NUMBERED.exec(line))) {
      openList('ol');
      out.push(`<li>${inline(m[1])}</li>`);
      i += 1;
    } else if (BLANK.test(line)) {
      closeList();
      i += 1;
    } else {
      closeList();
      const parts = [line];
      i += 1;
      while (i < lines.length && !BLANK.test(lines[i]) && !startsBlock(lines[i])) parts.push(lines[i++]);
      out.push(`<p>${inline(parts.join(' '))}</p>`);
    }
  }
  closeList();
  return out.join('');
}

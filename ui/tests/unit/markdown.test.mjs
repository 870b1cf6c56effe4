import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml, renderMarkdown } from '../../src/lib/markdown.js';

test('escaping covers exactly & < > and the double quote', () => {
  assert.equal(escapeHtml(`a&b<c>d"e'f`), `a&amp;b&lt;c&gt;d&quot;e'f`);
});

test('blocks', () => {
  const cases = [
    [
      'heading, bullets, numbered list',
      '## Plan\n- one\n- two\n\n1. first\n2. second',
      '<h2>Plan</h2><ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>',
    ],
    ['CRLF lines', '# A\r\nb\r\nc', '<h1>A</h1><p>b c</p>'],
    ['seven hashes are text', '####### no', '<p>####### no</p>'],
    ['hash without blank is text', '#tag', '<p>#tag</p>'],
    ['rules', '---\n ***  \n___', '<hr><hr><hr>'],
    ['quote lines join', '> one\n>two\n> three\nafter', '<blockquote>one two three</blockquote><p>after</p>'],
    ['bullet kinds and indent', '* a\n  + b\n- c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['numbering ignores the source', '7. x\n9. y', '<ol><li>x</li><li>y</li></ol>'],
    ['list switch closes the other', '- a\n1. b\n- c', '<ul><li>a</li></ul><ol><li>b</li></ol><ul><li>c</li></ul>'],
    ['paragraph soft breaks', 'one\ntwo\nthree\n\nfour', '<p>one two three</p><p>four</p>'],
    ['paragraph stops at a list', 'intro\n- item', '<p>intro</p><ul><li>item</li></ul>'],
    ['paragraph ends a list', '- a\ntext', '<ul><li>a</li></ul><p>text</p>'],
    [
      'fence keeps lines verbatim and escaped',
      '```js\n# not a heading\n- not a list\n<b>x</b>\n```\nafter',
      '<pre><code># not a heading\n- not a list\n&lt;b&gt;x&lt;/b&gt;</code></pre><p>after</p>',
    ],
    ['unclosed fence runs to the end', 'a\n```\ncode\n**x**', '<p>a</p><pre><code>code\n**x**</code></pre>'],
    ['fence closes a list', '- a\n```\nb\n```', '<ul><li>a</li></ul><pre><code>b</code></pre>'],
    ['empty input', '', ''],
  ];
  for (const [name, input, want] of cases) assert.equal(renderMarkdown(input), want, name);
});

test('inline formatting', () => {
  const cases = [
    ['a *b* c **d**', '<p>a <em>b</em> c <strong>d</strong></p>'],
    ['2*3*4', '<p>2<em>3</em>4</p>'],
    ['use `a*b*c` here', '<p>use <code>a*b*c</code> here</p>'],
    ['`<tag>`', '<p><code>&lt;tag&gt;</code></p>'],
    ['snake_case_words', '<p>snake_case_words</p>'],
    ['[site](https://example.org/a?b=1&c=2)', '<p><a href="https://example.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['[plain](http://x.test)', '<p><a href="http://x.test" target="_blank" rel="noopener noreferrer">plain</a></p>'],
    ['[bad](javascript:alert(1))', '<p>[bad](javascript:alert(1))</p>'],
    ['[ftp](ftp://x.test/f)', '<p>[ftp](ftp://x.test/f)</p>'],
    ['[q](https://x.test/"onmouseover="x)', '<p><a href="https://x.test/&quot;onmouseover=&quot;x" target="_blank" rel="noopener noreferrer">q</a></p>'],
    ['![img](https://x.test/i.png)', '<p>!<a href="https://x.test/i.png" target="_blank" rel="noopener noreferrer">img</a></p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['- **bold** item', '<ul><li><strong>bold</strong> item</li></ul>'],
    // Text that looks like an inline-code placeholder stays text.
    ['a \u00000\u0000 b', '<p>a \u00000\u0000 b</p>'],
    ['`x` then \u00000\u0000 and \u00001\u0000', '<p><code>x</code> then \u00000\u0000 and \u00001\u0000</p>'],
    ['`<0>` and <0>', '<p><code>&lt;0&gt;</code> and &lt;0&gt;</p>'],
    // A code span cannot end up inside an address.
    ['[a](https://x.test/`c`)', '<p>[a](https://x.test/<code>c</code>)</p>'],
  ];
  for (const [input, want] of cases) assert.equal(renderMarkdown(input), want, JSON.stringify(input));
});

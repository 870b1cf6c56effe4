import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

const suite = pageSuite();

const open = (opts = {}) =>
  suite.open('panel.html', { viewport: { width: 480, height: 580 }, ...opts });

// The rendered body as a compact outline of its elements, for comparing structure.
const outline = (rig) =>
  rig.page.locator('.panel .panel-body').evaluate((root) => {
    const walk = (el) =>
      [...el.children].map((c) => (c.children.length ? `${c.tagName.toLowerCase()}(${walk(c)})` : c.tagName.toLowerCase())).join(' ');
    return walk(root);
  });

test('Markdown answer: structure, escaping, links, copy and close', async () => {
  const rig = await open();
  const { page } = rig;
  assert.equal(await page.title(), 'velnor — Ask AI');
  const answer = [
    '## Plan',
    '- one',
    '- two',
    '',
    '1. first',
    '2. second',
    '',
    'a *b* c **d** and `code` with 2*3*4',
    'joined line',
    '',
    '```sh',
    '# not a heading',
    '<script>window.__pwned = 1</script>',
    '```',
    '> quoted',
    '> more',
    '',
    'See [docs](https://example.invalid/docs) or [bad](javascript:alert(1)).',
    '',
    '<script>window.__pwned = 2</script><img src=x onerror="window.__pwned=3">',
  ].join('\n');
  await rig.emit('assistant-answer', { prompt: 'How do I plan this week, step by step, with enough detail to matter?', answer, error: false });
  await page.locator('.panel-body h2').waitFor();
  assert.equal(
    await outline(rig),
    'h2 ul(li li) ol(li li) p(em strong code em) pre(code) blockquote p(a) p',
  );
  assert.equal(await page.locator('.panel-body h2').innerText(), 'Plan');
  assert.equal(await page.locator('.panel-body p').first().innerText(), 'a b c d and code with 234 joined line');
  assert.equal(await page.locator('.panel-body pre').innerText(), '# not a heading\n<script>window.__pwned = 1</script>');
  assert.equal(await page.locator('.panel-body blockquote').innerText(), 'quoted more');
  const link = page.locator('.panel-body a');
  assert.equal(await link.count(), 1);
  assert.equal(await link.getAttribute('href'), 'https://example.invalid/docs');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.match(await link.getAttribute('rel'), /noopener/);
  assert.match(await page.locator('.panel-body p').nth(1).innerText(), /\[bad\]\(javascript:alert\(1\)\)/);
  assert.equal(await page.locator('.panel-body p').last().innerText(), '<script>window.__pwned = 2</script><img src=x onerror="window.__pwned=3">');
  assert.equal(await page.locator('.panel .panel-body script, .panel .panel-body img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const title = page.locator('.panel-title');
  assert.ok(await title.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis'));
  await rig.shot('panel-answer');

  await page.getByRole('button', { name: 'Copy answer' }).click();
  assert.deepEqual(await rig.waitForCall('copy_text'), [{ text: answer }]);
  await page.locator('.icon-btn').first().locator('svg path[d^="M4.5 12.5"]').waitFor();
  await page.getByRole('button', { name: 'Close' }).click();
  await rig.waitForCall('close_panel');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__fake.callsOf('close_panel').length === 2);
  await rig.close();
});

// Answers may hold any characters, also those the renderer marks inline code with while it works.
test('answer text that looks like inline-code markers stays text', async () => {
  const rig = await open();
  const { page } = rig;
  const cases = [
    { answer: 'before \u00000\u0000 after', codes: [] },
    { answer: '`first` then \u00000\u0000, `second` then \u00001\u0000 and \u00002\u0000', codes: ['first', 'second'] },
    { answer: 'markers <0> and <1> beside `code`', codes: ['code'] },
  ];
  for (const [i, c] of cases.entries()) {
    await rig.emit('assistant-answer', { prompt: `case ${i}`, answer: c.answer, error: false });
    await page.locator('.panel-title', { hasText: `case ${i}` }).waitFor();
    const shown = await page.locator('.panel .panel-body').evaluate((e) => ({
      text: e.textContent,
      codes: [...e.querySelectorAll('code')].map((code) => code.textContent),
    }));
    // The browser drops NUL characters from page text; everything else shows as written.
    assert.equal(shown.text, c.answer.replace(/`/g, '').replace(/\u0000/g, ''), c.answer);
    assert.deepEqual(shown.codes, c.codes, c.answer);
  }
  await rig.close();
});

test('a new answer scrolls back to the top', async () => {
  const rig = await open();
  const { page } = rig;
  const long = Array.from({ length: 80 }, (_, i) => `Paragraph ${i}\n`).join('\n');
  await rig.emit('assistant-answer', { prompt: 'long', answer: long, error: false });
  const body = page.locator('.panel .panel-body');
  await body.evaluate((e) => {
    e.scrollTop = 10_000;
  });
  assert.ok((await body.evaluate((e) => e.scrollTop)) > 0);
  await rig.emit('assistant-answer', { prompt: 'again', answer: long, error: false });
  await page.waitForFunction(() => document.querySelector('.panel .panel-body').scrollTop === 0);
  await rig.close();
});

test('error answers: title "Assistant", message centred and escaped, no Copy', async () => {
  const rig = await open();
  const { page } = rig;
  await rig.emit('assistant-answer', { prompt: '', answer: 'Service <unavailable> & "down"', error: true });
  await page.locator('.panel-body.error').waitFor();
  assert.equal(await page.locator('.panel-title').innerText(), 'Assistant');
  assert.equal(await page.locator('.panel-body.error p').innerText(), 'Service <unavailable> & "down"');
  assert.equal(await page.locator('.panel-body.error').evaluate((e) => getComputedStyle(e).textAlign), 'center');
  assert.equal(await page.getByRole('button', { name: 'Copy answer' }).count(), 0);
  await rig.shot('panel-error');

  // A non-error answer without a prompt has an empty title; mistyped fields count as empty.
  await rig.emit('assistant-answer', { prompt: null, answer: 42, error: 'yes' });
  assert.equal(await page.locator('.panel-title').innerText(), '');
  assert.equal(await page.locator('.panel .panel-body').innerText(), '');
  await page.getByRole('button', { name: 'Copy answer' }).click();
  await page.waitForTimeout(100);
  assert.equal((await rig.calls('copy_text')).length, 0, 'nothing to copy');
  await rig.close();
});

// Readability of the buttons of a page: the contrast of each button's text and icons against what
// they are drawn on, from the computed colours, at rest and hovered, focused, pressed (and disabled
// where a button is).

// WCAG 2 level AA: 4.5:1 for text of this size, 3:1 for the graphics of a control.
export const TEXT_RATIO = 4.5;
export const ICON_RATIO = 3;

// In the page: for one button, every element inside it (itself included) that draws text or an icon,
// with its contrast ratio. Colours are composed from the element up through its ancestors'
// backgrounds, opacities and brightness filters onto the window's backdrop; a see-through window
// shows the desktop, so both a white and a black one are tried and the worse counts.
function measureButton(button) {
  const parse = (text) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(text);
    if (!m) throw new Error(`unhandled colour ${text}`);
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const brightness = (filter) => {
    if (filter === 'none') return 1;
    const m = /^brightness\(([\d.]+)\)$/.exec(filter);
    if (!m) throw new Error(`unhandled filter ${filter}`);
    return Number(m[1]);
  };
  const over = (c, b) => [0, 1, 2].map((i) => c[i] * c[3] + b[i] * (1 - c[3]));
  const luminance = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = Math.min(255, Math.max(0, v)) / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };

  const layers = (el) => {
    const chain = [];
    for (let n = el; n; n = n.parentElement) {
      const s = getComputedStyle(n);
      chain.unshift({ bg: parse(s.backgroundColor), opacity: Number(s.opacity), brightness: brightness(s.filter) });
    }
    return chain;
  };
  // The pixel where the chain's innermost element draws `ink` (or nothing), from `at` inwards. An
  // element with an opacity or a filter is drawn as a group over what lies below it.
  const render = (chain, at, below, ink) => {
    if (at === chain.length) return ink ? over(ink, below) : below;
    const { bg, opacity, brightness: f } = chain[at];
    const inside = render(chain, at + 1, over(bg, below), ink);
    if (opacity === 1 && f === 1) return inside;
    return inside.map((v, i) => Math.min(255, v * f) * opacity + below[i] * (1 - opacity));
  };

  const shown = (el) => {
    for (let n = el; n; n = n.parentElement) {
      const s = getComputedStyle(n);
      if (s.display === 'none' || s.visibility !== 'visible' || Number(s.opacity) === 0) return false;
    }
    return el.getClientRects().length > 0;
  };
  const drawsText = (n) => [...n.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim() !== '');
  const drawsIcon = (n) => [...n.children].some((c) => c.tagName.toLowerCase() === 'svg');
  const words = [];
  const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) if (walker.currentNode.textContent.trim()) words.push(walker.currentNode.textContent.trim());
  const label = words.join(' ') || button.getAttribute('aria-label') || '';

  const found = [];
  for (const el of [button, ...button.querySelectorAll('*')]) {
    const kind = drawsText(el) ? 'text' : drawsIcon(el) ? 'icon' : null;
    if (!kind || !shown(el)) continue;
    const chain = layers(el);
    const ink = parse(getComputedStyle(el).color);
    let worst = Infinity;
    for (const backdrop of [
      [255, 255, 255],
      [0, 0, 0],
    ]) {
      worst = Math.min(worst, ratio(render(chain, 0, backdrop, ink), render(chain, 0, backdrop, null)));
    }
    found.push({ kind, text: el.textContent.replace(/\s+/g, ' ').trim(), ratio: Math.round(worst * 100) / 100 });
  }
  return { label, disabled: button.disabled, rendered: button.getClientRects().length > 0, found };
}

const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
const away = async (page) => {
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.activeElement?.blur?.());
};

// How each state is reached; `after` undoes what the state left behind.
const STATES = [
  { name: 'rest', enter: async () => {} },
  { name: 'hover', enter: (b) => b.hover({ force: true }) },
  { name: 'focus', enter: (b) => b.focus() },
  {
    name: 'pressed',
    enter: async (b, page) => {
      await b.hover({ force: true });
      await page.mouse.down();
    },
    // Released away from the button: no click.
    after: async (page) => {
      await page.mouse.move(0, 0);
      await page.mouse.up();
    },
  },
];

// Every shown button of the page in every state, as lines naming the ones below the thresholds
// ("<scene>: <button> <state>: <text or icon> <ratio>"); `seen` collects the labels measured.
export async function unreadableButtons(rig, scene, seen = []) {
  const { page } = rig;
  const problems = [];
  const buttons = await page.locator('button').all();
  for (const button of buttons) {
    const first = await button.evaluate(measureButton);
    if (!first.rendered) continue;
    seen.push(first.label + (first.disabled ? ' (disabled)' : ''));
    for (const state of STATES) {
      await away(page);
      await state.enter(button, page);
      await settle(page);
      const { found, label, disabled } = await button.evaluate(measureButton);
      for (const f of found) {
        if (f.ratio >= (f.kind === 'text' ? TEXT_RATIO : ICON_RATIO)) continue;
        const what = f.kind === 'text' ? `"${f.text}"` : 'icon';
        problems.push(`${scene}: ${label}${disabled ? ' (disabled)' : ''} ${state.name}: ${what} ${f.ratio}:1`);
      }
      await state.after?.(page);
    }
  }
  await away(page);
  return problems;
}

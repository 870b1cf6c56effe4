// Page measurements, run by hand: VELNOR_UI_DIST=build/ui/dist node ui/bench/pages.mjs
// Bundle sizes (raw and Brotli), first render of the main view with 10,000 clips
// against 100 clips, and the HUD's script time per `level` event against an ignored one.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { PageRig, serveDist, startBrowser, DIST } from '../tests/pages/harness.mjs';

const dist = DIST;
const files = (await readFile(join(dist, 'files.txt'), 'utf8')).trim().split('\n');
console.log('file                                   bytes   brotli');
for (const f of files.filter((x) => !x.endsWith('.woff2'))) {
  const body = await readFile(join(dist, f));
  const br = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${f.padEnd(36)} ${String(body.length).padStart(7)} ${String(br.length).padStart(8)}`);
}

const server = await serveDist();
const { browser, close } = await startBrowser();
const clips = (n) =>
  Array.from({ length: n }, (_, i) => ({
    id: `r${i}`,
    text: `clip number ${i}: the quick brown fox jumps over the lazy dog`,
    empty: false,
    app: i % 3 ? null : 'Slack',
    hasAudio: true,
    dur: '0:05',
    createdAt: Date.now() - i * 600_000,
  }));

async function firstRender(n) {
  const rig = await PageRig.open(browser, server.origin, 'index.html', {
    storage: { 'velnor.onboarded': '1' },
    replies: { get_clips: { ok: clips(n) } },
  });
  // The first page of the feed (at most 200 cards) is what the user sees first.
  await rig.page.locator(`article.clip[data-id="r${Math.min(n, 200) - 1}"]`).waitFor({ state: "attached", timeout: 120_000 });
  const ms = await rig.page.evaluate(() => {
    const start = window.__fake.callsOf('get_clips')[0].at;
    return performance.now() - (start - performance.timeOrigin);
  });
  const searchMs = await rig.page.evaluate(async () => {
    const input = document.querySelector('.searchbar input');
    const t0 = performance.now();
    input.value = 'number 4242';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
  await rig.close();
  return { ms, searchMs };
}

const small = await firstRender(100);
const large = await firstRender(10_000);
console.log(`\nmain view, first render after get_clips: 100 clips ${small.ms.toFixed(0)} ms, 10,000 clips ${large.ms.toFixed(0)} ms (ratio ${(large.ms / small.ms).toFixed(1)})`);
console.log(`search keystroke to painted result: 100 clips ${small.searchMs.toFixed(1)} ms, 10,000 clips ${large.searchMs.toFixed(1)} ms (ratio ${(large.searchMs / small.searchMs).toFixed(1)})`);

const hud = await PageRig.open(browser, server.origin, 'hud.html', { viewport: { width: 660, height: 220 } });
const perEvent = await hud.page.evaluate(async () => {
  const emit = (v) => window.__VELNOR__.__emit('level', v);
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  // Handler work (meter and style writes plus the style recalculation they force),
  // and the time to the next frame after the event.
  const run = async (n) => {
    let script = 0;
    let handler = 0;
    let toFrame = 0;
    for (let i = 0; i < n; i += 1) {
      const t0 = performance.now();
      emit(0.3);
      const ts = performance.now();
      void document.body.offsetHeight;
      const t1 = performance.now();
      await frame();
      script += ts - t0;
      handler += t1 - t0;
      toFrame += performance.now() - t0;
    }
    return { script: script / n, handler: handler / n, toFrame: toFrame / n };
  };
  const ignored = await run(300); // phase "listening": the event is dropped
  window.__VELNOR__.__emit('phase', 'recording');
  await frame();
  const live = await run(300);
  return { ignored, live };
});
await hud.close();
const { ignored, live } = perEvent;
console.log(`HUD level event, script only: ignored ${ignored.script.toFixed(3)} ms, metered ${live.script.toFixed(3)} ms`);
console.log(
  `HUD level event, script + style and layout: ignored ${ignored.handler.toFixed(3)} ms, metered ${live.handler.toFixed(3)} ms (${((live.handler / 33) * 100).toFixed(1)} % of the 33 ms period)`,
);
console.log(
  `HUD level event to next frame: ignored ${ignored.toFrame.toFixed(2)} ms, metered ${live.toFrame.toFixed(2)} ms (ratio ${(live.toFrame / ignored.toFrame).toFixed(2)})`,
);
await close();
await server.close();

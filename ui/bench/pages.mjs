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
  await rig.page.locator(`article.clip[data-id="r${n - 1}"]`).waitFor({ state: 'attached', timeout: 120_000 });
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
  const run = async (n) => {
    let total = 0;
    for (let i = 0; i < n; i += 1) {
      const t0 = performance.now();
      emit(0.3);
      await frame(); // the render and paint the event caused
      total += performance.now() - t0;
    }
    return total / n;
  };
  const ignored = await run(300); // phase "listening": the event is dropped
  window.__VELNOR__.__emit('phase', 'recording');
  await frame();
  const live = await run(300);
  return { ignored, live };
});
await hud.close();
console.log(
  `HUD level event to next frame: ignored ${perEvent.ignored.toFixed(2)} ms, metered ${perEvent.live.toFixed(2)} ms (ratio ${(perEvent.live / perEvent.ignored).toFixed(2)}; ${((perEvent.live / 33) * 100).toFixed(0)} % of the 33 ms period)`,
);
await close();
await server.close();

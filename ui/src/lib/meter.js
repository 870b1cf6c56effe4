// The HUD's input-level meter and timer text.

export const BAR_COUNT = 48;
export const WEIGHTS = Array.from({ length: BAR_COUNT }, (_, i) => 0.35 + 0.65 * (1 - Math.abs((i - 23.5) / 23.5)));
export const START_PEAK = 0.05;
export const START_HEIGHT = 10;

export function restingBars() {
  return new Array(BAR_COUNT).fill(START_HEIGHT);
}

// One level event: returns the new peak and the 48 bar heights in percent.
export function meterStep(peak, level, random = Math.random) {
  const v = Number.isFinite(level) ? level : 0;
  const nextPeak = Math.max(v, peak * 0.992, 0.02);
  let t = v / nextPeak;
  t = Math.min(1, Math.max(0, (t - 0.15) / 0.85));
  const heights = new Array(BAR_COUNT);
  for (let i = 0; i < BAR_COUNT; i += 1) {
    const r = 0.8 + 0.4 * random();
    heights[i] = Math.min(100, 6 + t * 94 * WEIGHTS[i] * r);
  }
  return { peak: nextPeak, heights };
}

export function elapsedText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

import { useRef } from 'preact/hooks';
import { START_PEAK, meterStep, restingBars } from '../lib/meter.js';

// The input-level meter's bars. A level event (every 33 ms) writes the 48 heights straight into the
// bars' styles instead of re-rendering the HUD; a render draws the heights they last had.
export function useMeter() {
  const live = useRef({ peak: START_PEAK, heights: restingBars() });
  const bars = useRef([]);
  const paint = () => {
    const { heights } = live.current;
    bars.current.forEach((el, i) => {
      if (el) el.style.height = `${heights[i]}%`;
    });
  };
  return {
    heights: live.current.heights,
    barRef: (i) => (el) => {
      bars.current[i] = el;
    },
    // A new recording: the peak forgotten, the bars at rest.
    restart() {
      live.current.peak = START_PEAK;
      live.current.heights = restingBars();
      paint();
    },
    // Nothing heard: the bars at rest, the peak kept.
    rest() {
      live.current.heights = restingBars();
      paint();
    },
    take(level) {
      const step = meterStep(live.current.peak, Number(level));
      live.current.peak = step.peak;
      live.current.heights = step.heights;
      paint();
    },
  };
}

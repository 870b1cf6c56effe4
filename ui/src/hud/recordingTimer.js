import { useRef, useState } from 'preact/hooks';
import { elapsedText } from '../lib/meter.js';

// The recording's time as the HUD shows it ("0:07"), counted while it runs.
export function useRecordingTimer() {
  const [text, setText] = useState('0:00');
  const clock = useRef({ start: 0, interval: null });
  const stop = () => {
    clearInterval(clock.current.interval);
    clock.current.interval = null;
  };
  const run = () => {
    stop();
    clock.current.interval = setInterval(() => setText(elapsedText(Date.now() - clock.current.start)), 200);
  };
  return {
    text,
    // From 0:00, now.
    restart() {
      clock.current.start = Date.now();
      setText('0:00');
      run();
    },
    resume: run,
    stop,
  };
}

import { useMemo } from 'preact/hooks';

// Runs `tick` every `ms` until it reports completion; the handles are kept so that
// leaving the onboarding stops every poll.
export function usePolls() {
  return useMemo(() => {
    const running = new Set();
    return {
      start(ms, tick) {
        const id = setInterval(async () => {
          if (await tick()) {
            clearInterval(id);
            running.delete(id);
          }
        }, ms);
        running.add(id);
      },
      stop() {
        for (const id of running) clearInterval(id);
        running.clear();
      },
    };
  }, []);
}

const SIZE = 120;
const STROKE = 8;
export const RING_RADIUS = (SIZE - STROKE) / 2;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export function ringOffset(value) {
  const v = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  return RING_CIRCUMFERENCE * (1 - v);
}

export function ProgressRing({ value, failed }) {
  const v = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div class={`ring ${failed ? 'failed' : 'pulsing'}`} data-testid="ring">
      <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`}>
        <circle class="ring-track" cx={SIZE / 2} cy={SIZE / 2} r={RING_RADIUS} stroke-width={STROKE} fill="none" />
        <circle
          class="ring-arc"
          cx={SIZE / 2}
          cy={SIZE / 2}
          r={RING_RADIUS}
          stroke-width={STROKE}
          fill="none"
          stroke-dasharray={RING_CIRCUMFERENCE}
          stroke-dashoffset={ringOffset(v)}
          transform={`rotate(-90 ${SIZE / 2} ${SIZE / 2})`}
        />
      </svg>
      <div class="ring-label">
        {failed ? (
          '!'
        ) : (
          <>
            {Math.round(v * 100)}
            <small>%</small>
          </>
        )}
      </div>
    </div>
  );
}

const ACCENT_FROM = 39.36; // the last eight bars are drawn in the accent colour

// The meter's bars while the microphone is heard (`meter` from useMeter), a resting line otherwise.
export function Wave({ heard, meter }) {
  if (!heard) return <div class="wave-idle" />;
  return (
    <div class="wave" data-testid="wave">
      {meter.heights.map((h, i) => (
        <span
          key={i}
          ref={meter.barRef(i)}
          class={`wbar ${i > ACCENT_FROM ? 'accent' : ''}`}
          style={{ height: `${h}%` }}
        />
      ))}
    </div>
  );
}

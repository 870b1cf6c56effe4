// A status banner over the clip feed: a line of text, what goes beside it, and a progress bar when it
// has a percentage.
export const HIDDEN = { shown: false, error: false, text: '', percent: null };

export function Banner({ kind, banner, children }) {
  if (!banner.shown) return null;
  return (
    <div class={`banner banner-${kind} ${banner.error ? 'error' : ''}`} role="status">
      <div class="banner-row">
        <span class="banner-text">{banner.text}</span>
        {children}
      </div>
      {banner.percent != null && (
        <div class="bar">
          <div class="bar-fill" style={{ width: `${banner.percent}%` }} />
        </div>
      )}
    </div>
  );
}

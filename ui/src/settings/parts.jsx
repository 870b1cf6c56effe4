// The building blocks of the settings' sections.

export function Section({ label, hint, children, name }) {
  return (
    <section class="set-section" data-section={name}>
      <div class="set-label">{label}</div>
      {hint != null && <div class="set-hint">{hint}</div>}
      {children}
    </section>
  );
}

export function Check({ label, checked, onChange }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

// The answer to the section's last change, when it was about this section (`where`).
export function StatusLine({ status, where }) {
  return status && status.where === where ? <p class={`status ${status.kind}`}>{status.text}</p> : null;
}

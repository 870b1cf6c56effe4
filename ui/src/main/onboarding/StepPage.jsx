import { t } from '../../runtime/i18n.js';
import { Markup } from '../../components/common.jsx';

function Kicker({ step, label }) {
  return (
    <div class="kicker">
      <span class="kicker-dots">
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <span key={i} class={`kdot ${i === step ? 'current' : i < step ? 'done' : ''}`} />
        ))}
      </span>
      <span class="kicker-label">{label}</span>
    </div>
  );
}

// The frame every step shares; `children` is { before, content }: what goes above the heading and below the lead.
export function StepPage({ step, kicker, heading, lead, children, footer, extraClass = '' }) {
  return (
    <section class={`onb-step step-${step} ${extraClass}`} key={`${step}-${extraClass}`} data-step={step}>
      <Kicker step={step} label={kicker} />
      {children.before}
      <Markup tag="h1" class="onb-h1" html={heading} />
      {lead != null && <p class="onb-lead">{lead}</p>}
      <div class="onb-content">{children.content}</div>
      <footer class="onb-footer">{footer}</footer>
    </section>
  );
}

export function BackButton({ dispatch }) {
  return (
    <button class="btn ghost" onClick={() => dispatch({ type: 'back' })}>
      {t('onb.back')}
    </button>
  );
}

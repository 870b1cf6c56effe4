import { icon, appIcon } from '../runtime/icons.js';
import { comboLabel, splitKeys } from '../runtime/shared.js';

export function Icon({ name, size = 18, stroke = 2, filled = false, class: cls = '' }) {
  return <span class={`icon ${cls}`} dangerouslySetInnerHTML={{ __html: icon(name, size, stroke, filled) }} />;
}

export function AppIcon({ name, size = 11 }) {
  return <span class="icon" dangerouslySetInnerHTML={{ __html: appIcon(name, size) }} />;
}

export function KeyCaps({ combo, class: cls = '' }) {
  return (
    <span class={`caps ${cls}`}>
      {splitKeys(comboLabel(combo)).map((k, i) => (
        <kbd class="cap" key={i}>
          {k}
        </kbd>
      ))}
    </span>
  );
}

// Hotkey presets as buttons labelled for the platform; a pick hands on the stored combo text.
export function Presets({ presets, current, onPick }) {
  return (
    <div class="presets">
      {presets.map((combo) => (
        <button key={combo} class={`preset ${combo === current ? 'active' : ''}`} onClick={() => onPick(combo)}>
          {comboLabel(combo)}
        </button>
      ))}
    </div>
  );
}

// Only for texts of the message tables that are defined to carry markup.
export function Markup({ tag: Tag = 'span', html, ...rest }) {
  return <Tag {...rest} dangerouslySetInnerHTML={{ __html: html }} />;
}

import { icon, appIcon } from '../runtime/icons.js';
import { splitKeys } from '../runtime/shared.js';

export function Icon({ name, size = 18, stroke = 2, filled = false, class: cls = '' }) {
  return <span class={`icon ${cls}`} dangerouslySetInnerHTML={{ __html: icon(name, size, stroke, filled) }} />;
}

export function AppIcon({ name, size = 11 }) {
  return <span class="icon" dangerouslySetInnerHTML={{ __html: appIcon(name, size) }} />;
}

export function KeyCaps({ combo, class: cls = '' }) {
  return (
    <span class={`caps ${cls}`}>
      {splitKeys(combo).map((k, i) => (
        <kbd class="cap" key={i}>
          {k}
        </kbd>
      ))}
    </span>
  );
}

// Only for texts of the message tables that are defined to carry markup.
export function Markup({ tag: Tag = 'span', html, ...rest }) {
  return <Tag {...rest} dangerouslySetInnerHTML={{ __html: html }} />;
}

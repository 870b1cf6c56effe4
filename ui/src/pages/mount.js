import { render } from 'preact';
import { markPlatform } from '../runtime/platform.js';

export function mount(vnode) {
  markPlatform();
  render(vnode, document.body);
}

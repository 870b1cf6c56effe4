import { mount } from './mount.js';
import { Settings } from '../settings/Settings.jsx';

mount(<Settings />);

import { mount } from './mount.js';
import { Hud } from '../hud/Hud.jsx';

mount(<Hud />);

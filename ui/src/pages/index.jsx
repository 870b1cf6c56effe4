import { mount } from './mount.js';
import { Root } from '../main/Root.jsx';

mount(<Root />);

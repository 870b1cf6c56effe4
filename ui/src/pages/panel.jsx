import { mount } from './mount.js';
import { Panel } from '../panel/Panel.jsx';

mount(<Panel />);

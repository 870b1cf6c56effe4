import { useEffect, useReducer } from 'preact/hooks';
import { appVersion, invoke, listen } from '../../runtime/bridge.js';
import { platform } from '../../runtime/platform.js';
import { ignore } from '../../runtime/shared.js';
import { Cleanup } from './Cleanup.jsx';
import { Hotkey } from './Hotkey.jsx';
import { Permissions } from './Permissions.jsx';
import { readPermissions } from './permissions.js';
import { usePolls } from './polls.js';
import { SettingUp } from './SettingUp.jsx';
import { LAST_STEP, initialState, reduce } from './state.js';
import { TryIt } from './TryIt.jsx';
import { UsageData } from './UsageData.jsx';
import { Welcome } from './Welcome.jsx';

const STEPS = [Welcome, Permissions, Hotkey, UsageData, Cleanup];

// What the onboarding learns at start and hears while it shows; `dispatch` takes every answer.
function watch(dispatch) {
  appVersion().then((v) => dispatch({ type: 'version', version: typeof v === 'string' ? v : '' }), ignore);
  readPermissions(dispatch);
  invoke('get_settings').then((s) => {
    // On Linux the chosen hotkey starts as the trigger the core registered.
    const stored = s && typeof s.dictationHotkey === 'string' ? s.dictationHotkey : '';
    const assistantOffered = !!s && s.assistantEnabled === true;
    dispatch({ type: 'settings', assistantOffered, hotkey: platform.linux ? stored : '' });
  }, ignore);
  invoke('model_status').then(
    (state) => dispatch({ type: 'model', state: String(state), fraction: state === 'ready' ? 1 : undefined }),
    () => dispatch({ type: 'model', state: 'failed' }),
  );
  const offModel = listen('model-status', (p) => {
    if (!p || typeof p !== 'object') return;
    const fraction = Number(p.pct);
    dispatch({ type: 'model', state: String(p.state ?? ''), fraction: Number.isFinite(fraction) ? fraction : 0 });
  });
  const offClip = listen('clip', (p) => {
    if (p && typeof p.text === 'string' && p.text !== '' && p.empty !== true) dispatch({ type: 'clip', text: p.text });
  });
  return () => {
    offModel();
    offClip();
  };
}

export function Onboarding({ onFinish }) {
  const [state, dispatch] = useReducer(reduce, initialState);
  const polls = usePolls();

  useEffect(() => {
    const unwatch = watch(dispatch);
    return () => {
      unwatch();
      polls.stop();
    };
  }, []);

  const finish = () => {
    polls.stop();
    onFinish(state.hotkey);
  };

  const ready = state.model.state === 'ready';
  const Step = state.step < LAST_STEP ? STEPS[state.step] : ready ? TryIt : SettingUp;
  return (
    <div class="onboarding">
      <Step state={state} dispatch={dispatch} startPoll={polls.start} finish={finish} />
    </div>
  );
}

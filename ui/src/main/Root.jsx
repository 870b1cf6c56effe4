import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, resizeWindow } from '../runtime/bridge.js';
import { platform } from '../runtime/platform.js';
import { DEFAULT_DICTATION_HOTKEY } from '../runtime/presets.js';
import { ignore } from '../runtime/shared.js';
import { MainView } from './MainView.jsx';
import { NotKeptNotice } from './NotKeptNotice.jsx';
import { Onboarding } from './onboarding/Onboarding.jsx';

const ONBOARDED_KEY = 'velnor.onboarded';

function onboarded() {
  try {
    return localStorage.getItem(ONBOARDED_KEY) !== null;
  } catch {
    return false;
  }
}

export function Root() {
  const [done, setDone] = useState(onboarded);
  const [hotkey, setHotkey] = useState(DEFAULT_DICTATION_HOTKEY);

  useEffect(() => {
    document.documentElement.dataset.os = platform.mac ? 'mac' : 'win';
    const doneAtStart = done;
    if (!doneAtStart) resizeWindow(600, 560);
    invoke('get_settings').then(
      (s) => {
        if (s && typeof s.dictationHotkey === 'string' && s.dictationHotkey !== '') setHotkey(s.dictationHotkey);
        if (!doneAtStart && s && s.assistantEnabled === true) resizeWindow(600, 640);
      },
      ignore,
    );
    return listen('dictation-hotkey', (combo) => {
      if (typeof combo === 'string' && combo !== '') setHotkey(combo);
    });
  }, []);

  const finish = (combo) => {
    try {
      localStorage.setItem(ONBOARDED_KEY, '1');
    } catch {
      // Without storage the onboarding simply shows again at the next start.
    }
    if (typeof combo === 'string' && combo !== '') setHotkey(combo);
    resizeWindow(940, 620);
    setDone(true);
  };

  return (
    <>
      {done ? <MainView hotkey={hotkey} /> : <Onboarding onFinish={finish} />}
      <NotKeptNotice />
    </>
  );
}

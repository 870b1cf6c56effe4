import { invoke } from '../../runtime/bridge.js';
import { ignore } from '../../runtime/shared.js';

const mark = (dispatch, permission, flags) => dispatch({ type: 'permission', permission, flags });

// Each read resolves to whether the permission is granted, so that a poll knows when to stop.
export const readMic = (dispatch) =>
  invoke('mic_status').then((answer) => {
    const flags = { granted: answer === 'authorized', denied: answer === 'denied' };
    mark(dispatch, 'mic', flags);
    return flags.granted;
  }, () => false);

export const readAccessibility = (dispatch) =>
  invoke('check_accessibility').then((answer) => {
    const granted = answer === true;
    mark(dispatch, 'accessibility', { granted });
    if (granted) invoke('start_modkey_listener').catch(ignore);
    return granted;
  }, () => false);

const readScreen = (dispatch) =>
  invoke('check_screen_recording').then((answer) => mark(dispatch, 'screen', { granted: answer === true }), ignore);

export const readPermissions = (dispatch) => {
  readMic(dispatch);
  readAccessibility(dispatch);
  readScreen(dispatch);
};

export const requestMic = (dispatch, startPoll) => {
  invoke('request_microphone').catch(ignore);
  startPoll(1000, () => readMic(dispatch));
};

export const requestAccessibility = (dispatch, startPoll) => {
  mark(dispatch, 'accessibility', { asked: true });
  const poll = () => startPoll(1200, () => readAccessibility(dispatch));
  invoke('request_accessibility').then((granted) => {
    if (granted === true) {
      mark(dispatch, 'accessibility', { granted: true });
      invoke('start_modkey_listener').catch(ignore);
      return;
    }
    poll();
  }, poll);
};

export const requestScreen = (dispatch, startPoll) => {
  mark(dispatch, 'screen', { asked: true });
  const check = () =>
    invoke('check_screen_recording').then((answer) => {
      if (answer === true) mark(dispatch, 'screen', { granted: true });
      return answer === true;
    }, () => false);
  const poll = () => startPoll(1200, check);
  invoke('request_screen_recording').then(
    (granted) => (granted === true ? mark(dispatch, 'screen', { granted: true }) : poll()),
    poll,
  );
};

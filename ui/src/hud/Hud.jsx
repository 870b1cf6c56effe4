import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../runtime/bridge.js';
import { ignore } from '../runtime/shared.js';
import { useAssistantText } from './assistantText.js';
import { HudLine } from './HudLine.jsx';
import { Strip } from './Strip.jsx';
import { Wave } from './Wave.jsx';
import { useHotkeyCaps } from './hotkeyCaps.js';
import { useMeter } from './meter.js';
import { phaseOf } from './phase.js';
import { useRecordingTimer } from './recordingTimer.js';

export function Hud() {
  const [phase, setPhase] = useState('listening');
  const [app, setApp] = useState(null);
  const timer = useRecordingTimer();
  // The capture stopped hearing the microphone (the sound server went away): nothing is heard until it
  // says otherwise, and the HUD must not claim to listen meanwhile.
  const [lost, setLost] = useState(false);
  // The disk no longer takes this dictation (its journal or its recording failed to write), or, once it
  // ended, it was not kept: said here at once, where the user looks.
  const [unsaved, setUnsaved] = useState(false);
  const panel = useRef(null);
  const primaryCaps = useHotkeyCaps();
  // What the event handlers read without waiting for a render.
  const live = useRef({ recording: false, lost: false, phase: 'listening' });
  const { mode, question, status } = useAssistantText(live);
  const meter = useMeter();

  useLayoutEffect(() => {
    const l = live.current;
    const setMicLost = (value) => {
      l.lost = value;
      setLost(value);
    };
    const enter = () => {
      const el = panel.current;
      if (!el) return;
      el.classList.remove('enter', 'leaving');
      void el.offsetWidth; // restart the entrance animation
      el.classList.add('enter');
    };
    const off = [
      listen('phase', (payload) => {
        const p = phaseOf(payload);
        l.phase = p;
        setPhase(p);
        if (p === 'recording') {
          l.recording = true;
          enter();
          setUnsaved(false);
          meter.restart();
          timer.restart();
          setMicLost(false);
        } else {
          l.recording = false;
          setMicLost(false);
          timer.stop();
        }
      }),
      // While lost the meter rests and the timer stands at what was heard; a block heard again resumes both.
      listen('mic-lost', (value) => {
        if (!l.recording) return;
        const now = value !== false;
        if (now === l.lost) return;
        setMicLost(now);
        if (now) {
          timer.stop();
          meter.rest();
        } else {
          timer.resume();
        }
      }),
      listen('save-failed', (value) => {
        if (l.recording && value === true) setUnsaved(true);
      }),
      // A finished dictation that did not reach the disk: the core keeps the HUD up a while for this.
      listen('clip-not-kept', () => {
        if (l.recording) return; // the running recording's own trouble comes as save-failed
        setUnsaved(true);
        enter();
      }),
      listen('level', (v) => {
        if (!l.recording || l.lost) return;
        meter.take(v);
      }),
      listen('meta', (name) => setApp(typeof name === 'string' && name !== '' ? name : null)),
      listen('dismiss', () => {
        const el = panel.current;
        if (!el) return;
        el.classList.remove('enter');
        el.classList.add('leaving');
      }),
    ];
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        invoke('cancel_dictation').catch(ignore);
      } else if (e.code === 'Space' && l.recording) {
        e.preventDefault();
        invoke('stop_dictation').catch(ignore);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      off.forEach((u) => u());
      timer.stop();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const recording = phase === 'recording';
  return (
    // The panel is all of the window that shows and takes clicks (data-window-shape).
    <div
      class="hud"
      ref={panel}
      data-phase={phase}
      data-mode={mode}
      data-lost={recording && lost ? 'true' : undefined}
      data-unsaved={unsaved ? 'true' : undefined}
      data-window-shape
    >
      <div class="hud-main">
        <HudLine phase={phase} mode={mode} question={question} lost={lost} unsaved={unsaved} />
        <Wave heard={recording && !lost} meter={meter} />
      </div>
      <Strip
        phase={phase}
        mode={mode}
        lost={lost}
        unsaved={unsaved}
        timer={timer.text}
        app={app}
        status={status}
        primaryCaps={primaryCaps}
      />
    </div>
  );
}

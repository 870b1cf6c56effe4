import { useLayoutEffect, useState } from 'preact/hooks';
import { listen } from '../runtime/bridge.js';
import { phaseOf } from './phase.js';

function capitalise(word) {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

// What the HUD shows of the assistant: the mode of the dictation, the question asked and, while the
// answer is awaited, the service's status word (null: the translated "Thinking…"). `live.current.phase`
// is the phase as the last event gave it.
export function useAssistantText(live) {
  const [mode, setMode] = useState('dictation');
  const [question, setQuestion] = useState('');
  const [status, setStatus] = useState(null);
  useLayoutEffect(() => {
    const off = [
      listen('phase', (payload) => {
        if (phaseOf(payload) === 'thinking') setStatus(null);
      }),
      listen('mode', (m) => {
        setMode(m === 'assistant' ? 'assistant' : 'dictation');
        setQuestion('');
      }),
      listen('ask', (q) => setQuestion(typeof q === 'string' ? q : '')),
      listen('assistant-status', (word) => {
        if (live.current.phase !== 'thinking') return;
        const w = typeof word === 'string' ? word : '';
        setStatus(w === '' || w === 'thinking' ? null : capitalise(w));
      }),
    ];
    return () => off.forEach((u) => u());
  }, []);
  return { mode, question, status };
}

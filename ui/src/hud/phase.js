// The phase word a `phase` event carries.
export const phaseOf = (payload) => (typeof payload === 'string' ? payload : String(payload ?? ''));

// Applying a pane's numbered changes: a whole text replaces, a tail appends.
// Pure (a state in, the next state and what to do out; no page, no socket),
// so that restarts, resyncs, duplicates and gaps can be tested case by case.

// A pane's text, the number of the last change applied to it, and whether
// the subscription is new and has had no change yet.
export function initialState() {
  return { text: '', last: 0, fresh: false };
}

// Subscribed on a new connection (from `state.last`): its first change may be
// numbered below the last one applied, when the agent restarted and counts
// anew.
export function subscribed(state) {
  return { ...state, fresh: true };
}

// The state after `change` ({seq, full, data}) and the action it asks for:
//   {kind: 'skip'}: already applied (a replay never shows a change twice);
//   {kind: 'show', restarted}: the text changed; `restarted` when the
//     numbering started again and this whole text begins it;
//   {kind: 'resync', why: 'restarted' | 'missed'}: a tail whose base this
//     page does not have; `last` is 0 again, to start over from the agent's
//     oldest kept change (always whole text) on a new connection.
export function applyChange(state, change) {
  const seq = Number(change.seq);
  let last = state.last;
  let restarted = false;
  if (seq <= last) {
    if (!state.fresh || seq === 0) return { state: { ...state, fresh: false }, action: { kind: 'skip' } };
    restarted = true;
    last = 0;
  }
  if (!change.full && (restarted || seq !== last + 1)) {
    return {
      state: { ...state, last: 0, fresh: false },
      action: { kind: 'resync', why: restarted ? 'restarted' : 'missed' },
    };
  }
  const text = change.full ? String(change.data) : state.text + change.data;
  return { state: { text, last: seq, fresh: false }, action: { kind: 'show', restarted } };
}

// The live connection to one pane: a WebSocket authenticated with the
// device's credentials and subscribed from the last change applied, retried
// after a wait that doubles while it keeps failing. It reports to its hooks
// and touches no page; `deps` lets a test put a fake socket and timer in
// place of the browser's.
import { applyChange, initialState, subscribed } from './changes.js';

export const BACKOFF_FIRST_MS = 500;
export const BACKOFF_MAX_MS = 10000;

// The wait before the attempt after one that waited `wait`.
export function nextWait(wait) {
  return Math.min(wait * 2, BACKOFF_MAX_MS);
}

// What a refused "auth" means, by its code: the address is over the
// guessing limit and the same credentials may work later ('retry'), or the
// credentials are no good: unknown, wrong or revoked ('revoked').
export function authRefusal(code) {
  return code === 'rate_limited' ? 'retry' : 'revoked';
}

const browserDeps = () => ({
  WebSocket: globalThis.WebSocket,
  setTimeout: (f, ms) => globalThis.setTimeout(f, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t),
});

// hooks: onState(state, wait) with 'connecting', 'connected' or
// 'disconnected' (retried after `wait` ms); onText(text, change): the
// pane's whole text after `change` (whose screen facts it carries);
// onRestarted();
// onResync(why); onStatus(payload); onBlocked(payload); onPanes(list);
// onRole(role): 'drive' or 'watch', at authentication and when it changes;
// onRevoked(): the credentials were refused, the owner calls revoke().
export class Live {
  constructor(paneId, { url, credentials, hooks, deps = browserDeps() }) {
    this.id = paneId;
    this.url = url;
    this.credentials = credentials; // () => {id, token} or null
    this.hooks = hooks;
    this.deps = deps;
    this.changes = initialState();
    this.ws = null;
    this.ready = false; // authenticated and subscribed: input may go out
    this.authRefused = false;
    this.revoked = false;
    this.closed = false;
    this.wait = BACKOFF_FIRST_MS;
    this.timer = 0;
  }

  connect() {
    if (this.closed || this.revoked || !this.credentials()) return;
    this.deps.clearTimeout(this.timer);
    this.timer = 0;
    this.hooks.onState('connecting');
    const ws = new this.deps.WebSocket(this.url);
    this.ws = ws;
    this.ready = false;
    this.authRefused = false;
    ws.onopen = () => {
      const device = this.credentials();
      if (this.ws !== ws || !device) return;
      const auth = { device_id: device.id, device_token: device.token };
      ws.send(JSON.stringify({ type: 'auth', payload: auth }));
    };
    ws.onmessage = (e) => {
      if (this.ws !== ws) return;
      for (const line of String(e.data).split('\n')) {
        if (line && this.ws === ws) this.onEvent(ws, line);
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.ready = false;
      if (this.closed || this.revoked) return;
      const wait = this.wait;
      this.wait = nextWait(wait);
      this.hooks.onState('disconnected', wait);
      this.timer = this.deps.setTimeout(() => this.connect(), wait);
    };
  }

  // Now rather than at the end of the wait (the page is visible again, or
  // the network is back).
  retryNow() {
    if (!this.ws) this.connect();
  }

  // Sends `msg` when connected; false when not.
  send(msg) {
    if (!this.ready || !this.ws || this.ws.readyState !== this.deps.WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  // The pane is no longer shown.
  stop() {
    this.closed = true;
    this.drop();
  }

  // The credentials are gone: never reconnect.
  revoke() {
    this.revoked = true;
    this.drop();
  }

  drop() {
    this.deps.clearTimeout(this.timer);
    this.timer = 0;
    const ws = this.ws;
    this.ws = null;
    this.ready = false;
    if (ws) ws.close();
  }

  onEvent(ws, line) {
    let ev;
    try {
      ev = JSON.parse(line);
    } catch {
      return;
    }
    const p = ev.payload || {};
    switch (ev.type) {
      case 'output':
        if (ev.session_id === this.id) this.onOutput(p);
        break;
      case 'auth_ok':
        this.wait = BACKOFF_FIRST_MS;
        this.changes = subscribed(this.changes);
        ws.send(JSON.stringify({
          type: 'subscribe',
          // Styled: the text with its colours, and the cursor and size.
          payload: { session_id: this.id, from_seq: this.changes.last, styled: true },
        }));
        this.ready = true;
        // An agent from before roles lets every device drive.
        this.hooks.onRole(p.role === 'watch' ? 'watch' : 'drive');
        this.hooks.onState('connected');
        break;
      case 'role':
        this.hooks.onRole(p.role === 'watch' ? 'watch' : 'drive');
        break;
      case 'auth_error':
        // The status that follows is the refusal's own.
        this.authRefused = true;
        if (authRefusal(p.code) === 'revoked') {
          this.hooks.onRevoked();
        } else {
          this.hooks.onRateLimited();
          ws.close();
        }
        break;
      case 'status':
        if (!this.authRefused) this.hooks.onStatus(p);
        break;
      case 'command_blocked':
        this.hooks.onBlocked(p);
        break;
      case 'session_list':
        if (Array.isArray(p)) this.hooks.onPanes(p);
        break;
    }
  }

  onOutput(change) {
    const { state, action } = applyChange(this.changes, change);
    this.changes = state;
    if (action.kind === 'resync') {
      this.hooks.onResync(action.why);
      this.drop();
      this.connect();
    } else if (action.kind === 'show') {
      if (action.restarted) this.hooks.onRestarted();
      this.hooks.onText(state.text, change);
    }
  }
}

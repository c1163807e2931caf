// The agent's HTTP API as the page uses it, and the device's credentials,
// kept in local storage and sent only in request headers.
const STORE = 'kavro.device';

let device = loadDevice(); // {id, token, name} or null
let unauthorized = () => {};

function loadDevice() {
  try {
    const d = JSON.parse(localStorage.getItem(STORE));
    return d && d.id && d.token ? d : null;
  } catch {
    return null;
  }
}

export function currentDevice() {
  return device;
}

export function keepDevice(d) {
  device = d;
  localStorage.setItem(STORE, JSON.stringify(d));
}

export function dropDevice() {
  device = null;
  localStorage.removeItem(STORE);
}

// `f` runs when the agent refuses the credentials (HTTP 401).
export function onUnauthorized(f) {
  unauthorized = f;
}

// One authenticated request: {ok, status, data, error}, never a throw.
export async function api(method, path, body) {
  if (!device) return { ok: false, status: 401, data: {}, error: 'this device is not paired' };
  const headers = { 'X-Device-Id': device.id, Authorization: 'Bearer ' + device.token };
  const init = { method, headers, cache: 'no-store', credentials: 'omit' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: {}, error: 'the agent cannot be reached' };
  }
  let data = {};
  try {
    data = await res.json();
  } catch {}
  if (res.status === 401 && device) unauthorized();
  return {
    ok: res.ok,
    status: res.status,
    data,
    error: data.error || data.reason || 'HTTP ' + res.status,
  };
}

// Pairing with a pair code: {ok, status, data, retryAfter}; status 0 when
// the agent cannot be reached.
export async function requestPairing(code) {
  let res;
  try {
    res = await fetch('/api/v1/pair/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ pair_code: code }),
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    return { ok: false, status: 0, data: {}, retryAfter: null };
  }
  let data = {};
  try {
    data = await res.json();
  } catch {}
  return { ok: res.ok, status: res.status, data, retryAfter: res.headers.get('Retry-After') };
}

const enc = encodeURIComponent;

export const listPanes = () => api('GET', '/api/v1/sessions');

export const revokeThisDevice = () => api('POST', '/api/v1/devices/self/revoke');

// One command line, typed followed by Enter; `confirmed` once the person
// agreed to a command that needs it.
export function sendCommand(id, command, confirmed) {
  const body = confirmed ? { command, require_confirm: true } : { command };
  return api('POST', '/api/v1/sessions/' + enc(id) + '/command', body);
}

// split, new_window, rename_window, close.
export function paneAction(id, action, body) {
  return api('POST', '/api/v1/panes/' + enc(id) + '/' + action, body);
}

// The views before a pane: pairing this device, and the pane list with
// "Forget this device".
import { currentDevice, dropDevice, keepDevice, listPanes, requestPairing, revokeThisDevice } from './api.js';
import { $, dialog, renderList, say, showOnly } from './views.js';

let done = () => {}; // shows whatever the device's state now calls for

async function pair(e) {
  e.preventDefault();
  const code = $('pair-code').value;
  const name = $('pair-name').value.trim();
  say($('pair-msg'), 'Pairing…');
  const r = await requestPairing(code);
  if (r.status === 0) {
    say($('pair-msg'), 'The agent cannot be reached.', 'err');
    return;
  }
  if (!r.ok || !r.data.device_id || !r.data.device_token) {
    let why = 'Pairing failed: ' + (r.data.error || 'HTTP ' + r.status);
    if (r.status === 401) why = 'Wrong pair code, or pairing is closed on the agent.';
    if (r.status === 429) why = 'Too many attempts; try again in ' + (r.retryAfter || 'a few') + ' s.';
    say($('pair-msg'), why, 'err');
    return;
  }
  keepDevice({ id: r.data.device_id, token: r.data.device_token, name });
  $('pair-code').value = '';
  say($('pair-msg'), '');
  done();
}

async function forget() {
  const ok = await dialog(
    'Forget this device? The agent revokes it, and pairing again needs the pair code.',
    null,
    'Forget',
  );
  if (!ok || !currentDevice()) return;
  const r = await revokeThisDevice();
  if (!currentDevice()) return; // answered 401: already dropped
  if (!r.ok) {
    say($('list-msg'), 'Could not revoke this device: ' + r.error, 'err');
    return;
  }
  dropDevice();
  say($('pair-msg'), 'This device was forgotten.');
  done();
}

export function showPairing() {
  showOnly('pair');
}

export function showList() {
  showOnly('list');
  const device = currentDevice();
  $('device').textContent = device.name ? 'This device: ' + device.name : '';
  refreshList();
}

export async function refreshList() {
  if (!currentDevice() || $('list').hidden) return;
  say($('list-msg'), 'Loading…');
  const r = await listPanes();
  if (!currentDevice()) return;
  if (!r.ok) {
    say($('list-msg'), 'Could not list the panes: ' + r.error, 'err');
    return;
  }
  const list = Array.isArray(r.data.sessions) ? r.data.sessions : [];
  say($('list-msg'), list.length ? '' : 'No tmux panes are running on the agent.');
  renderList(list);
}

// `route` shows the view the device's state and the address call for.
export function initHome(route) {
  done = route;
  $('pair-form').addEventListener('submit', pair);
  $('refresh').addEventListener('click', refreshList);
  $('forget').addEventListener('click', forget);
}

// The browser client's entry: picks the view from the device's state and
// the address (#code=... to pair, #p=<pane> for a pane), and wires the page.
import { currentDevice, dropDevice, onUnauthorized } from './api.js';
import { initHome, refreshList, showList, showPairing } from './home.js';
import { closePane, initPane, openPane, openPaneId, reconnectNow, revokePane } from './pane.js';
import { $, say } from './views.js';

const REVOKED =
  'This device was revoked on the agent (or its pairing is no longer valid); it will not reconnect.';

// The pair code comes in the fragment, which never reaches the server;
// take it out of the address bar and the history once read.
function takeCode() {
  const m = /^#code=(.*)$/.exec(location.hash);
  if (!m) return;
  try {
    $('pair-code').value = decodeURIComponent(m[1]);
  } catch {}
  history.replaceState(null, '', location.pathname + location.search);
}

function route() {
  takeCode();
  const h = location.hash;
  if (!currentDevice()) {
    closePane();
    showPairing();
    return;
  }
  if (h.startsWith('#p=')) {
    let id = '';
    try {
      id = decodeURIComponent(h.slice(3));
    } catch {}
    if (id) {
      if (openPaneId() !== id) openPane(id);
      return;
    }
  }
  closePane();
  showList();
}

// The credentials are useless now: drop them and say why. An open pane
// keeps its text but never reconnects.
function lost() {
  dropDevice();
  say($('pair-msg'), REVOKED, 'err');
  if (!revokePane(REVOKED)) route();
}

const host = location.hostname;
const loopback = host === 'localhost' || host === '[::1]' || /^127(\.\d+){3}$/.test(host);
$('insecure').hidden = location.protocol !== 'http:' || loopback;

onUnauthorized(lost);
initHome(route);
initPane(lost);
$('back').addEventListener('click', () => {
  location.hash = '';
});
window.addEventListener('hashchange', route);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  if (!$('list').hidden) refreshList();
  // Back on the page: reconnect now rather than at the end of the backoff.
  reconnectNow();
});
window.addEventListener('online', reconnectNow);
route();

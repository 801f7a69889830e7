'use strict';

// The shell injects its page object before any page script runs.
const shell = window.__ORVANTA__;
const invoke = (name, args) => shell.invoke(name, args);
const listen = (event, handler) => shell.listen(event, handler);

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DELAY_MS = 300;

let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;

const $ = (id) => document.getElementById(id);

const symbolInput = $('symbol-input');
const connectBtn = $('connect-btn');
const statusDot = $('status-dot');
const statusText = $('status-text');
const depthSlider = $('depth-slider');
const depthValue = $('depth-value');
const statsCheckbox = $('stats-checkbox');
const aotCheckbox = $('aot-checkbox');
const luldCheckbox = $('luld-checkbox');
const luldDot = $('luld-dot');
const settingsBtn = $('settings-btn');
const settingsOverlay = $('settings-overlay');
const settingsRemote = $('settings-remote');
const settingsApiKey = $('settings-apikey');
const apiKeyToggle = $('apikey-toggle');
const settingsProtocol = $('settings-protocol');
const settingsQuicUrl = $('settings-quic-url');
const tunnelFields = $('tunnel-fields');
const settingsTunnelQuicUrl = $('settings-tunnel-quic-url');
const settingsTunnelHost = $('settings-tunnel-host');
const settingsSave = $('settings-save');
const settingsCancel = $('settings-cancel');
const depthStatusBar = $('depth-status-bar');
const companyInfo = $('company-info');
const statsBar = $('stats-bar');
const volumeBar = $('volume-bar');
const tobBid = $('tob-bid');
const tobSpread = $('tob-spread');
const tobAsk = $('tob-ask');
const luldBar = $('luld-bar');
const luldUp = $('luld-up');
const luldDown = $('luld-down');
const bookBody = $('book-body');
const tasBody = $('tas-body');
const spreadDisplay = $('spread-display');
const updateCount = $('update-count');

const stat = {
  pressure: $('stat-pressure'),
  zscore: $('stat-zscore'),
  cum100: $('stat-cum100'),
  cum20: $('stat-cum20'),
  cum5: $('stat-cum5'),
  ticks: $('stat-ticks'),
  vol: $('stat-vol'),
  vwap: $('stat-vwap'),
};

// ---- formatting ----

// A price the native side could not write as a number arrives as null.
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// toFixed rounds the exact binary value to nearest, ties away from zero.
function fmtPrice(p) {
  if (!isNum(p)) return '--';
  return p.toFixed(p >= 1 ? 2 : 4);
}

function fmtVolume(v) {
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

function fmtSigned(v, decimals) {
  if (!isNum(v)) return '--';
  return (v >= 0 ? '+' : '') + v.toFixed(decimals);
}

function errText(e) {
  if (typeof e === 'string') return e;
  return e && e.message !== undefined ? String(e.message) : String(e);
}

function td(row, text, cls) {
  const cell = document.createElement('td');
  cell.textContent = text;
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

// ---- toolbar state ----

function showStatsBars(visible) {
  statsBar.style.display = visible ? 'flex' : 'none';
  volumeBar.style.display = visible ? 'flex' : 'none';
}

function hideLuldBar() {
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function showCompany(info) {
  let text = info.long_name;
  if (info.industry !== '' || info.category !== '') {
    text += ' | ' + info.industry + ' / ' + info.category;
  }
  companyInfo.textContent = text;
}

function setDepthShown(depth) {
  depthSlider.value = String(depth);
  depthValue.textContent = String(depth);
}

async function init() {
  try {
    const s = await invoke('get_state', {});
    if (s.symbol) symbolInput.value = s.symbol;
    setDepthShown(s.depth);
    if (s.connected) {
      connected = true;
      statusDot.className = 'connected';
      statusText.textContent = s.symbol || 'Connected';
      connectBtn.textContent = 'Disconnect';
      connectBtn.className = 'connected';
    }
    if (s.company_info) showCompany(s.company_info);
    statsCheckbox.checked = s.stats_visible;
    showStatsBars(s.stats_visible);
    aotCheckbox.checked = s.always_on_top;
  } catch (e) {
    console.error('init failed:', e);
  }
  if (!connected) symbolInput.focus();
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  lastTradePrice = null;
  tasBody.replaceChildren();
  resetStats();
  try {
    await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (e) {
    statusText.textContent = 'Error: ' + errText(e);
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await invoke('disconnect', {});
  } catch (e) {
    statusText.textContent = 'Error: ' + errText(e);
  }
  connectBtn.disabled = false;
}

// ---- depth ----

function redrawAtDepth(depth) {
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
}

// The slider and the keys share one delay, so a burst of moves sends only its last value.
function scheduleSetDepth(depth) {
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    invoke('set_depth', { depth });
  }, DEPTH_DELAY_MS);
}

function onDepthSlider() {
  const depth = parseInt(depthSlider.value, 10);
  depthValue.textContent = String(depth);
  redrawAtDepth(depth);
  scheduleSetDepth(depth);
}

function adjustDepth(delta) {
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const current = parseInt(depthSlider.value, 10);
  const depth = Math.min(max, Math.max(min, current + delta));
  if (depth === current) return;
  setDepthShown(depth);
  redrawAtDepth(depth);
  scheduleSetDepth(depth);
}

// ---- ladder, tape, statistics ----

// One ladder row with its seven classed cells, each holding one text node (empty when the cell
// shows nothing); new rows are copies of it.
const BOOK_ROW = document.createElement('tr');
for (const cls of ['bid-size', 'bid-exch', 'bid-price', 'sep-col', 'ask-price', 'ask-exch', 'ask-size']) {
  td(BOOK_ROW, '', cls).appendChild(document.createTextNode(''));
}
BOOK_ROW.cells[3].firstChild.data = '\u2502';

const exchName = (ex) => (ex[0] === '' ? 'L1' : ex[0]);

// The ladder's rows, level by level: levelRows[i] holds level i's rows, each as its element and
// the text nodes of its six written cells. A row stays with its level for as long as it lives,
// so its colour class is set once: restyling a row costs the browser far more than rewriting
// its texts, and in a moving book the exchange counts change every update, which would shift
// the rows below onto other levels.
const levelRows = [];
// Rows taken out, by colour, for the next level of that colour that needs one: a live book adds
// and removes dozens of rows per update, and making new ones each time only feeds the collector.
const spareRows = Array.from({ length: NUM_PRICE_COLORS }, () => []);
const MAX_SPARE_ROWS = 64;

function takeBookRow(level) {
  const spare = spareRows[level % NUM_PRICE_COLORS].pop();
  if (spare) return spare;
  const row = BOOK_ROW.cloneNode(true);
  row.className = 'price-color-' + (level % NUM_PRICE_COLORS);
  const c = row.cells;
  return { row, texts: [c[0], c[1], c[2], c[4], c[5], c[6]].map((cell) => cell.firstChild) };
}

function dropBookRow(level, entry) {
  entry.row.remove();
  const spare = spareRows[level % NUM_PRICE_COLORS];
  if (spare.length < MAX_SPARE_ROWS) spare.push(entry);
}

// Writes only what differs: most of a moving book is unchanged from one update to the next, and
// an untouched cell costs the layout nothing.
function setText(node, text) {
  if (node.data !== text) node.data = text;
}

// Rows are added or removed at the end of their level's group, the others rewritten in place.
function renderBook(bids, asks) {
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const n = Math.max(1, bid ? bid.exchanges.length : 0, ask ? ask.exchanges.length : 0);
    const group = levelRows[i] || (levelRows[i] = []);
    if (group.length < n) {
      const before = i > 0 ? levelRows[i - 1] : null;
      let last = group.length ? group[group.length - 1].row : before ? before[before.length - 1].row : null;
      while (group.length < n) {
        const entry = takeBookRow(i);
        bookBody.insertBefore(entry.row, last ? last.nextSibling : bookBody.firstChild);
        group.push(entry);
        last = entry.row;
      }
    }
    while (group.length > n) dropBookRow(i, group.pop());
    for (let s = 0; s < n; s++) {
      const t = group[s].texts;
      const bidEx = bid && bid.exchanges[s];
      const askEx = ask && ask.exchanges[s];
      setText(t[0], bidEx ? String(bidEx[1]) : '');
      setText(t[1], bidEx ? exchName(bidEx) : '');
      setText(t[2], bid && s === 0 ? fmtPrice(bid.price) : '');
      setText(t[3], ask && s === 0 ? fmtPrice(ask.price) : '');
      setText(t[4], askEx ? exchName(askEx) : '');
      setText(t[5], askEx ? String(askEx[1]) : '');
    }
  }
  while (levelRows.length > levels) {
    const level = levelRows.length - 1;
    for (const entry of levelRows.pop()) dropBookRow(level, entry);
  }
}

function renderTrade(trade) {
  let cls = 'tas-flat';
  if (lastTradePrice !== null && isNum(trade.price)) {
    if (trade.price > lastTradePrice) cls = 'tas-up';
    else if (trade.price < lastTradePrice) cls = 'tas-down';
  }
  lastTradePrice = isNum(trade.price) ? trade.price : null;

  const row = document.createElement('tr');
  row.className = cls;
  td(row, trade.time);
  td(row, fmtPrice(trade.price), cls);
  td(row, String(trade.size), cls);
  td(row, trade.exchange || '');
  tasBody.insertBefore(row, tasBody.firstChild);
  while (tasBody.rows.length > MAX_TAS_ROWS) tasBody.lastElementChild.remove();
}

function setStat(el, text, bull, bear) {
  el.textContent = text;
  el.className = 'stat-value' + (bull ? ' stat-bull' : bear ? ' stat-bear' : '');
}

function updateStats(d) {
  // A figure that was not finite arrives as null: it shows "--" with no colour.
  const p = d.pressure;
  setStat(stat.pressure, isNum(p) ? p.toFixed(2) : '--', isNum(p) && p > 1.05, isNum(p) && p < 0.95);
  const z = d.pressure_z;
  setStat(stat.zscore, fmtSigned(z, 2), isNum(z) && z > 1, isNum(z) && z < -1);
  for (const key of ['cum100', 'cum20', 'cum5']) {
    const v = d[key];
    setStat(stat[key], fmtSigned(v, 1), isNum(v) && v > 0.5, isNum(v) && v < -0.5);
  }
  const up = d.upticks;
  const down = d.downticks;
  setStat(stat.ticks, '\u2191' + up + ' \u2193' + down, up - down > 2, down - up > 2);
  if (d.total_volume > 0) setStat(stat.vol, fmtVolume(d.total_volume), false, false);
  if (d.vwap > 0) setStat(stat.vwap, fmtPrice(d.vwap), false, false);
}

function resetStats() {
  for (const el of Object.values(stat)) setStat(el, '--', false, false);
}

// ---- settings dialog ----

function showTunnelFields(protocol) {
  tunnelFields.classList.toggle('hidden', protocol !== 'quic-tunnel');
}

function settingsOpen() {
  return !settingsOverlay.classList.contains('hidden');
}

async function openSettings() {
  try {
    const s = await invoke('get_settings', {});
    settingsRemote.value = s.remote;
    settingsApiKey.value = s.api_key;
    settingsProtocol.value = s.protocol || 'quic';
    settingsQuicUrl.value = s.quic_url || '';
    settingsTunnelQuicUrl.value = s.tunnel_quic_url || '';
    settingsTunnelHost.value = s.tunnel_ibkr_host || '';
    showTunnelFields(settingsProtocol.value);
  } catch (e) {
    console.error('get_settings failed:', e);
  }
  settingsOverlay.classList.remove('hidden');
  settingsApiKey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

async function saveSettings() {
  settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      apiKey: settingsApiKey.value,
      protocol: settingsProtocol.value,
      quicUrl: settingsQuicUrl.value.trim(),
      tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
      tunnelIbkrHost: settingsTunnelHost.value.trim(),
    });
    closeSettings();
  } catch (e) {
    alert('Failed to save settings: ' + errText(e));
  }
  settingsSave.disabled = false;
}

function toggleApiKey() {
  const show = settingsApiKey.type === 'password';
  settingsApiKey.type = show ? 'text' : 'password';
  apiKeyToggle.title = show ? 'Hide key' : 'Show key';
}

// ---- input handlers ----

function isTextEntry(el) {
  if (el === symbolInput) return true;
  return settingsOverlay.contains(el) && (el.tagName === 'INPUT' || el.tagName === 'SELECT');
}

function isCtrlW(e) {
  return e.ctrlKey && (e.key === 'w' || e.key === 'W');
}

function onSymbolKey(e) {
  if (isCtrlW(e)) {
    e.preventDefault();
    invoke('close_window', {});
  } else if (e.key === 'Enter') {
    handleConnect();
  }
}

function onDocumentKey(e) {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (settingsOpen()) closeSettings();
    else openSettings();
    return;
  }
  if (e.key === '+' || e.key === '=' || e.key === '-') {
    if (!isTextEntry(document.activeElement)) adjustDepth(e.key === '-' ? -1 : 1);
    return;
  }
  if (isCtrlW(e) && document.activeElement !== symbolInput) {
    e.preventDefault();
    invoke('close_window', {});
  }
}

connectBtn.addEventListener('click', () => (connected ? handleDisconnect() : handleConnect()));
symbolInput.addEventListener('keydown', onSymbolKey);
document.addEventListener('keydown', onDocumentKey);
depthSlider.addEventListener('input', onDepthSlider);

statsCheckbox.addEventListener('change', () => {
  const visible = statsCheckbox.checked;
  showStatsBars(visible);
  invoke('set_stats_visible', { visible });
});
aotCheckbox.addEventListener('change', () => {
  invoke('set_always_on_top', { enabled: aotCheckbox.checked });
});
luldCheckbox.addEventListener('change', () => {
  const enabled = luldCheckbox.checked;
  invoke('set_luld_enabled', { enabled });
  if (!enabled) hideLuldBar();
});

settingsBtn.addEventListener('click', openSettings);
settingsCancel.addEventListener('click', closeSettings);
settingsSave.addEventListener('click', saveSettings);
apiKeyToggle.addEventListener('click', toggleApiKey);
settingsProtocol.addEventListener('change', () => showTunnelFields(settingsProtocol.value));
settingsOverlay.addEventListener('click', (e) => {
  if (e.target === settingsOverlay) closeSettings();
});

// ---- events ----

listen('depth-update', (d) => {
  lastBids = d.bids;
  lastAsks = d.asks;
  renderBook(d.bids, d.asks);
  tobBid.textContent = fmtPrice(d.best_bid);
  tobAsk.textContent = fmtPrice(d.best_ask);
  tobSpread.textContent = isNum(d.spread) ? d.spread.toFixed(4) : '--';
  updateCount.textContent = 'Updates: ' + d.update_count;
  spreadDisplay.textContent = isNum(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --';
  updateStats(d);
});

listen('connection-status', (p) => {
  connected = p.connected;
  statusDot.className = p.connected ? 'connected' : 'disconnected';
  if (!p.connected) statusText.textContent = 'Disconnected';
  else if (p.protocol === 'quic') statusText.textContent = 'QUIC';
  else if (p.protocol === 'quic-tunnel') statusText.textContent = 'Tunnel';
  else statusText.textContent = 'WebSocket';
  connectBtn.textContent = p.connected ? 'Disconnect' : 'Connect';
  connectBtn.className = p.connected ? 'connected' : '';
  connectBtn.disabled = false;
});

listen('company-info', showCompany);

listen('trade-update', renderTrade);

listen('luld-connection-status', (p) => {
  luldDot.className = 'luld-dot ' + (p.connected ? 'connected' : 'disconnected');
  if (!p.connected) hideLuldBar();
});

listen('luld-update', (p) => {
  luldUp.textContent = fmtPrice(p.limit_up);
  luldDown.textContent = fmtPrice(p.limit_down);
  luldBar.style.display = 'flex';
});

listen('depth-status', (text) => {
  if (text) {
    depthStatusBar.textContent = text;
    depthStatusBar.classList.remove('hidden');
  } else {
    depthStatusBar.classList.add('hidden');
    depthStatusBar.textContent = '';
  }
});

init();

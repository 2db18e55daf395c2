// SPDX-License-Identifier: Apache-2.0
// The front desk's board: rooms, wake-up calls, a room's calls and its bill, kept
// up to date from the event stream. Plain DOM, text only (never HTML from data).
'use strict';

// Each text in Croatian and English, side by side.
const texts = {
  title: ['Recepcija', 'Front desk'], link: ['Veza', 'Link'], rooms: ['Sobe', 'Rooms'],
  alarm: ['alarm', 'alarm'], pending: ['buđenje na čekanju', 'wake-up pending'],
  confirmed: ['buđenje potvrđeno', 'wake-up confirmed'],
  // No answer came: the exchange may have set it. Checked there, or set again.
  unconfirmed: ['buđenje nepotvrđeno: provjerite na centrali', 'wake-up unconfirmed: check at the exchange'],
  answered: ['buđenje odgovoreno', 'wake-up answered'],
  unanswered: ['buđenje bez odgovora', 'wake-up not answered'],
  closed: ['telefon zatvoren', 'phone closed'],
  wakeups: ['Buđenja', 'Wake-up calls'], extension: ['Kućni broj', 'Extension'],
  time: ['Vrijeme', 'Time'], date: ['Datum', 'Date'], set: ['Postavi', 'Set'],
  cancel: ['Otkaži', 'Cancel'], room: ['Soba', 'Room'], from: ['Od', 'From'], to: ['Do', 'To'],
  show: ['Prikaži', 'Show'], print: ['Ispiši račun', 'Print bill'], start: ['Početak', 'Start'],
  called: ['Pozvani broj', 'Number'], duration: ['Trajanje', 'Duration'],
  pulses: ['Impulsi', 'Pulses'], charge: ['Iznos', 'Charge'], total: ['Ukupno', 'Total'],
  queued: ['Naredba je u redu čekanja (broj {id}).', 'Command queued (number {id}).'],
  noWakeup: ['Soba {ext} nema buđenja.', 'Room {ext} has no wake-up call.'],
  notRated: ['nije obračunato', 'not rated'], wakeupAt: ['buđenje {time}', 'wake-up {time}'],
  classOf: ['klasa {c}', 'class {c}'], login: ['Prijava', 'Log in'], user: ['Korisnik', 'User'],
  password: ['Lozinka', 'Password'], manager: ['Upravitelj', 'Manager'], tariff: ['Tarifa', 'Tariff'],
  save: ['Spremi', 'Save'], role: ['Uloga', 'Role'], remove: ['Ukloni', 'Remove'],
  saved: ['Spremljeno.', 'Saved.'], logout: ['Odjava', 'Log out'],
  ack: ['Potvrdi alarm', 'Acknowledge alarm'], floor: ['kat {f}', 'floor {f}'],
  quiet: ['bez javljanja', 'not heard from'], acked: ['Alarm potvrđen.', 'Alarm acknowledged.'],
};
const phases = {
  starting: ['pokreće se', 'starting'], up: ['radi', 'up'],
  login_refused: ['prijava odbijena', 'login refused'],
  failing: ['centrala ne odgovara', 'exchange not answering'],
  restarting: ['ponovno pokretanje', 'restarting'], port_closed: ['port zatvoren', 'port closed'],
  store_failed: ['baza nije zapisiva', 'database not writable'],
  stopped: ['zaustavljena', 'stopped'], none: ['nema veze', 'no link'],
};

let lang = localStorage.getItem('pbxhost-lang') === 'en' ? 'en' : 'hr';
let rooms = [];
let selected = null;
let phase = 'none';
let csrf = '';  // the session's, from /session: every tab of it gets the same
let events = null;

const $ = (id) => document.getElementById(id);
const side = () => (lang === 'hr' ? 0 : 1);
const t = (key, values = {}) =>
  texts[key][side()].replace(/\{(\w+)\}/g, (_, name) => String(values[name] ?? ''));

function applyLanguage() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  $('lang').textContent = lang === 'hr' ? 'EN' : 'HR';
  showPhase(phase);
  renderRooms();
}

async function api(method, path, body) {
  const headers = body ? { 'Content-Type': 'application/json' } : {};
  if (method !== 'GET') headers['X-CSRF-Token'] = csrf;
  const response = await fetch('/api/v1' + path, {
    method,
    headers,
    body: body ? JSON.stringify(body) : undefined,
  });
  const data = response.status === 204 ? {} : await response.json();
  // No session, or one that ended (a logout in another tab, a new password): the
  // login again, with nothing of the board behind it.
  const stale = response.status === 403 && /CSRF/.test(data.detail || '');
  if ((response.status === 401 && path !== '/login') || stale) showLogin();
  if (!response.ok) throw new Error(data.detail || response.statusText);
  return data;
}

function say(text, error = false) {
  $('message').textContent = text;
  $('message').className = error ? 'error' : '';
}

function showPhase(value) {
  phase = value;
  $('link').dataset.phase = value;
  $('link-phase').textContent = phases[value] ? phases[value][side()] : value;
}

function roomState(room) {
  if (room.open_alarms > 0) return 'alarm';
  if (room.closed_at) return 'closed';
  const next = room.next_wakeup;
  if (next && (next.state === 'pending' || next.state === 'sent')) return 'pending';
  if (next && next.state === 'done') return 'confirmed';
  if (next && next.state === 'unconfirmed') return 'unconfirmed';
  if (room.last_wakeup_result) return room.last_wakeup_result.answered ? 'answered' : 'unanswered';
  return '';
}

// The grid is brought up to date in place: a room's button stays the same element while
// its room is on the board, and its text is touched only when it changed, so an update
// (one after every call in a busy hour) never takes away the button a clerk is clicking.
function roomButton(extension) {
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.extension = extension;
  button.setAttribute('role', 'listitem');
  button.addEventListener('click', () => selectRoom(extension));
  return button;
}

function showRoom(button, room) {
  const floorStart = button.dataset.floorStart === 'yes';
  button.className = ('room ' + roomState(room) + (today.has(room.extension) ? ' today' : '') +
                      (floorStart ? ' floor-start' : '')).trim();
  const lines = [['b', room.name ? `${room.extension} ${room.name}` : room.extension]];
  if (room.floor !== undefined && room.floor !== null && button.dataset.floorStart === 'yes')
    lines.push(['small', t('floor', { f: room.floor })]);
  if (room.heard === false) lines.push(['small', t('quiet')]);
  if (room.next_wakeup) lines.push(['small', t('wakeupAt', { time: room.next_wakeup.time })]);
  // The last room-status report (maid, minibar): its codes and when.
  if (room.status) lines.push(['small', `${room.status.status1}-${room.status.status2} ${dateTimeText(room.status.received_at)}`]);
  if (room.class !== null) lines.push(['small', t('classOf', { c: room.class })]);
  const shown = [...button.children].map((el) => [el.localName, el.textContent]);
  if (JSON.stringify(shown) === JSON.stringify(lines)) return;
  button.replaceChildren(...lines.map(([tag, text]) => {
    const el = document.createElement(tag);
    el.textContent = text;
    return el;
  }));
}

function renderRooms() {
  const grid = $('rooms');
  const buttons = new Map([...grid.children].map((b) => [b.dataset.extension, b]));
  rooms.forEach((room, i) => {
    const button = buttons.get(room.extension) || roomButton(room.extension);
    buttons.delete(room.extension);
    // Each floor of the room list starts a row of its own.
    const floor = room.floor ?? null;
    button.dataset.floorStart = floor !== null && (i === 0 || (rooms[i - 1].floor ?? null) !== floor) ? 'yes' : 'no';
    showRoom(button, room);
    if (grid.children[i] !== button) grid.insertBefore(button, grid.children[i] || null);
  });
  for (const gone of buttons.values()) gone.remove();
}

async function loadRooms() {
  const day = new Date();
  const since = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
  const [list, calls] = await Promise.all([api('GET', '/rooms'), api('GET', '/calls?limit=1000&since=' + since)]);
  for (const call of calls) today.add(call.extension);
  rooms = list;
  renderRooms();
}

let currency = '';
async function loadLink() {
  const link = await api('GET', '/link');
  currency = link.currency || '';
  showPhase(link.phase);
}

// An ISO local time as the hotel writes it: 24 hours, day.month.year in Croatian.
function dateTimeText(iso) {
  if (!iso) return '-';
  const [day, time = ''] = iso.split('T');
  const [y, m, d] = day.split('-');
  const clock = time.slice(0, 5);
  const date = lang === 'hr' ? `${Number(d)}.${Number(m)}.${y}.` : `${y}-${m}-${d}`;
  return clock ? `${date} ${clock}` : date;
}

// A date as typed at the desk (25.12.2026. or 2026-12-25) as the API takes it;
// what it cannot read goes as typed, so that the API's message names it.
function isoDate(text) {
  const m = /^\s*(\d{1,2})\.\s*(\d{1,2})\.\s*(\d{4})\.?\s*$/.exec(text);
  return m ? `${m[3]}-${m[2].padStart(2, '0')}-${m[1].padStart(2, '0')}` : text.trim();
}

// 6:30 as 06:30.
function clockText(text) {
  const m = /^\s*(\d{1,2}):(\d{2})\s*$/.exec(text);
  return m ? `${m[1].padStart(2, '0')}:${m[2]}` : text.trim();
}

function durationText(seconds) {
  if (seconds === null) return '-';
  const h = Math.floor(seconds / 3600);
  const m = String(Math.floor(seconds / 60) % 60).padStart(2, '0');
  const s = String(seconds % 60).padStart(2, '0');
  return `${h}:${m}:${s}`;
}

// The extensions with a call today, marked on the board.
const today = new Set();

function callRow(body, call, totals) {
  const row = body.insertRow();
  row.dataset.id = call.id;
  const charge = call.charge;
  const money = !charge ? '-' : charge.amount === null ? t('notRated') : `${charge.amount} ${charge.currency}`;
  for (const text of [dateTimeText(call.start), call.called_number || '-', durationText(call.duration_s),
                      String(call.meter_pulses), money]) {
    row.insertCell().textContent = text;
  }
  row.cells[4].className = 'money';
  if (charge && charge.cents !== null)
    totals[charge.currency] = (totals[charge.currency] || 0) + charge.cents;
}

let shownTotals = {};
function showTotal() {
  $('calls-total').textContent =
    Object.entries(shownTotals).map(([c, cents]) => `${(cents / 100).toFixed(2)} ${c}`).join(', ') ||
    `0.00 ${currency}`.trim();
}

function addCall(call) {
  callRow($('calls').querySelector('tbody'), call, shownTotals);
  showTotal();
}

async function loadCalls() {
  if (!selected) return;
  const query = new URLSearchParams({ extension: selected });
  if ($('bill-from').value) query.set('since', isoDate($('bill-from').value));
  if ($('bill-to').value) query.set('until', isoDate($('bill-to').value));
  const calls = await api('GET', '/calls?' + query);
  const body = $('calls').querySelector('tbody');
  body.replaceChildren();
  shownTotals = {};
  for (const call of calls) callRow(body, call, shownTotals);
  showTotal();
}

function showAlarmButton() {
  const room = rooms.find((r) => r.extension === selected);
  $('alarm-ack').hidden = !room || room.open_alarms === 0;
}

async function acknowledgeAlarm() {
  try {
    await api('POST', '/alarm-acks', { extension: selected });
    say(t('acked'));
    roomChanged(selected);
  } catch (e) {
    say(e.message, true);
  }
}

function selectRoom(extension) {
  selected = extension;
  showAlarmButton();
  $('room-panel').hidden = false;
  $('room-extension').textContent = extension;
  $('wakeup-extension').value = extension;
  loadCalls().catch((e) => say(e.message, true));
}

async function setWakeup(event) {
  event.preventDefault();
  const body = { extension: $('wakeup-extension').value, time: clockText($('wakeup-time').value) };
  if ($('wakeup-date').value) body.date = isoDate($('wakeup-date').value);
  try {
    say(t('queued', { id: (await api('POST', '/wakeups', body)).id }));
    await loadRooms();
  } catch (e) {
    say(e.message, true);
  }
}

async function cancelWakeup() {
  const extension = $('wakeup-extension').value;
  const room = rooms.find((r) => r.extension === extension);
  if (!room || !room.next_wakeup) return say(t('noWakeup', { ext: extension }), true);
  try {
    say(t('queued', { id: (await api('DELETE', '/wakeups/' + room.next_wakeup.id)).id }));
    await loadRooms();
  } catch (e) {
    say(e.message, true);
  }
}

// An event names its room: that room alone is read again (a burst of events for
// one room, one read after them); a call of the room shown joins its table.
const stale = new Set();
let refresh = null;
function roomChanged(extension) {
  stale.add(extension);
  clearTimeout(refresh);
  refresh = setTimeout(async () => {
    const wanted = [...stale];
    stale.clear();
    for (const ext of wanted) {
      const [room] = await api('GET', '/rooms?extension=' + encodeURIComponent(ext)).catch(() => []);
      if (!room) continue;
      const at = rooms.findIndex((r) => r.extension === ext);
      if (at >= 0) rooms[at] = room;
      else rooms.push(room);
    }
    // Without a room list the rooms go by extension; with one they keep its order.
    if (rooms.every((r) => r.floor === undefined))
      rooms.sort((a, b) => a.extension.length - b.extension.length || (a.extension < b.extension ? -1 : 1));
    renderRooms();
    showAlarmButton();
  }, 150);
}

function applyEvent(kind, e) {
  const data = JSON.parse(e.data);
  if (kind === 'call') {
    today.add(data.extension);
    if (data.extension === selected && !$('bill-from').value && !$('bill-to').value) addCall(data);
  }
  if (data.extension) roomChanged(data.extension);
}

// With a users file every request needs a login: the form comes up at the first 401.
function showLogin() {
  $('login-form').hidden = false;
  document.querySelector('main').hidden = true;
  for (const id of ['link', 'logout', 'who']) $(id).hidden = true;
  csrf = '';
  if (events) events.close();
  events = null;
}

// The board of a session: its token, who is in, then everything else.
function showBoard(session) {
  csrf = session.csrf;
  $('login-form').hidden = true;
  document.querySelector('main').hidden = false;
  $('link').hidden = false;
  $('who').hidden = !session.user;
  $('who').textContent = session.user || '';
  $('logout').hidden = !session.user;
  say('');
  start();
}

async function logOut() {
  await api('POST', '/logout').catch(() => {});
  showLogin();
}

async function logIn(event) {
  event.preventDefault();
  try {
    const session = await api('POST', '/login',
      { name: $('login-name').value, password: $('login-password').value });
    $('login-password').value = '';
    $('login-message').textContent = '';
    showBoard(session);
  } catch (e) {
    $('login-message').textContent = e.message;
  }
}

function listen() {
  if (events) events.close();
  events = new EventSource('/api/v1/events');
  events.addEventListener('link', (e) => showPhase(JSON.parse(e.data).phase));
  for (const kind of ['call', 'wakeup', 'room', 'alarm', 'command'])
    events.addEventListener(kind, (e) => applyEvent(kind, e));
  // Further behind than the desk keeps: the board is read again, once.
  events.addEventListener('reload', () => {
    loadRooms().catch(() => {});
    loadCalls().catch(() => {});
  });
  events.onerror = () => showPhase('none');
  events.onopen = () => loadLink().catch(() => {});
}

$('lang').addEventListener('click', () => {
  lang = lang === 'hr' ? 'en' : 'hr';
  localStorage.setItem('pbxhost-lang', lang);
  applyLanguage();
});
$('wakeup-form').addEventListener('submit', setWakeup);
$('wakeup-cancel').addEventListener('click', cancelWakeup);
$('bill-form').addEventListener('submit', (e) => {
  e.preventDefault();
  loadCalls().catch((err) => say(err.message, true));
});
$('bill-print').addEventListener('click', () => window.print());

$('login-form').addEventListener('submit', logIn);

// The manager's section: shown when the tariff may be read (a desk login gets 403).
function sayManager(text, error = false) {
  $('manager-message').textContent = text;
  $('manager-message').className = error ? 'error' : '';
}

async function loadManager() {
  const response = await fetch('/api/v1/tariff');
  $('manager-panel').hidden = response.status === 403 || response.status === 401;
  if ($('manager-panel').hidden) return;
  const tariff = await response.json();
  $('tariff-version').textContent = response.ok ? tariff.version : '';
  if (response.ok && tariff.text !== null) $('tariff-text').value = tariff.text;
  const list = $('users');
  list.replaceChildren();
  let users = [];
  try {
    users = await api('GET', '/users');
  } catch (e) {
    return;  // no users file: nothing to manage
  }
  for (const user of users) {
    const item = document.createElement('li');
    item.textContent = `${user.name} (${user.role}) `;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = t('remove');
    remove.addEventListener('click', () =>
      api('DELETE', '/users/' + encodeURIComponent(user.name))
        .then(() => { sayManager(t('saved')); return loadManager(); })
        .catch((e) => sayManager(e.message, true)));
    item.append(remove);
    list.append(item);
  }
}

$('tariff-form').addEventListener('submit', (e) => {
  e.preventDefault();
  api('PUT', '/tariff', { text: $('tariff-text').value })
    .then((tariff) => { sayManager(t('saved')); $('tariff-version').textContent = tariff.version; })
    .catch((err) => sayManager(err.message, true));
});
$('user-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const body = { role: $('user-role').value, password: $('user-password').value };
  api('PUT', '/users/' + encodeURIComponent($('user-name').value), body)
    .then(() => { $('user-password').value = ''; sayManager(t('saved')); return loadManager(); })
    .catch((err) => sayManager(err.message, true));
});

function start() {
  loadManager().catch(() => {});
  loadLink().catch(() => showPhase('none'));
  loadRooms().then(listen).catch((e) => say(e.message, true));
}

$('logout').addEventListener('click', logOut);
$('alarm-ack').addEventListener('click', acknowledgeAlarm);

applyLanguage();
// Nothing of the board shows before the session is known.
fetch('/api/v1/session')
  .then((r) => (r.ok ? r.json() : Promise.reject(r)))
  .then(showBoard)
  .catch(() => showLogin());

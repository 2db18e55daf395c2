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
  saved: ['Spremljeno.', 'Saved.'],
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
let csrf = sessionStorage.getItem('pbxhost-csrf') || '';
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
  const data = await response.json();
  if (response.status === 401 && path !== '/login') showLogin();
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
  button.className = ('room ' + roomState(room)).trim();
  const lines = [['b', room.extension]];
  if (room.next_wakeup) lines.push(['small', t('wakeupAt', { time: room.next_wakeup.time })]);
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
    showRoom(button, room);
    if (grid.children[i] !== button) grid.insertBefore(button, grid.children[i] || null);
  });
  for (const gone of buttons.values()) gone.remove();
}

async function loadRooms() {
  rooms = await api('GET', '/rooms');
  renderRooms();
}

async function loadLink() {
  showPhase((await api('GET', '/link')).phase);
}

function durationText(seconds) {
  if (seconds === null) return '-';
  const h = Math.floor(seconds / 3600);
  const m = String(Math.floor(seconds / 60) % 60).padStart(2, '0');
  const s = String(seconds % 60).padStart(2, '0');
  return `${h}:${m}:${s}`;
}

async function loadCalls() {
  if (!selected) return;
  const query = new URLSearchParams({ extension: selected });
  if ($('bill-from').value) query.set('since', $('bill-from').value);
  if ($('bill-to').value) query.set('until', $('bill-to').value);
  const calls = await api('GET', '/calls?' + query);
  const body = $('calls').querySelector('tbody');
  body.replaceChildren();
  const totals = {};
  for (const call of calls) {
    const row = body.insertRow();
    row.dataset.id = call.id;
    const charge = call.charge;
    const money = !charge ? '-' : charge.amount === null ? t('notRated') : `${charge.amount} ${charge.currency}`;
    for (const text of [(call.start || '-').replace('T', ' '), call.called_number || '-', durationText(call.duration_s),
                        String(call.meter_pulses), money]) {
      row.insertCell().textContent = text;
    }
    row.cells[4].className = 'money';
    if (charge && charge.cents !== null)
      totals[charge.currency] = (totals[charge.currency] || 0) + charge.cents;
  }
  $('calls-total').textContent =
    Object.entries(totals).map(([c, cents]) => `${(cents / 100).toFixed(2)} ${c}`).join(', ') || '0.00';
}

function selectRoom(extension) {
  selected = extension;
  $('room-panel').hidden = false;
  $('room-extension').textContent = extension;
  $('wakeup-extension').value = extension;
  loadCalls().catch((e) => say(e.message, true));
}

async function setWakeup(event) {
  event.preventDefault();
  const body = { extension: $('wakeup-extension').value, time: $('wakeup-time').value };
  if ($('wakeup-date').value) body.date = $('wakeup-date').value;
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

// Many events come in a burst (a drain of stored records): one reload after them.
let reload = null;
function reloadSoon() {
  clearTimeout(reload);
  reload = setTimeout(() => {
    loadRooms().catch(() => {});
    loadCalls().catch(() => {});
  }, 200);
}

// With a users file every request needs a login: the form comes up at the first 401.
function showLogin() {
  $('login-form').hidden = false;
  document.querySelector('main').hidden = true;
  if (events) events.close();
  events = null;
}

async function logIn(event) {
  event.preventDefault();
  try {
    const session = await api('POST', '/login',
      { name: $('login-name').value, password: $('login-password').value });
    csrf = session.csrf;
    sessionStorage.setItem('pbxhost-csrf', csrf);
    $('login-password').value = '';
    $('login-message').textContent = '';
    $('login-form').hidden = true;
    document.querySelector('main').hidden = false;
    start();
  } catch (e) {
    $('login-message').textContent = e.message;
  }
}

function listen() {
  if (events) events.close();
  events = new EventSource('/api/v1/events');
  events.addEventListener('link', (e) => showPhase(JSON.parse(e.data).phase));
  for (const kind of ['call', 'wakeup', 'room', 'alarm', 'command'])
    events.addEventListener(kind, reloadSoon);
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

applyLanguage();
start();

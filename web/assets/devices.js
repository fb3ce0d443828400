// Devices that reported or synced: silent ones (no report, pull or push for the set days) marked, and for admins a switch to block one.
import { api, applyChange, dateTime, el, fail, start } from './kivo.js';

let admin = false;
const message = () => document.getElementById('devices-message');

function status(device) {
  const badges = [];
  if (device.blocked) badges.push(el('span', { class: 'badge blocked' }, '✕ Blocked'));
  if (device.silent) badges.push(el('span', { class: 'badge silent' }, '⚠ Silent'));
  if (!badges.length) badges.push(el('span', { class: 'badge ok' }, '✓ In contact'));
  return badges;
}

async function setBlocked(device, blocked) {
  document.getElementById('block-confirm')?.remove();
  await applyChange(message(), () => api('/api/devices/' + encodeURIComponent(device.mac) + '/blocked',
    { method: 'PUT', body: { blocked } }),
  `${device.computerName || device.mac} is ${blocked ? 'blocked' : 'allowed to sync again'}.`, load);
}

// A push names no device: before a block, say what it will refuse, and block only once
// the admin has read that and confirms.
async function askToBlock(device) {
  document.getElementById('block-confirm')?.remove();
  let preview;
  try {
    preview = await api('/api/devices/' + encodeURIComponent(device.mac) + '/block-preview');
  } catch (error) {
    fail(error);
    return;
  }
  const name = device.computerName || device.mac;
  const panel = el('section', { id: 'block-confirm', class: 'panel confirm', role: 'alertdialog',
    'aria-labelledby': 'block-confirm-title' },
  el('h2', { id: 'block-confirm-title' }, `Block ${name}?`),
  el('p', {}, 'The block will refuse:'),
  el('ul', {}, preview.refuses.map((line) => el('li', {}, line))),
  el('div', { class: 'actions' },
    el('button', { type: 'button', class: 'danger', onclick: () => setBlocked(device, true) }, `Block ${name}`),
    el('button', { type: 'button', onclick: () => panel.remove() }, 'Cancel')));
  document.getElementById('device-list').before(panel);
  panel.querySelector('button.danger').focus();
}

// A name with its id as a tooltip, or the bare id when the name is unknown.
function who(id, name) {
  if (!name && !id) return '–';
  return name ? el('span', { title: 'id ' + id }, name) : String(id);
}

async function load() {
  const days = document.getElementById('silent-days').value || 7;
  const listed = await api('/api/devices?silentDays=' + encodeURIComponent(days));
  // the ones that need someone's attention first; a stable sort keeps the server's
  // order (by MAC) within
  const rank = (d) => (d.silent ? 0 : d.blocked ? 1 : 2);
  const devices = [...listed].sort((a, b) => rank(a) - rank(b));
  const silent = devices.filter((d) => d.silent).length;
  const blocked = devices.filter((d) => d.blocked).length;
  document.getElementById('devices-summary').textContent = devices.length
    ? `${devices.length} ${devices.length === 1 ? 'device' : 'devices'}: ${silent} silent, ${blocked} blocked.` : '';
  const columns = ['Status', 'Computer', 'MAC', 'IP', 'Version', 'Pending', 'Last auditor', 'Last area',
    'Last report', 'Last pull', 'Last push'];
  const head = columns.map((c) => el('th', { scope: 'col', class: c === 'Pending' ? 'num' : undefined, title: c === 'Pending' ? 'Audits not yet synced' : undefined }, c));
  const rows = devices.map((d) => el('tr', { 'data-mac': d.mac, class: d.blocked ? 'below' : undefined },
    el('td', {}, status(d), admin ? el('button', { type: 'button', class: d.blocked ? undefined : 'danger',
      onclick: () => (d.blocked ? setBlocked(d, false) : askToBlock(d)),
      'aria-label': (d.blocked ? 'Unblock ' : 'Block ') + (d.computerName || d.mac) }, d.blocked ? 'Unblock' : 'Block') : null),
    el('th', { scope: 'row' }, d.computerName || '–'),
    el('td', { class: 'mono' }, d.mac),
    el('td', { class: 'mono' }, d.ip || '–'),
    el('td', {}, d.version || '–'),
    el('td', { class: 'num' }, d.pendingAudits ?? '–'),
    el('td', {}, who(d.lastAuditorId, d.lastAuditor)),
    el('td', {}, who(d.lastPcaId, d.lastPca)),
    el('td', { class: 'when' }, dateTime(d.lastReport)),
    el('td', { class: 'when' }, dateTime(d.lastPull)),
    el('td', { class: 'when' }, dateTime(d.lastPush))));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: columns.length, class: 'empty' }, 'No device has reported yet.')));
  document.getElementById('device-list').replaceChildren(
    el('table', { id: 'devices-table', class: 'compact' }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows)));
  document.body.dataset.loaded = 'true';
}

async function main() {
  const me = await start('/devices');
  admin = me.role === 'admin';
  const days = new URLSearchParams(location.search).get('silentDays');
  if (days) document.getElementById('silent-days').value = days;
  document.getElementById('silent-form').addEventListener('submit', (event) => {
    event.preventDefault();
    history.replaceState(null, '', '/devices?silentDays=' + encodeURIComponent(document.getElementById('silent-days').value));
    load().catch(fail);
  });
  await load();
}

main().catch(fail);

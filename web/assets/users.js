// Users (add, role, disable, new password), the maintenance switch, the report settings,
// the audit periods and the admin log.
import { api, applyChange, currentUser, dateTime, el, fail, showMessage, start } from './kivo.js';

const LOG_LIMIT = 25;
let logOffset = 0;
const message = () => document.getElementById('users-message');

function change(action, done) {
  return applyChange(message(), action, done,
    () => Promise.all([loadUsers(), loadLog(), loadMaintenance(), loadPeriods()]));
}

function userPath(name) {
  return '/api/users/' + encodeURIComponent(name);
}

function askPassword(name) {
  const dialog = document.getElementById('password-dialog');
  const form = document.getElementById('password-form');
  const first = document.getElementById('reset-password');
  const second = document.getElementById('reset-password2');
  const note = document.getElementById('password-message');
  document.getElementById('password-title').textContent = 'New password for ' + name;
  first.value = second.value = '';
  showMessage(note, '');
  form.onsubmit = (event) => {
    event.preventDefault();
    if (first.value !== second.value) {
      showMessage(note, 'The two passwords differ.');
      return;
    }
    dialog.close();
    change(() => api(userPath(name), { method: 'PUT', body: { password: first.value } }), `New password set for ${name}.`);
  };
  document.getElementById('password-cancel').onclick = () => dialog.close();
  dialog.showModal();
  first.focus();
}

function userRow(user) {
  const self = user.name === currentUser().name;
  const role = el('select', { 'aria-label': 'Role of ' + user.name, disabled: self },
    ['auditor', 'viewer', 'admin'].map((r) => el('option', { value: r }, r[0].toUpperCase() + r.slice(1))));
  role.value = user.role;
  role.addEventListener('change', () => change(() => api(userPath(user.name), { method: 'PUT', body: { role: role.value } }),
    `${user.name} is now ${role.value}.`));
  return el('tr', { 'data-name': user.name, class: user.disabled ? 'below' : undefined },
    el('th', { scope: 'row' }, user.name, self ? el('span', { class: 'muted' }, ' (you)') : null),
    el('td', {}, role),
    el('td', {}, user.disabled ? el('span', { class: 'badge blocked' }, 'Disabled') : el('span', { class: 'badge ok' }, 'Active')),
    el('td', {}, dateTime(user.created)),
    el('td', { class: 'num' },
      el('button', { type: 'button', onclick: () => askPassword(user.name), 'aria-label': 'New password for ' + user.name }, 'New password'), ' ',
      el('button', { type: 'button', class: user.disabled ? undefined : 'danger', disabled: self,
        onclick: () => change(() => api(userPath(user.name), { method: 'PUT', body: { disabled: !user.disabled } }),
          `${user.name} is ${user.disabled ? 'enabled' : 'disabled'}.`),
        'aria-label': (user.disabled ? 'Enable ' : 'Disable ') + user.name }, user.disabled ? 'Enable' : 'Disable')));
}

async function loadUsers() {
  const users = await api('/api/users');
  const head = ['User', 'Role', 'Status', 'Created', ''].map((c) => el('th', { scope: 'col' }, c));
  document.getElementById('user-list').replaceChildren(
    el('table', { id: 'users-table' }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, users.map(userRow))));
}

async function loadLog() {
  const answer = await api(`/api/adminlog?offset=${logOffset}&limit=${LOG_LIMIT}`);
  const head = ['Time', 'Who', 'Action', 'Detail'].map((c) => el('th', { scope: 'col' }, c));
  const rows = answer.entries.map((e) => el('tr', {}, el('td', {}, dateTime(e.time)), el('td', {}, e.actor),
    el('td', {}, e.action), el('td', {}, e.detail)));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'Nothing logged yet.')));
  document.getElementById('admin-log').replaceChildren(
    el('table', { id: 'admin-log-table' }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows)));
  const last = Math.min(logOffset + answer.entries.length, answer.total);
  document.getElementById('log-status').textContent = answer.total ? `${logOffset + 1}–${last} of ${answer.total}` : '';
  document.getElementById('log-newer').disabled = logOffset === 0;
  document.getElementById('log-older').disabled = last >= answer.total;
}

async function loadMaintenance() {
  const { on } = await api('/api/maintenance');
  const state = document.getElementById('maintenance-state');
  state.replaceChildren(on ? el('span', { class: 'badge silent' }, '⚠ On: devices cannot sync')
    : el('span', { class: 'badge ok' }, '✓ Off'));
  const button = document.getElementById('maintenance-toggle');
  button.textContent = on ? 'Turn off' : 'Turn on';
  button.className = on ? '' : 'danger';
  button.onclick = () => change(() => api('/api/maintenance', { method: 'PUT', body: { on: !on } }),
    `Maintenance mode is ${on ? 'off' : 'on'}.`);
}

// Each period's row edits in place: name and days, saved together or removed.
function periodRow(period) {
  const path = '/api/periods/' + period.id;
  const field = (type, value, label) => el('input', { type, value, required: true, 'aria-label': label + ' of ' + period.name });
  const name = field('text', period.name, 'Name');
  const from = field('date', period.from, 'First day');
  const to = field('date', period.to, 'Last day');
  const save = () => change(() => api(path, { method: 'PUT', body: { name: name.value, from: from.value, to: to.value } }),
    `${name.value} is saved.`);
  return el('tr', { 'data-id': String(period.id) }, el('td', {}, name), el('td', {}, from), el('td', {}, to),
    el('td', { class: 'num' },
      el('button', { type: 'button', onclick: save, 'aria-label': 'Save ' + period.name }, 'Save'), ' ',
      el('button', { type: 'button', class: 'danger', 'aria-label': 'Remove ' + period.name,
        onclick: () => confirm(`Remove the period ${period.name}? Reports will no longer go by it.`)
          && change(() => api(path, { method: 'DELETE' }), `${period.name} is removed.`) }, 'Remove')));
}

async function loadPeriods() {
  const periods = await api('/api/periods');
  const head = ['Name', 'First day', 'Last day', ''].map((c) => el('th', { scope: 'col' }, c));
  const rows = periods.map(periodRow);
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'No periods: reports go by month.')));
  document.getElementById('period-list').replaceChildren(
    el('table', { id: 'periods-table' }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows)));
}

async function loadReportSettings() {
  const settings = await api('/api/settings/report');
  document.getElementById('minimum-opportunities').value = settings.minimumOpportunities;
  document.getElementById('auditor-minimum').value = settings.auditorMinimumMoments;
}

async function main() {
  await start('/users');
  document.getElementById('add-user').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = document.getElementById('new-name').value.trim();
    const password = document.getElementById('new-password').value;
    if (password !== document.getElementById('new-password2').value) {
      showMessage(message(), 'The two passwords differ.');
      return;
    }
    change(async () => {
      await api('/api/users', { method: 'POST', body: { name, role: document.getElementById('new-role').value, password } });
      event.target.reset();
    }, `${name} added.`);
  });
  document.getElementById('add-period').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = document.getElementById('period-name').value.trim();
    change(async () => {
      await api('/api/periods', { method: 'POST', body: { name, from: document.getElementById('period-from').value,
        to: document.getElementById('period-to').value } });
      event.target.reset();
    }, `${name} added.`);
  });
  document.getElementById('log-newer').addEventListener('click', () => {
    logOffset = Math.max(0, logOffset - LOG_LIMIT);
    loadLog().catch(fail);
  });
  document.getElementById('log-older').addEventListener('click', () => {
    logOffset += LOG_LIMIT;
    loadLog().catch(fail);
  });
  document.getElementById('report-settings').addEventListener('submit', (event) => {
    event.preventDefault();
    const minimumOpportunities = Number(document.getElementById('minimum-opportunities').value);
    const auditorMinimumMoments = Number(document.getElementById('auditor-minimum').value);
    change(() => api('/api/settings/report', { method: 'PUT', body: { minimumOpportunities, auditorMinimumMoments } }),
      'The report settings are saved.');
  });
  await Promise.all([loadUsers(), loadLog(), loadMaintenance(), loadReportSettings(), loadPeriods()]);
  document.body.dataset.loaded = 'true';
}

main().catch(fail);

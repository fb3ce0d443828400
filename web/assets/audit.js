// One stored audit: its figures, observations, scratchpads and transaction log, and
// the link to the summary page the device itself would show.
import { api, dateTime, el, evidence, fail, start } from './kivo.js';

const METHODS = { 0: 'Four moments', 1: 'Five moments', 2: 'Two moments' };
const MOMENTS = [['befPat', 'BEF-PAT/ENV'], ['befAsp', 'BEF-ASP'], ['aftBfl', 'AFT-BFL'], ['aftPat', 'AFT-PAT/ENV'],
  ['aftTps', 'AFT-TPS']];
const STATES = { 0: 'Incomplete', 1: 'Fail', 2: 'Pass' };
// Transaction log actions by the number the device stores and sends.
const ACTIONS = ['Row reset', 'Audit end', 'HCP type', 'Letter', 'BEF-PAT/ENV', 'BEF-ASP', 'AFT-BFL', 'AFT-PAT/ENV',
  'AFT-TPS', 'Timer start', 'Timer stop', 'Timer reset', 'Rub', 'Wash', 'Rings', 'Gloves', 'Nails', 'Bracelets', 'Note',
  'Comment', 'Scratchpad', 'Saved'];

// Observation fields by name, whatever the case of their first letter.
function field(record, name) {
  if (name in record) return record[name];
  const lower = name.toLowerCase();
  const key = Object.keys(record).find((k) => k.toLowerCase() === lower);
  return key === undefined ? undefined : record[key];
}

function table(id, columns, rows, emptyText) {
  const head = columns.map(([label, numeric]) => el('th', { scope: 'col', class: numeric ? 'num' : undefined }, label));
  const body = rows.length ? rows : [el('tr', {}, el('td', { colspan: columns.length, class: 'empty' }, emptyText))];
  return el('table', { id }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, body));
}

// What the server noticed about an audit that an admin should look at.
function warnings(audit) {
  const lines = [];
  if (audit.foreignObserver) lines.push(`Pushed by ${audit.pushedBy} for observer ${audit.observer}.`);
  if (audit.ambiguous) {
    lines.push('Another audit has the same session, minute and observer and nothing logged tells them apart: '
      + 'both are kept; check which one to keep.');
  }
  return lines.map((text) => el('p', { class: 'warning' }, text));
}

function facts(audit, payloads) {
  const method = METHODS[audit.momentMethod] ?? audit.momentMethod;
  const items = [
    ['Session', audit.session], ['Facility', audit.facility], ['Patient care area', audit.pca],
    ['Observer', audit.observer], ['Created (device time)', dateTime(audit.created)],
    ['Moment method', audit.methodAssumed ? `${method} (assumed from the reference data)` : method],
    ['Compliance (95 % interval, n)', `${evidence(audit)}; ${audit.pass} of ${audit.total} passed`],
    ['Comment', audit.comment || '–'], ['E-mail', audit.email || '–'],
    ['Received', dateTime(audit.received)], ['Pushed by', audit.pushedBy || '–'], ['Payloads received', payloads],
  ];
  return items.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value ?? '–')]);
}

function observationRow(o) {
  const flag = (name) => (field(o, name) ? 'yes' : '');
  const moments = MOMENTS.filter(([name]) => field(o, name)).map(([, code]) => code).join(', ');
  const action = [['rub', 'Rub'], ['wash', 'Wash'], ['missed', 'Missed']].filter(([n]) => field(o, n)).map(([, t]) => t);
  const seconds = field(o, 'handHygieneSeconds');
  return el('tr', {},
    el('td', { class: 'num' }, `${field(o, 'page')}.${field(o, 'item')}`),
    el('td', {}, field(o, 'hcp') || '–'),
    el('td', {}, field(o, 'letter') || ''),
    el('td', {}, moments || '–'),
    el('td', {}, action.join(', ') || '–'),
    el('td', {}, flag('gloves')), el('td', {}, flag('nails')), el('td', {}, flag('bracelets')), el('td', {}, flag('rings')),
    el('td', {}, STATES[field(o, 'state')] ?? field(o, 'state')),
    el('td', { class: 'num' }, seconds === null || seconds === undefined ? '' : Number(seconds).toFixed(1)),
    el('td', {}, field(o, 'note') || ''));
}

async function main() {
  await start('/audits');
  const id = decodeURIComponent(location.pathname.split('/').filter(Boolean)[1] || '');
  const answer = await api('/api/audits/' + encodeURIComponent(id));
  const audit = answer.audit;
  document.title = audit.session + ' – kivo-server';
  document.getElementById('audit-title').textContent = 'Audit ' + audit.session;
  document.getElementById('summary-link').href = '/audits/' + encodeURIComponent(id) + '/summary';
  document.getElementById('audit-facts').replaceChildren(...facts(audit, answer.payloads));
  document.getElementById('audit-warnings').replaceChildren(...warnings(audit));
  document.getElementById('observations').replaceChildren(table('observations-table',
    [['Page.item', true], ['HCP type'], ['Letter'], ['Moments'], ['Hand hygiene'], ['Gloves'], ['Nails'], ['Bracelets'],
      ['Rings'], ['Result'], ['Seconds', true], ['Note']],
    answer.observations.map(observationRow), 'No observations.'));
  document.getElementById('scratchpads').replaceChildren(table('scratchpads-table', [['Page', true], ['Item', true], ['Text']],
    answer.scratchpads.map((s) => el('tr', {}, el('td', { class: 'num' }, s.page), el('td', { class: 'num' }, s.item),
      el('td', {}, s.text))), 'No scratchpad text.'));
  document.getElementById('transactions').replaceChildren(table('transactions-table',
    [['Time'], ['Page', true], ['Item', true], ['Action'], ['Value']],
    answer.transactions.map((t) => el('tr', {}, el('td', { class: 'mono' }, t.time), el('td', { class: 'num' }, t.page),
      el('td', { class: 'num' }, t.item),
      el('td', { title: `action ${t.action}` }, ACTIONS[t.action] ? `${ACTIONS[t.action]} (${t.action})` : String(t.action)),
      el('td', {}, t.value))), 'No transactions.'));
  document.body.dataset.loaded = 'true';
}

main().catch(fail);

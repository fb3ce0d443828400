// The list of stored audits, filtered and a page at a time; each row opens the audit.
import { api, count, dateTime, el, fail, start, withInterval } from './kivo.js';
import { buildFilterForm, filterQuery, readFilters } from './filters.js';

const LIMIT = 50;
let filters = {};
let offset = 0;

function row(audit) {
  return el('tr', { 'data-id': audit.id },
    el('td', { class: 'when' }, dateTime(audit.created)),
    el('th', { scope: 'row', class: 'nowrap' }, el('a', { href: '/audits/' + encodeURIComponent(audit.id) }, audit.session)),
    // the figures next to the session, so that a tablet's width shows them
    el('td', { class: 'num' }, audit.pass),
    el('td', { class: 'num' }, audit.total),
    el('td', { class: 'num nowrap' }, withInterval(audit)),
    el('td', {}, audit.facility),
    el('td', {}, audit.pca),
    el('td', {}, audit.observer),
    el('td', { class: 'when' }, dateTime(audit.received)),
    el('td', {}, audit.pushedBy || '–'));
}

async function load() {
  const answer = await api('/api/audits?' + filterQuery(filters, { offset, limit: LIMIT }));
  const head = ['Created', 'Session', 'Pass', 'Total', 'Compliance', 'Facility', 'Patient care area', 'Observer',
    'Received', 'Pushed by'].map((text, i) => el('th', { scope: 'col', class: i >= 2 && i <= 4 ? 'num' : undefined }, text));
  const rows = answer.audits.map(row);
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, 'No audits match the filters.')));
  document.getElementById('audit-list').replaceChildren(
    el('table', { id: 'audits-table' }, el('caption', { class: 'visually-hidden' }, 'Stored audits'),
      el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows)));
  const last = Math.min(offset + answer.audits.length, answer.total);
  document.getElementById('page-status').textContent =
    answer.total ? `${count(offset + 1)}–${count(last)} of ${count(answer.total)}` : '0 audits';
  document.getElementById('previous-page').disabled = offset === 0;
  document.getElementById('next-page').disabled = last >= answer.total;
  document.getElementById('export-observations').href = '/api/export/observations.csv?' + filterQuery(filters);
  document.body.dataset.loaded = 'true';
}

async function main() {
  await start('/audits');
  filters = readFilters();
  offset = Math.max(0, Number(new URLSearchParams(location.search).get('offset')) || 0);
  document.getElementById('previous-page').addEventListener('click', () => {
    offset = Math.max(0, offset - LIMIT);
    load().catch(fail);
  });
  document.getElementById('next-page').addEventListener('click', () => {
    offset += LIMIT;
    load().catch(fail);
  });
  await buildFilterForm(document.getElementById('filters'), filters, (chosen) => {
    filters = chosen;
    offset = 0;
    load().catch(fail);
  });
  await load();
}

main().catch(fail);

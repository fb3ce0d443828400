// The auditors' activity table of a year, those under the programme's minimum first.
import { api, count, el } from './kivo.js';

export async function renderAuditorActivity(target, year) {
  const answer = await api('/api/auditors?year=' + encodeURIComponent(year));
  const sorted = [...answer.auditors].sort((a, b) => Number(b.under) - Number(a.under));
  const head = ['Auditor', 'Audits', 'Moments observed', 'Units visited', ''].map((text, i) =>
    el('th', { scope: 'col', class: i && i < 4 ? 'num' : undefined }, text));
  const rows = sorted.map((a) => el('tr', { 'data-key': String(a.observerId), class: a.under ? 'below' : undefined },
    el('th', { scope: 'row' }, a.name), el('td', { class: 'num' }, count(a.audits)),
    el('td', { class: 'num' }, count(a.moments)), el('td', { class: 'num' }, count(a.units)),
    el('td', {}, a.under ? el('span', { class: 'flag-below' }, `▼ Under ${count(answer.minimum)}`) : '')));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, 'No audits this year.')));
  target.replaceChildren(
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-auditors' },
      `${answer.own ? 'Your activity' : 'Auditor activity'} in ${answer.year}`)),
    el('p', { class: 'muted' }, `Auditors should observe at least ${count(answer.minimum)} moments a year to stay practised.`),
    el('div', { class: 'table-wrap' }, el('table', { id: 'table-auditors' }, el('thead', {}, el('tr', {}, head)),
      el('tbody', {}, rows))));
  return answer;
}

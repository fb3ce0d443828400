// Which professions fail at which moment: each HCP type's five moments, every figure
// with its interval and n as the API gives it.
import { api, count, el, withInterval } from './kivo.js';
import { filterQuery, periodText } from './filters.js';

function cell(moment, minimum) {
  if (!moment || !moment.total) return el('td', { class: 'num muted' }, '–');
  if (!moment.enough)
    return el('td', { class: 'num few', title: `too few observations (n = ${moment.total} of ${minimum})` },
      `${Math.round(moment.percentage)} %`, el('br'), el('span', { class: 'muted' }, `n = ${count(moment.total)}, too few`));
  return el('td', { class: 'num' }, withInterval(moment), el('br'), el('span', { class: 'muted' }, `n = ${count(moment.total)}`));
}

// byMoment: the breakdown by moment the page asked for already (its labels name the columns).
export async function loadHcpMoments(target, values, byMomentAnswer) {
  const query = filterQuery(values, { group: 'hcp-moment' });
  const [byType, byMoment] = await Promise.all([api('/api/compliance?' + query), byMomentAnswer]);
  // the moments observed in these audits, named as the breakdown by moment names them
  const moments = byMoment.rows.map((row) => ({ number: Number(row.key), label: row.label }));
  const head = [el('th', { scope: 'col' }, 'HCP type'),
    ...moments.map((m) => el('th', { scope: 'col', class: 'num wrap' }, m.label))];
  const rows = byType.rows.map((type) => el('tr', { 'data-key': type.key }, el('th', { scope: 'row' }, type.label),
    ...moments.map((m) => cell(type.moments.find((x) => x.moment === m.number), byType.minimum))));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, 'No audits match the filters.')));
  const csv = el('a', { class: 'csv', id: 'csv-hcp-moment', href: '/api/export/compliance.csv?' + query,
    download: `compliance-hcp-moment-${periodText(values, '_')}.csv` }, 'CSV');
  target.replaceChildren(
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-hcp-moment' }, 'By HCP type and moment'),
      el('div', { class: 'actions' }, csv)),
    el('p', { class: 'muted' }, 'Which professions miss which moment: each cell is the compliance of one HCP type at one '
      + `moment with its 95 % interval and n; greyed under ${count(byType.minimum)} opportunities.`),
    el('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': 'Table of compliance by HCP type and moment' },
      el('table', { id: 'table-hcp-moment' }, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows))));
}

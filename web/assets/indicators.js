// Gloves, bare below the elbows and hand hygiene time, for the report's filters. Every
// figure is the API's, rates with their interval and n as everywhere on the page.
import { api, count, el, evidence } from './kivo.js';
import { filterQuery } from './filters.js';

// "median 18 s (n = 40)"; without a timer stopped by hand, "no timer stopped by hand".
export function durationText(timed) {
  if (!timed || timed.median === null || timed.median === undefined) return 'no timer stopped by hand';
  // tenths where the median has them (the mean of the middle two, or a stop between seconds)
  const seconds = Number(timed.median.toFixed(1)).toLocaleString('en-US');
  return `median ${seconds} s (n = ${count(timed.timed)})`;
}

function line(key, label, figure, level = 0) {
  return el('tr', { 'data-key': key, class: level ? 'sub' : undefined },
    el('th', { scope: 'row' }, label), el('td', { class: 'num figure' }, figure));
}

export async function loadIndicators(target, base) {
  target.setAttribute('aria-busy', 'true');
  const answer = await api('/api/indicators?' + filterQuery(base));
  const { gloves, bareBelowElbows: bare, rub, wash } = answer;
  const rows = [
    line('gloves', 'Gloves worn', evidence(gloves)),
    ...gloves.moments.map((m) => line('gloves-' + m.moment, m.label, evidence(m), 1)),
    line('bare', 'Bare below the elbows (nails, bracelets and rings)', evidence(bare)),
    line('rub-median', 'Hand rub time', durationText(rub)),
    line('rub-20', 'Hand rubs of at least 20 s', evidence(rub.atLeast20), 1),
    line('wash-median', 'Hand wash time', durationText(wash)),
    line('wash-40', 'Hand washes of at least 40 s', evidence(wash.atLeast40), 1),
  ];
  target.replaceChildren(
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-indicators' }, 'Gloves, bare below the elbows, hand hygiene time')),
    el('div', { class: 'table-wrap' }, el('table', { id: 'table-indicators' },
      el('caption', {}, 'Share of observations with its 95 % interval and n; times of the timers auditors stopped by hand'),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Indicator'),
        el('th', { scope: 'col', class: 'num' }, 'Figure (95 % interval, n)'))),
      el('tbody', {}, rows))),
    el('p', { class: 'muted' }, 'Gloves by moment count the observations that ticked the moment. Bare below the elbows '
      + 'counts the observations whose professional had no nails, bracelets or rings marked. A timer the program ended '
      + '(left running, or still running when the audit stopped) measured nothing and is not counted.'));
  target.removeAttribute('aria-busy');
}

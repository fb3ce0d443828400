// The trend: compliance over the last audit periods (months where the programme has
// none) with its 95 % band, and the units whose rate fell beyond chance. Every figure
// and every verdict is the API's; the page only draws them.
import { api, count, el, evidence, percent } from './kivo.js';
import { filterQuery } from './filters.js';

let chart = null;

// "▼ 18.0 points, beyond chance" / "▲ 2.1 points, within chance"
export function changeText(change) {
  if (!change) return '–';
  const points = Math.abs(change.difference).toFixed(1);
  const arrow = change.difference < 0 ? '▼' : change.difference > 0 ? '▲' : '=';
  return `${arrow} ${points} points, ${change.significant ? 'beyond chance' : 'within chance'}`;
}

function periodLabel(period) {
  return period.partial ? `${period.name} (so far)` : period.name;
}

// The band between each point's lower and upper bound, drawn under the line.
const intervalBand = {
  id: 'intervalBand',
  beforeDatasetsDraw(c) {
    const points = c.options.plugins.intervalBand?.points;
    if (!points) return;
    const x = c.scales.x, y = c.scales.y;
    const { ctx } = c;
    ctx.save();
    ctx.fillStyle = 'rgba(11, 92, 142, 0.15)';
    // one polygon per run of points that have figures
    let run = [];
    const flush = () => {
      if (run.length) {
        ctx.beginPath();
        run.forEach((i, k) => (k ? ctx.lineTo : ctx.moveTo).call(ctx, x.getPixelForValue(i), y.getPixelForValue(points[i].upper)));
        [...run].reverse().forEach((i) => ctx.lineTo(x.getPixelForValue(i), y.getPixelForValue(points[i].lower)));
        ctx.closePath();
        ctx.fill();
      }
      run = [];
    };
    points.forEach((p, i) => (p.lower === null ? flush() : run.push(i)));
    flush();
    ctx.restore();
  },
};

function renderChart(canvas, answer, minimum) {
  chart?.destroy();
  chart = null;
  if (!window.Chart) {
    canvas.hidden = true;
    return;
  }
  const points = answer.points;
  const datasets = [{
    label: 'Compliance % (band: 95 % interval)',
    data: points.map((p) => p.percentage),
    borderColor: '#0b5c8e',
    backgroundColor: points.map((p) => (p.enough ? '#0b5c8e' : '#b9c2cc')),
    pointRadius: 5,
    spanGaps: false,
  }];
  if (answer.benchmark !== null && answer.benchmark !== undefined)
    datasets.push({
      label: 'Benchmark %',
      data: points.map(() => answer.benchmark),
      borderColor: '#1d2733',
      borderDash: [6, 4],
      pointRadius: 0,
    });
  chart = new window.Chart(canvas, {
    type: 'line',
    data: { labels: answer.periods.map(periodLabel), datasets },
    plugins: [intervalBand],
    options: {
      maintainAspectRatio: false,
      animation: false,
      scales: { y: { min: 0, max: 100, ticks: { callback: (v) => v + ' %' } } },
      plugins: {
        intervalBand: { points },
        legend: { position: 'bottom', onClick: () => {} },
        tooltip: {
          callbacks: {
            label: (item) => (item.datasetIndex === 1
              ? 'Benchmark ' + percent(answer.benchmark)
              : `${evidence(points[item.dataIndex], minimum)}; ${count(points[item.dataIndex].audits)} audits`),
          },
        },
      },
    },
  });
}

// A month's name says its days; a programme's own period shows them.
const isMonth = (period) => /^\d{4}-\d{2}$/.test(period.name);

function renderTable(answer) {
  const days = !answer.periods.every(isMonth);
  const head = ['Period', ...(days ? ['Days'] : []), 'Compliance (95 % interval, n)', 'Audits', 'Change from the period before']
    .map((text) => el('th', { scope: 'col', class: text === 'Audits' ? 'num' : undefined }, text));
  const rows = answer.points.map((point, i) => {
    const period = answer.periods[i];
    const fell = point.change && point.change.significant && point.change.difference < 0;
    return el('tr', { class: [fell ? 'below' : '', point.enough ? '' : 'few'].filter(Boolean).join(' ') || undefined },
      el('th', { scope: 'row', class: 'nowrap' }, periodLabel(period)),
      days ? el('td', { class: 'nowrap' }, `${period.from} to ${period.to}`) : null,
      el('td', { class: 'figure' }, evidence(point, answer.minimum)),
      el('td', { class: 'num' }, count(point.audits)),
      el('td', {}, fell ? el('span', { class: 'flag-below' }, changeText(point.change)) : changeText(point.change)));
  });
  return el('table', { id: 'table-trend' },
    el('caption', {}, 'Compliance by period with the change from the period before'),
    el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows));
}

// The filters but from: a trend counts its periods back from the report's last day.
function trendQuery(values, extra) {
  const base = { ...values };
  delete base.from;
  return filterQuery(base, extra);
}

export async function loadTrend(target, values) {
  const answer = await api('/api/trend?' + trendQuery(values, { periods: 12 }));
  const canvas = el('canvas', { role: 'img',
    'aria-label': 'Chart of compliance over the last periods with its 95 % band; the table below holds the same figures.' });
  const what = values.pca ? 'this patient care area' : 'the filtered audits';
  target.replaceChildren(
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-trend' }, 'Trend over the last periods')),
    el('p', { class: 'muted' }, `Compliance of ${what} in each period, its 95 % interval as a band`
      + (answer.benchmark !== null && answer.benchmark !== undefined ? ' and its benchmark as a dashed line' : '')
      + '. A change is beyond chance when a two-proportion z-test finds it significant at the 5 % level.'),
    el('div', { class: 'chart-box' }, canvas),
    el('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': 'Table of the trend' },
      renderTable(answer)));
  renderChart(canvas, answer, answer.minimum);
}

// Units whose last period fell beyond chance from the one before, both periods with
// enough observations: listed first, for the lead to look at.
export async function loadFalling(target, values) {
  const answer = await api('/api/trend?' + trendQuery(values, { periods: 2, by: 'pca' }));
  const fell = answer.units.filter((u) => u.fell);
  target.hidden = fell.length === 0;
  if (!fell.length) {
    target.replaceChildren();
    return;
  }
  const [before, last] = answer.periods;
  const items = fell.map((unit) => el('li', { 'data-key': unit.key },
    el('a', { href: '/?' + filterQuery({ pca: unit.key }) }, unit.label), ': ',
    `${evidence(unit.points[0], answer.minimum)} in ${periodLabel(before)}, `
      + `${evidence(unit.points[1], answer.minimum)} in ${periodLabel(last)} `,
    el('span', { class: 'flag-below' }, changeText(unit.points[1].change))));
  target.replaceChildren(
    el('h2', { id: 'h-falling' }, 'Fell beyond chance'),
    el('p', { class: 'muted' }, `Patient care areas whose compliance fell significantly from ${periodLabel(before)} `
      + `to ${periodLabel(last)} (two-proportion z-test at the 5 % level, both periods with enough observations).`),
    el('ul', { class: 'falling' }, items));
}

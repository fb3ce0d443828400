// The compliance report: one breakdown per grouping, each as a chart and the same
// figures as a table, fetched with the filters of the form.
import { api, count, el, fail, percent, start } from './kivo.js';
import { buildFilterForm, filterQuery, readFilters } from './filters.js';

const BREAKDOWNS = [
  { group: 'facility', title: 'By facility', unit: 'Facility', caption: 'by facility' },
  { group: 'pca', title: 'By patient care area', unit: 'Patient care area', caption: 'by patient care area, against its benchmark', benchmark: true },
  { group: 'hcp', title: 'By HCP type', unit: 'HCP type', caption: 'by HCP type' },
  { group: 'moment', title: 'By moment', unit: 'Moment', caption: 'by moment' },
  { group: 'observer', title: 'By observer', unit: 'Observer', caption: 'by observer' },
  { group: 'time', title: 'Over time', unit: 'Period', caption: 'over time', time: true },
];

const charts = new Map();

function isBelow(row) {
  return row.benchmark !== null && row.benchmark !== undefined && row.percentage !== null &&
    row.percentage !== undefined && row.percentage < row.benchmark;
}

// How the rows of every breakdown but the one over time are put in order (the API's
// order is by name); a province has hundreds of areas, and the worst should come first.
const ORDERS = [['name', 'Name'], ['lowest', 'Lowest % first'], ['most', 'Most observed']];

function arrange(breakdown, rows, values) {
  let shown = rows;
  if (breakdown.benchmark && values.areas === 'below') shown = shown.filter(isBelow);
  if (breakdown.time || !values.order || values.order === 'name') return shown;
  const byCompliance = (a, b) => (a.percentage ?? Infinity) - (b.percentage ?? Infinity);
  return [...shown].sort(values.order === 'lowest' ? byCompliance : (a, b) => b.total - a.total || byCompliance(a, b));
}

function groupOf(breakdown, values) {
  return breakdown.time ? (values.period === 'week' ? 'week' : 'month') : breakdown.group;
}

function renderTable(breakdown, rows, emptyText) {
  const head = [el('th', { scope: 'col' }, breakdown.unit), el('th', { scope: 'col', class: 'num' }, 'Pass'),
    el('th', { scope: 'col', class: 'num' }, 'Total'), el('th', { scope: 'col', class: 'num' }, 'Compliance')];
  if (breakdown.benchmark)
    head.push(el('th', { scope: 'col', class: 'num' }, 'Benchmark'), el('th', { scope: 'col' }, 'Status'));
  const body = rows.map((row) => {
    const cells = [el('th', { scope: 'row' }, row.label), el('td', { class: 'num' }, count(row.pass)),
      el('td', { class: 'num' }, count(row.total)), el('td', { class: 'num' }, percent(row.percentage))];
    if (breakdown.benchmark) {
      const hasBenchmark = row.benchmark !== null && row.benchmark !== undefined;
      cells.push(el('td', { class: 'num' }, hasBenchmark ? percent(row.benchmark) : '–'));
      cells.push(el('td', {}, !hasBenchmark || row.percentage === null ? '' : isBelow(row)
        ? el('span', { class: 'flag-below' }, '▼ Below')
        : el('span', { class: 'flag-ok' }, '✓ Met')));
    }
    return el('tr', { 'data-key': row.key, class: isBelow(row) ? 'below' : undefined }, cells);
  });
  if (!rows.length)
    body.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, emptyText)));
  return el('table', { id: 'table-' + breakdown.group },
    el('caption', {}, 'Compliance ' + breakdown.caption + ' (pass / total / percentage)'),
    el('thead', {}, el('tr', {}, head)), el('tbody', {}, body));
}

// A chart of hundreds of bars is too tall to read (and beyond a canvas's size limit):
// it shows the first rows in the chosen order, the table all of them. Periods run
// across the chart's width, which holds any number.
const CHART_ROWS = 50;

function renderChart(breakdown, allRows, canvas, note) {
  charts.get(breakdown.group)?.destroy();
  const rows = breakdown.time ? allRows : allRows.slice(0, CHART_ROWS);
  note.hidden = !window.Chart || rows.length === allRows.length;
  note.textContent = `The chart shows the first ${rows.length} of ${count(allRows.length)} rows in the chosen order; `
    + 'the table holds them all.';
  if (!window.Chart || !rows.length) {
    canvas.hidden = true;
    return;
  }
  canvas.hidden = false;
  // A unit below its benchmark is marked in its label too, not by colour alone.
  const labels = rows.map((r) => (isBelow(r) ? '▼ ' : '') + r.label);
  const datasets = [{
    type: 'bar',
    label: 'Compliance %',
    data: rows.map((r) => r.percentage),
    backgroundColor: rows.map((r) => (isBelow(r) ? '#b3261e' : '#0b5c8e')),
    borderRadius: 3,
    maxBarThickness: 28,
    order: 2,
  }];
  if (breakdown.benchmark && rows.some((r) => r.benchmark !== null && r.benchmark !== undefined))
    datasets.push({
      type: 'line',
      label: 'Benchmark %',
      data: rows.map((r) => r.benchmark),
      showLine: false,
      pointStyle: 'line',
      rotation: breakdown.time ? 0 : 90,
      pointRadius: 14,
      pointHoverRadius: 16,
      borderWidth: 3,
      borderColor: '#1d2733',
      backgroundColor: '#1d2733',
      order: 1,
    });
  const horizontal = !breakdown.time;
  const valueAxis = { min: 0, max: 100, ticks: { callback: (v) => v + ' %' } };
  const box = canvas.parentElement;
  box.style.height = horizontal ? Math.max(224, rows.length * 34 + 80) + 'px' : '300px';
  charts.set(breakdown.group, new window.Chart(canvas, {
    data: { labels, datasets },
    options: {
      indexAxis: horizontal ? 'y' : 'x',
      maintainAspectRatio: false,
      animation: false,
      scales: horizontal ? { x: valueAxis } : { y: valueAxis },
      plugins: {
        legend: {
          display: datasets.length > 1,
          position: 'bottom',
          // the bars' colours vary, so the legend names each meaning itself
          labels: {
            generateLabels: () => [
              { text: 'Compliance %', fillStyle: '#0b5c8e', strokeStyle: '#0b5c8e', lineWidth: 0 },
              { text: '▼ Below benchmark', fillStyle: '#b3261e', strokeStyle: '#b3261e', lineWidth: 0 },
              { text: 'Benchmark %', fillStyle: '#1d2733', strokeStyle: '#1d2733', lineWidth: 0 },
            ],
          },
          onClick: () => {},
        },
        tooltip: {
          callbacks: {
            label: (item) => {
              const row = rows[item.dataIndex];
              return item.dataset.type === 'line'
                ? 'Benchmark ' + percent(row.benchmark)
                : `${percent(row.percentage)} (${count(row.pass)} / ${count(row.total)})`;
            },
          },
        },
      },
    },
  }));
}

function section(breakdown) {
  const canvas = el('canvas', { role: 'img',
    'aria-label': 'Chart of compliance ' + breakdown.caption + '; the table beside it holds the same figures.' });
  const csv = el('a', { class: 'csv', id: 'csv-' + breakdown.group }, 'CSV');
  const chartNote = el('p', { class: 'muted chart-note', hidden: true });
  // a long table scrolls in this box: focusable, so the keyboard scrolls it too
  const tableBox = el('div', { class: 'table-wrap', tabindex: '0', role: 'region',
    'aria-label': 'Table of compliance ' + breakdown.caption });
  const node = el('section', { class: 'panel', id: 'breakdown-' + breakdown.group, 'aria-labelledby': 'h-' + breakdown.group },
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-' + breakdown.group }, breakdown.title),
      el('div', { class: 'actions' }, csv)),
    el('div', { class: breakdown.benchmark ? 'breakdown even' : 'breakdown' },
      el('div', {}, el('div', { class: 'chart-box' }, canvas), chartNote), tableBox));
  return { node, canvas, chartNote, csv, tableBox };
}

function renderOverall(target, rows) {
  const pass = rows.reduce((sum, r) => sum + r.pass, 0);
  const total = rows.reduce((sum, r) => sum + r.total, 0);
  target.replaceChildren(
    el('div', {}, el('div', { class: 'muted' }, 'Overall compliance'),
      el('div', { class: 'big', id: 'overall-percentage' }, percent(total ? (100 * pass) / total : null))),
    el('div', { class: 'detail', id: 'overall-counts' }, `${count(pass)} of ${count(total)} observed opportunities passed`));
}

async function load(values, sections, overall, exportLink) {
  const base = { ...values };
  for (const shownOnly of ['period', 'order', 'areas']) delete base[shownOnly];
  exportLink.href = '/api/export/observations.csv?' + filterQuery(base);
  await Promise.all(BREAKDOWNS.map(async (breakdown) => {
    const parts = sections.get(breakdown.group);
    const query = filterQuery(base, { group: groupOf(breakdown, values) });
    parts.csv.href = '/api/export/compliance.csv?' + query;
    parts.csv.setAttribute('download', `compliance-${groupOf(breakdown, values)}.csv`);
    parts.tableBox.setAttribute('aria-busy', 'true');
    const rows = await api('/api/compliance?' + query);
    const shown = arrange(breakdown, rows, values);
    const emptyText = rows.length ? 'No patient care area is below its benchmark.' : 'No audits match the filters.';
    parts.tableBox.replaceChildren(renderTable(breakdown, shown, emptyText));
    parts.tableBox.removeAttribute('aria-busy');
    renderChart(breakdown, shown, parts.canvas, parts.chartNote);
    if (breakdown.group === 'facility') renderOverall(overall, rows);
  }));
  document.body.dataset.loaded = 'true';
}

async function main() {
  await start('/');
  const values = readFilters();
  const query = new URLSearchParams(location.search);
  // choices of how the figures are shown, kept in the address with the filters
  const choice = (name, label, options) => {
    const control = el('select', { id: 'filter-' + name, name },
      options.map(([value, text]) => el('option', { value }, text)));
    values[name] = options.some(([value]) => value === query.get(name)) ? query.get(name) : options[0][0];
    control.value = values[name];
    return el('div', { class: 'field' }, el('label', { for: control.id }, label), control);
  };
  const shownBy = [
    choice('period', 'Over time by', [['month', 'Month'], ['week', 'Week']]),
    choice('order', 'Order rows by', ORDERS),
    choice('areas', 'Patient care areas', [['all', 'All'], ['below', 'Below benchmark']]),
  ];

  const sections = new Map();
  const list = document.getElementById('breakdowns');
  for (const breakdown of BREAKDOWNS) {
    const parts = section(breakdown);
    sections.set(breakdown.group, parts);
    list.append(parts.node);
  }
  const overall = document.getElementById('overall');
  const exportLink = document.getElementById('export-observations');
  const reload = (chosen) => {
    document.body.dataset.loaded = 'false';
    load(chosen, sections, overall, exportLink).catch(fail);
  };
  await buildFilterForm(document.getElementById('filters'), values, reload, shownBy);
  reload(values);
}

main().catch(fail);

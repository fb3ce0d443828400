// The compliance report: one breakdown per grouping, each as a chart and the same
// figures as a table, fetched with the filters of the form.
import { api, count, el, evidence, fail, percent, start } from './kivo.js';
import { buildFilterForm, filterQuery, periodText, readFilters } from './filters.js';
import { loadIndicators } from './indicators.js';
import { loadFalling, loadTrend } from './trend.js';
import { renderAuditorActivity } from './auditors.js';
import { loadHcpMoments } from './hcpmoment.js';

const BREAKDOWNS = [
  { group: 'facility', title: 'By facility', unit: 'Facility', caption: 'by facility' },
  { group: 'pca', title: 'By patient care area', unit: 'Patient care area', caption: 'by patient care area, against its benchmark', benchmark: true },
  { group: 'hcp', title: 'By HCP type', unit: 'HCP type', caption: 'by HCP type' },
  { group: 'moment', title: 'By moment', unit: 'Moment', caption: 'by moment' },
  { group: 'observer', title: 'By observer', unit: 'Observer', caption: 'by observer' },
  { group: 'time', title: 'Over time', unit: 'Period', caption: 'over time', time: true },
];

const charts = new Map();

// The API judges each unit against its benchmark; the page only shows what it says.
function isBelow(row) {
  return row.status === 'below';
}

// Each unit's name links to its one-page report, for the report's period when its days
// are one audit period (or a calendar month).
function linkUnits(table, values, periods) {
  const month = /^\d{4}-\d{2}-01$/.test(values.from || '') ? values.from.slice(0, 7) : '';
  const last = month && new Date(Number(month.slice(0, 4)), Number(month.slice(5)), 0).getDate();
  const period = periods.find((p) => p.from === values.from && p.to === values.to)?.name
    || (month && values.to === `${month}-${last}` ? month : '');
  for (const label of table.querySelectorAll('tbody tr[data-key] > th')) {
    const href = '/report/unit/' + encodeURIComponent(label.parentElement.dataset.key)
      + (period ? '?period=' + encodeURIComponent(period) : '');
    label.replaceChildren(el('a', { href, title: 'The unit\'s one-page report' }, label.textContent));
  }
}

const STATUS = {
  below: ['flag-below', '▼ Below'],
  above: ['flag-ok', '▲ Above'],
  'not distinguishable': ['flag-same', '≈ Not distinguishable'],
  'too few': ['flag-few', 'Too few to judge'],
  'not audited': ['flag-few', 'Not audited'],
};

const LEGEND = 'Below: the whole 95 % interval lies under the benchmark. Above: it lies wholly over it. '
  + 'Not distinguishable: the interval holds the benchmark, so these observations cannot tell. '
  + 'Too few: fewer opportunities than the minimum, not judged.';

// How the rows of every breakdown but the one over time are put in order (the API's
// order is by name); a province has hundreds of areas, and the worst should come first.
const ORDERS = [['name', 'Name'], ['lowest', 'Lowest % first'], ['most', 'Most observed']];

function arrange(breakdown, rows, values) {
  let shown = rows;
  if (breakdown.benchmark && values.areas === 'below') shown = shown.filter(isBelow);
  if (breakdown.time) return shown;
  if (!values.order || values.order === 'name')
    return [...shown].sort((a, b) => a.label.localeCompare(b.label, undefined, { numeric: true, sensitivity: 'base' }));
  const byCompliance = (a, b) => (a.percentage ?? Infinity) - (b.percentage ?? Infinity);
  return [...shown].sort(values.order === 'lowest' ? byCompliance : (a, b) => b.total - a.total || byCompliance(a, b));
}

function groupOf(breakdown, values) {
  return breakdown.time ? (['week', 'period'].includes(values.period) ? values.period : 'month') : breakdown.group;
}

function renderTable(breakdown, rows, emptyText, minimum) {
  // by moment an audit counts under several moments: no audit count there
  const audits = rows.some((row) => row.audits !== undefined);
  const head = [el('th', { scope: 'col' }, breakdown.unit),
    ...(audits ? [el('th', { scope: 'col', class: 'num' }, 'Audits')] : []), el('th', { scope: 'col', class: 'num' }, 'Pass'),
    el('th', { scope: 'col', class: 'num' }, 'Total'),
    el('th', { scope: 'col', class: 'num' }, 'Compliance (95 % interval, n)')];
  if (breakdown.benchmark)
    head.push(el('th', { scope: 'col', class: 'num' }, 'Benchmark'), el('th', { scope: 'col' }, 'Status'),
      el('th', { scope: 'col', class: 'num', title: 'Opportunities still to observe this period for an interval of '
        + 'plus or minus 5 (and 10) points at the unit\'s rate' }, 'More for ±5 / ±10 points'));
  const body = rows.map((row) => {
    const cells = [el('th', { scope: 'row' }, row.label),
      ...(audits ? [el('td', { class: 'num' }, count(row.audits ?? 0))] : []), el('td', { class: 'num' }, count(row.pass)),
      el('td', { class: 'num' }, count(row.total)),
      el('td', { class: 'num figure' }, evidence(row, minimum))];
    if (breakdown.benchmark) {
      const hasBenchmark = row.benchmark !== null && row.benchmark !== undefined;
      cells.push(el('td', { class: 'num' }, hasBenchmark ? percent(row.benchmark) : '–'));
      const [flag, text] = STATUS[row.status] || [];
      cells.push(el('td', {}, flag ? el('span', { class: flag }, text) : ''));
      cells.push(el('td', { class: 'num planner' }, `${count(row.moreFor5)} / ${count(row.moreFor10)}`));
    }
    const classes = [isBelow(row) ? 'below' : '', row.enough === false || row.audited === false ? 'few' : '']
      .filter(Boolean).join(' ');
    return el('tr', { 'data-key': row.key, 'data-status': row.status || undefined, class: classes || undefined }, cells);
  });
  if (!rows.length)
    body.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, emptyText)));
  return el('table', { id: 'table-' + breakdown.group },
    el('caption', {}, 'Compliance ' + breakdown.caption + ' (pass / total / percentage with its 95 % interval)'),
    el('thead', {}, el('tr', {}, head)), el('tbody', {}, body));
}

// The 95 % interval of each bar as an error bar, from the API's lower and upper.
const intervalBars = {
  id: 'intervalBars',
  afterDatasetsDraw(chart) {
    const rows = chart.options.plugins.intervalBars?.rows;
    const meta = chart.getDatasetMeta(0);
    if (!rows || !meta || meta.hidden) return;
    const horizontal = chart.options.indexAxis === 'y';
    const scale = horizontal ? chart.scales.x : chart.scales.y;
    const { ctx } = chart;
    ctx.save();
    ctx.strokeStyle = '#1d2733';
    ctx.lineWidth = 1.5;
    meta.data.forEach((bar, i) => {
      const row = rows[i];
      if (!row || row.lower === null || row.lower === undefined || row.enough === false) return;
      const from = scale.getPixelForValue(row.lower);
      const to = scale.getPixelForValue(row.upper);
      const at = horizontal ? bar.y : bar.x;
      const cap = 5;
      ctx.beginPath();
      if (horizontal) {
        ctx.moveTo(from, at); ctx.lineTo(to, at);
        ctx.moveTo(from, at - cap); ctx.lineTo(from, at + cap);
        ctx.moveTo(to, at - cap); ctx.lineTo(to, at + cap);
      } else {
        ctx.moveTo(at, from); ctx.lineTo(at, to);
        ctx.moveTo(at - cap, from); ctx.lineTo(at + cap, from);
        ctx.moveTo(at - cap, to); ctx.lineTo(at + cap, to);
      }
      ctx.stroke();
    });
    ctx.restore();
  },
};

// A chart of hundreds of bars is too tall to read (and beyond a canvas's size limit):
// it shows the first rows in the chosen order, the table all of them. Periods run
// across the chart's width, which holds any number.
const CHART_ROWS = 50;

function renderChart(breakdown, allRows, canvas, note, minimum) {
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
    backgroundColor: rows.map((r) => (r.enough === false ? '#b9c2cc' : isBelow(r) ? '#b3261e' : '#0b5c8e')),
    borderRadius: 3,
    maxBarThickness: 28,
    order: 2,
  }];
  // a unit's benchmark over time too, when one unit is chosen
  if (rows.some((r) => r.benchmark !== null && r.benchmark !== undefined))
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
    plugins: [intervalBars],
    options: {
      indexAxis: horizontal ? 'y' : 'x',
      maintainAspectRatio: false,
      animation: false,
      scales: horizontal ? { x: valueAxis } : { y: valueAxis },
      plugins: {
        intervalBars: { rows },
        legend: {
          display: datasets.length > 1,
          position: 'bottom',
          // the bars' colours vary, so the legend names each meaning itself
          labels: {
            generateLabels: () => [
              { text: 'Compliance % with its 95 % interval', fillStyle: '#0b5c8e', strokeStyle: '#0b5c8e', lineWidth: 0 },
              { text: '▼ Below benchmark', fillStyle: '#b3261e', strokeStyle: '#b3261e', lineWidth: 0 },
              { text: 'Too few to judge', fillStyle: '#b9c2cc', strokeStyle: '#b9c2cc', lineWidth: 0 },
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
                : `${evidence(row, minimum)}; ${count(row.pass)} of ${count(row.total)} passed`
                  + (row.audits !== undefined ? ` in ${count(row.audits)} audits` : '');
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
  const xlsx = el('a', { class: 'csv', id: 'xlsx-' + breakdown.group }, 'Spreadsheet (XLSX)');
  const chartNote = el('p', { class: 'muted chart-note', hidden: true });
  // a long table scrolls in this box: focusable, so the keyboard scrolls it too
  const tableBox = el('div', { class: 'table-wrap', tabindex: '0', role: 'region',
    'aria-label': 'Table of compliance ' + breakdown.caption });
  const node = el('section', { class: 'panel', id: 'breakdown-' + breakdown.group, 'aria-labelledby': 'h-' + breakdown.group },
    el('div', { class: 'panel-head' }, el('h2', { id: 'h-' + breakdown.group }, breakdown.title),
      el('div', { class: 'actions' }, csv, ' ', xlsx)),
    el('div', { class: breakdown.benchmark ? 'breakdown even' : 'breakdown' },
      el('div', {}, el('div', { class: 'chart-box' }, canvas), chartNote), tableBox),
    breakdown.benchmark ? el('p', { class: 'muted legend', id: 'legend-' + breakdown.group }, LEGEND) : '');
  return { node, canvas, chartNote, csv, xlsx, tableBox };
}

function renderOverall(target, overall) {
  target.replaceChildren(
    el('div', {}, el('div', { class: 'muted' }, 'Overall compliance'),
      el('div', { class: 'big', id: 'overall-percentage' }, percent(overall?.percentage))),
    el('div', { class: 'detail', id: 'overall-counts' }, overall && overall.total
      ? `${count(overall.pass)} of ${count(overall.total)} observed opportunities passed; `
        + `95 % interval ${percent(overall.lower)} to ${percent(overall.upper)}`
      : '0 of 0 observed opportunities passed'));
}

// Each auditor's year of the report's last day against the programme's minimum.
function loadAuditors(target, values) {
  return renderAuditorActivity(target, (values.to || new Date().toISOString()).slice(0, 4));
}

async function load(values, sections, overall, exportLink, periods) {
  const base = { ...values };
  for (const shownOnly of ['period', 'order', 'areas']) delete base[shownOnly];
  exportLink.href = '/api/export/observations.csv?' + filterQuery(base);
  exportLink.setAttribute('download', `observations-${periodText(base, '_')}.csv`);
  document.getElementById('report-period').textContent = periodText(base);
  const indicators = loadIndicators(document.getElementById('indicators'), base);
  const auditors = loadAuditors(document.getElementById('auditors'), base);
  const trend = loadTrend(document.getElementById('trend'), base);
  const falling = loadFalling(document.getElementById('falling'), base);
  // each breakdown asked once; the table of HCP types by moment names its columns from the moments'
  const reports = new Map(BREAKDOWNS.map((breakdown) =>
    [breakdown.group, api('/api/compliance?' + filterQuery(base, { group: groupOf(breakdown, values) }))]));
  const hcpMoments = loadHcpMoments(document.getElementById('hcp-moment'), base, reports.get('moment'));
  // one unit chosen: its trend comes first, and a facility breakdown of one bar says nothing
  sections.get('facility').node.hidden = Boolean(base.pca);
  await Promise.all([auditors, trend, falling, hcpMoments, ...BREAKDOWNS.map(async (breakdown) => {
    const parts = sections.get(breakdown.group);
    const query = filterQuery(base, { group: groupOf(breakdown, values) });
    parts.csv.href = '/api/export/compliance.csv?' + query;
    parts.csv.setAttribute('download', `compliance-${groupOf(breakdown, values)}-${periodText(base, '_')}.csv`);
    parts.xlsx.href = '/api/export/compliance.xlsx?' + query;
    parts.xlsx.setAttribute('download', `compliance-${groupOf(breakdown, values)}-${periodText(base, '_')}.xlsx`);
    parts.tableBox.setAttribute('aria-busy', 'true');
    const report = await reports.get(breakdown.group);
    const { rows, minimum } = report;
    const shown = arrange(breakdown, rows, values);
    const emptyText = rows.length ? 'No patient care area is below its benchmark.' : 'No audits match the filters.';
    parts.tableBox.replaceChildren(renderTable(breakdown, shown, emptyText, minimum));
    if (breakdown.benchmark) linkUnits(parts.tableBox, base, periods);
    parts.tableBox.removeAttribute('aria-busy');
    renderChart(breakdown, shown, parts.canvas, parts.chartNote, minimum);
    if (breakdown.group === 'facility') renderOverall(overall, report.overall);
  })]);
  await indicators;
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
    choice('period', 'Over time by', [['month', 'Month'], ['week', 'Week'], ['period', 'Audit period']]),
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
  // the programme's periods come with the filter form's lists
  let periods = [];
  const reload = (chosen) => {
    document.body.dataset.loaded = 'false';
    load(chosen, sections, overall, exportLink, periods).catch(fail);
  };
  periods = (await buildFilterForm(document.getElementById('filters'), values, reload, shownBy)).periods || [];
  reload(values);
}

main().catch(fail);

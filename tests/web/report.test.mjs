// The report pages in a browser against a real kivo-server that three devices pushed
// their audits to: the figures on the page equal the API's and what the devices showed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  kivoCli, launchBrowser, loaded, makeDevice, newPage, pageFetch, REFERENCE_INI, signIn, startServer, syncDevice,
  shutDown, tableRows,
} from './support.mjs';

const FACILITY = { 268: 'Hospital A', 269: 'Hospital A', 272: 'Hospital B', 273: 'Hospital B', 274: 'Hospital C' };

let srv;
let browser;
let page;
let audits = []; // every audit as its device listed it, with the PCA id it was made for

function sums(list, keyOf) {
  const groups = new Map();
  for (const a of list) {
    const key = String(keyOf(a));
    const g = groups.get(key) || { pass: 0, total: 0, audits: 0 };
    g.audits += 1;
    g.pass += a.pass;
    g.total += a.total;
    groups.set(key, g);
  }
  return groups;
}

// "1,234" as the page shows a count
const countOf = (text) => Number(text.replaceAll(',', ''));
const countText = (n) => n.toLocaleString('en-US');

function percentText(pass, total) {
  return total ? (100 * pass / total).toFixed(1) + ' %' : '–';
}

// What a figure cell says: the rate, its 95 % interval and n, or too few observations.
function evidenceText(row, minimum) {
  if (row.audited === false) return 'not audited';
  if (row.percentage === null) return '–';
  if (!row.enough) return `too few observations (n = ${countText(row.total)} of ${countText(minimum)})`;
  return `${Math.round(row.percentage)} % (${Math.round(row.lower)}–${Math.round(row.upper)} %, n = ${countText(row.total)})`;
}

// A breakdown table's rows with its Audits column taken out of cells into audits (by
// moment there is none: an audit counts under several moments).
async function breakdownRows(page, selector) {
  const rows = await tableRows(page, selector);
  const heads = await page.$$eval(`${selector} thead th`, (ths) => ths.map((th) => th.textContent.trim()));
  const at = heads.indexOf('Audits');
  if (at < 0) return rows;
  return rows.map(({ key, cells }) => ({ key, audits: countOf(cells[at]), cells: cells.filter((_, i) => i !== at) }));
}

// The page's table of a breakdown against the API's rows and against expected sums.
async function checkBreakdown(group, expected) {
  const shown = await breakdownRows(page, '#table-' + (group === 'month' || group === 'week' ? 'time' : group));
  const query = await page.evaluate(() => location.search.slice(1));
  const params = new URLSearchParams(query);
  for (const shownOnly of ['period', 'order', 'areas']) params.delete(shownOnly);
  params.set('group', group);
  if (!params.get('from')) {
    params.set('from', await page.$eval('#filter-from', (e) => e.value));
    params.set('to', await page.$eval('#filter-to', (e) => e.value));
  }
  const report = JSON.parse((await pageFetch(page, '/api/compliance?' + params)).text);
  const api = report.rows;
  assert.deepEqual(new Set(shown.map((r) => r.key)), new Set(api.map((r) => String(r.key))),
    `${group}: the page shows the API's rows`);
  const byKey = new Map(api.map((r) => [String(r.key), r]));
  for (const { key, cells } of shown) {
    const row = byKey.get(key);
    const [label, pass, total, figure] = cells;
    assert.equal(label, row.label);
    assert.equal(countOf(pass), row.pass);
    assert.equal(countOf(total), row.total);
    assert.equal(figure, evidenceText(row, report.minimum), `${group} ${key}: the API's figure with its evidence`);
    assert.equal(shown.find((r) => r.key === key).audits, row.audits, `${group} ${key}: the API's audits`);
  }
  if (expected) {
    // by unit the reference data's units nobody audited are listed too, as such
    const audited = shown.filter((r) => byKey.get(r.key).audited !== false);
    assert.deepEqual(new Set(audited.map((r) => r.key)), new Set(expected.keys()), `${group}: the units the devices audited`);
    for (const row of audited) {
      const want = expected.get(row.key);
      assert.deepEqual([row.audits, countOf(row.cells[1]), countOf(row.cells[2])], [want.audits, want.pass, want.total],
        `${group} ${row.key}: the devices' sums`);
      assert.ok(row.cells[3].startsWith('too few') || row.cells[3].startsWith(Math.round(100 * want.pass / want.total) + ' %'),
        `${group} ${row.key}: ${row.cells[3]}`);
    }
  }
  return { shown, api };
}

async function applyFilters(choices) {
  for (const [name, value] of Object.entries(choices)) {
    const selector = '#filter-' + name;
    if (name === 'from' || name === 'to') {
      await page.$eval(selector, (e, v) => { e.value = v; }, value);
    } else {
      await page.select(selector, value);
    }
  }
  await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
  await page.click('#apply-filters');
  await loaded(page);
}

describe('compliance report', { timeout: 240000 }, () => {
  before(async () => {
    srv = await startServer();
    const devices = [
      // audits of different sizes and figures, so a mean of percentages would show
      ['ward-a', 'rtolver', [{ observer: 711, pca: 268 }, { observer: 711, pca: 269, rows: 4 }]],
      ['ward-b', 'sdanvik', [{ observer: 709, pca: 272, rows: 11 }, { observer: 709, pca: 273 }]],
      ['ward-c', 'rtolver', [{ observer: 711, pca: 274 }, { observer: 711, pca: 268, rows: 7 }]],
    ];
    for (const [name, user, made] of devices) {
      const device = await makeDevice(srv, name, made);
      await syncDevice(srv, device, user);
      audits.push(...device.audits);
    }
    assert.equal(audits.length, 6);
    assert.ok(audits.every((a) => a.total > 0), 'every demonstration audit has observations');
    assert.ok(new Set(audits.map((a) => a.percentage)).size > 2, 'the audits differ in their figures');
    browser = await launchBrowser();
    page = await newPage(browser);
    await signIn(page, srv, 'lead');
  });

  after(() => shutDown(browser, srv));

  test('the start page shows every breakdown as the API and the devices have it', async () => {
    assert.equal(new URL(page.url()).pathname, '/');
    await loaded(page);
    const all = audits;
    const overall = sums(all, () => 'all').get('all');
    assert.equal(await page.$eval('#overall-percentage', (e) => e.textContent), percentText(overall.pass, overall.total));
    assert.match(await page.$eval('#overall-counts', (e) => e.textContent), new RegExp(`^${countText(overall.pass)} of ${countText(overall.total)} `));
    await checkBreakdown('facility', sums(all, (a) => FACILITY[a.pca]));
    await checkBreakdown('observer', sums(all, (a) => a.observer));
    // each auditor's year: audits, moments observed and units, as the devices recorded them
    const activity = await tableRows(page, '#table-auditors');
    // the year of the report's end (created: days since 1899-12-30, the device's time)
    const year = Number((await page.$eval('#filter-to', (e) => e.value)).slice(0, 4));
    const ofYear = all.filter((a) => new Date(Date.UTC(1899, 11, 30) + a.created * 86400000).getUTCFullYear() === year);
    const byObserver = sums(ofYear, (a) => a.observer);
    assert.deepEqual(new Set(activity.map((r) => r.key)), new Set(byObserver.keys()));
    for (const { key, cells } of activity) {
      const made = ofYear.filter((a) => String(a.observer) === key);
      assert.deepEqual([countOf(cells[1]), countOf(cells[2]), countOf(cells[3])],
        [made.length, byObserver.get(key).total, new Set(made.map((a) => a.pca)).size], `auditor ${key}`);
    }
    await checkBreakdown('month');
    for (const group of ['hcp', 'moment']) {
      const { shown } = await checkBreakdown(group);
      assert.ok(shown.length > 0, `${group} has rows`);
    }
    // each area against its benchmark, judged by its interval and marked in words, not by colour alone
    const { shown, api } = await checkBreakdown('pca', sums(all, (a) => a.pca));
    const STATUS_TEXT = { below: '▼ Below', above: '▲ Above', 'not distinguishable': '≈ Not distinguishable',
      'too few': 'Too few to judge', 'not audited': 'Not audited' };
    const byKey = new Map(api.map((r) => [String(r.key), r]));
    const statuses = new Set();
    for (const { key, cells } of shown) {
      const row = byKey.get(key);
      if (row.audited === false) {
        assert.equal(row.status, 'not audited');
        assert.equal(cells[5], 'Not audited', `area ${key}`);
        statuses.add('not audited');
        continue;
      }
      assert.notEqual(row.benchmark, null, `area ${key} has its benchmark`);
      assert.equal(cells[4], row.benchmark.toFixed(1) + ' %');
      const want = !row.enough ? 'too few' : row.upper < row.benchmark ? 'below'
        : row.lower > row.benchmark ? 'above' : 'not distinguishable';
      assert.equal(row.status, want, `area ${key}: ${JSON.stringify(row)}`);
      assert.equal(cells[5], STATUS_TEXT[want], `area ${key}`);
      statuses.add(want);
    }
    assert.ok(statuses.has('below') && statuses.size > 1, `the data has areas on both sides: ${[...statuses]}`);
    // the chart draws the same figures in the table's order, with the benchmarks beside them
    const chart = await page.$eval('#breakdown-pca canvas', (canvas) => {
      const c = window.Chart.getChart(canvas);
      return { labels: c.data.labels, bars: c.data.datasets[0].data, marks: c.data.datasets[1].data };
    });
    const inOrder = shown.map((r) => byKey.get(r.key));
    assert.deepEqual(chart.bars, inOrder.map((r) => r.percentage));
    assert.deepEqual(chart.marks, inOrder.map((r) => r.benchmark));
    assert.ok(chart.labels.every((label, i) => label.startsWith('▼ ') === (inOrder[i].status === 'below')));
    assert.deepEqual(page.scriptErrors, []);
  });

  test('the table of HCP types by moment shows each figure the API gives', async () => {
    await page.goto(srv.base + '/', { waitUntil: 'networkidle0' });
    await loaded(page);
    const from = await page.$eval('#filter-from', (e) => e.value);
    const to = await page.$eval('#filter-to', (e) => e.value);
    const byType = JSON.parse((await pageFetch(page, `/api/compliance?group=hcp-moment&from=${from}&to=${to}`)).text);
    const byMoment = JSON.parse((await pageFetch(page, `/api/compliance?group=moment&from=${from}&to=${to}`)).text);
    const heads = await page.$$eval('#table-hcp-moment thead th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(heads, ['HCP type', ...byMoment.rows.map((r) => r.label)]);
    const shown = await tableRows(page, '#table-hcp-moment');
    assert.deepEqual(shown.map((r) => r.key), byType.rows.map((r) => String(r.key)));
    for (const { key, cells } of shown) {
      const type = byType.rows.find((r) => String(r.key) === key);
      assert.equal(cells[0], type.label);
      byMoment.rows.forEach((m, i) => {
        const figure = type.moments.find((x) => x.moment === Number(m.key));
        const text = cells[i + 1];
        if (!figure.total) return assert.equal(text, '–');
        assert.ok(text.endsWith(`n = ${countText(figure.total)}${figure.enough ? '' : ', too few'}`), `${key}/${m.key}: ${text}`);
        if (figure.enough)
          assert.ok(text.startsWith(`${Math.round(figure.percentage)} % (${Math.round(figure.lower)}–${Math.round(figure.upper)} %)`), text);
      });
    }
    assert.ok(shown.length > 1, 'several HCP types');
    assert.deepEqual(page.scriptErrors, []);
  });

  // The admin's minimum: an area resting on fewer opportunities is greyed, says how few,
  // and is never marked below its benchmark, in the table, the chart or the filter.
  test('an area under the minimum sample is greyed and never judged', async () => {
    const areas = sums(audits, (a) => a.pca);
    const totals = [...areas.values()].map((g) => g.total).sort((a, b) => a - b);
    const minimum = totals[Math.floor(totals.length / 2)];
    await srv.config('report', '--minimum-opportunities', String(minimum));
    try {
      await page.goto(srv.base + '/', { waitUntil: 'networkidle0' });
      await loaded(page);
      const rows = await breakdownRows(page, '#table-pca');
      const classes = await page.$$eval('#table-pca tbody tr', (trs) => trs.map((tr) => tr.className));
      let few = 0;
      for (const [i, { key, cells }] of rows.entries()) {
        const { total } = areas.get(key);
        if (total >= minimum) {
          assert.ok(!classes[i].includes('few'), `area ${key} has enough`);
          continue;
        }
        few += 1;
        assert.ok(classes[i].includes('few') && !classes[i].includes('below'), `area ${key}: ${classes[i]}`);
        assert.equal(cells[3], `too few observations (n = ${countText(total)} of ${countText(minimum)})`);
        assert.equal(cells[5], 'Too few to judge');
      }
      assert.ok(few > 0 && few < rows.length, 'areas on both sides of the minimum');
      const labels = await page.$eval('#breakdown-pca canvas', (c) => window.Chart.getChart(c).data.labels);
      const small = new Set(rows.filter((r) => areas.get(r.key).total < minimum).map((r) => r.cells[0]));
      assert.ok(labels.every((l) => !(l.startsWith('▼ ') && small.has(l.slice(2)))), 'no small area marked in the chart');
      await applyFilters({ areas: 'below' });
      for (const { key } of await breakdownRows(page, '#table-pca'))
        assert.ok(areas.get(key).total >= minimum, `area ${key} is below only with enough observations`);
      assert.match(await page.$eval('#legend-pca', (e) => e.textContent), /Not distinguishable: the interval holds/);
      assert.deepEqual(page.scriptErrors, []);
    } finally {
      await srv.config('report', '--minimum-opportunities', '30');
      await page.goto(srv.base + '/', { waitUntil: 'networkidle0' });
      await loaded(page);
    }
  });

  test('filters narrow every breakdown to the chosen audits', async () => {
    await applyFilters({ facility: 'Hospital B' });
    const hospitalB = audits.filter((a) => FACILITY[a.pca] === 'Hospital B');
    await checkBreakdown('pca', sums(hospitalB, (a) => a.pca));
    await checkBreakdown('observer', sums(hospitalB, (a) => a.observer));
    assert.match(page.url(), /facility=Hospital\+B/, 'the filters are kept in the address');

    await page.reload({ waitUntil: 'networkidle0' });
    await loaded(page);
    assert.equal(await page.$eval('#filter-facility', (e) => e.value), 'Hospital B', 'a reload keeps them');

    await applyFilters({ facility: '', observer: '711' });
    const byRtolver = audits.filter((a) => a.observer === 711);
    await checkBreakdown('facility', sums(byRtolver, (a) => FACILITY[a.pca]));
    await checkBreakdown('pca', sums(byRtolver, (a) => a.pca));

    // a range before any audit: nothing, and no percentage where there is no total
    await applyFilters({ observer: '', from: '2020-01-01', to: '2020-01-31' });
    assert.equal(await page.$eval('#overall-percentage', (e) => e.textContent), '–');
    assert.deepEqual(await breakdownRows(page, '#table-facility'), []);
    assert.match(await page.$eval('#table-facility tbody', (e) => e.textContent), /No audits match/);

    const csv = await page.$eval('#csv-facility', (a) => a.href);
    assert.match(csv, /\/api\/export\/compliance\.csv\?.*group=facility/);
    const answer = await pageFetch(page, csv);
    assert.equal(answer.status, 200);
    assert.match(answer.text, /^key,label,pass,total,percentage,lower,upper,benchmark,status,audits\r?\n/);
    assert.deepEqual(page.scriptErrors, []);
  });

  test('rows come worst first or most observed first, and areas narrow to those below their benchmark', async () => {
    await page.goto(srv.base + '/?order=lowest', { waitUntil: 'networkidle0' });
    await loaded(page);
    const percentageOf = (row) => (row.cells[3] === '–' || row.cells[3].startsWith('too few') ? Infinity
      : parseFloat(row.cells[3]));
    for (const group of ['facility', 'pca', 'hcp', 'moment', 'observer']) {
      const shown = await breakdownRows(page, '#table-' + group);
      const api = JSON.parse((await pageFetch(page, `/api/compliance?group=${group}&${await page.evaluate(() =>
        `from=${document.querySelector('#filter-from').value}&to=${document.querySelector('#filter-to').value}`)}`)).text);
      assert.deepEqual(new Set(shown.map((r) => r.key)), new Set(api.rows.map((r) => String(r.key))), `${group}: every row`);
      const rate = new Map(api.rows.map((r) => [String(r.key), r.percentage ?? Infinity]));
      assert.ok(shown.every((r, i) => i === 0 || rate.get(shown[i - 1].key) <= rate.get(r.key)), `${group}: worst first`);
    }
    const chartLabels = await page.$eval('#breakdown-pca canvas', (c) => window.Chart.getChart(c).data.labels);
    const pcaRows = await breakdownRows(page, '#table-pca');
    assert.deepEqual(chartLabels.map((l) => l.replace(/^▼ /, '')), pcaRows.map((r) => r.cells[0]), 'the chart in the same order');

    await applyFilters({ order: 'most' });
    const byObservations = await breakdownRows(page, '#table-hcp');
    assert.ok(byObservations.every((r, i) => i === 0 || countOf(byObservations[i - 1].cells[2]) >= countOf(r.cells[2])));
    const time = await breakdownRows(page, '#table-time');
    assert.deepEqual(time.map((r) => r.key), [...time.map((r) => r.key)].sort(), 'time stays in its own order');

    await applyFilters({ areas: 'below' });
    assert.match(page.url(), /areas=below/);
    const below = await breakdownRows(page, '#table-pca');
    assert.ok(below.length > 0 && below.length < pcaRows.length, 'some areas, not all');
    assert.ok(below.every((r) => r.cells[5] === '▼ Below'), JSON.stringify(below));
    assert.deepEqual(new Set(below.map((r) => r.key)),
      new Set(pcaRows.filter((r) => r.cells[5] === '▼ Below').map((r) => r.key)), 'exactly the areas below');
    assert.equal((await breakdownRows(page, '#table-facility')).length, new Set(audits.map((a) => FACILITY[a.pca])).size,
      'the other breakdowns keep every row');
    const csv = await page.$eval('#csv-pca', (a) => a.href);
    assert.doesNotMatch(csv, /order=|areas=/, 'the CSV holds the whole breakdown');
    assert.deepEqual(page.scriptErrors, []);
  });

  test('an audit opens with its figures and the summary page the device would show', async () => {
    await page.goto(srv.base + '/audits', { waitUntil: 'networkidle0' });
    await loaded(page);
    const listed = await page.$$eval('#audits-table tbody tr[data-id] th a', (links) => links.map((a) => a.textContent));
    assert.deepEqual(new Set(listed), new Set(audits.map((a) => a.session)));
    const audit = audits.find((a) => a.observer === 709);
    const link = await page.$(`xpath///table[@id="audits-table"]//a[text()="${audit.session}"]`);
    await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), link.click()]);
    await loaded(page);
    assert.match(new URL(page.url()).pathname, /^\/audits\/[^/]+$/);
    assert.equal(await page.$eval('#audit-title', (e) => e.textContent), 'Audit ' + audit.session);
    const facts = await page.$$eval('#audit-facts dt', (terms) =>
      Object.fromEntries(terms.map((t) => [t.textContent, t.nextElementSibling.textContent])));
    const figure = facts['Compliance (95 % interval, n)'];
    assert.match(figure, new RegExp(`^${Math.round(100 * audit.pass / audit.total)} % \\(\\d+–\\d+ %, n = ${audit.total}\\); `
      + `${audit.pass} of ${audit.total} passed$`), figure);
    assert.equal(facts['Patient care area'], audit.pcaName);
    assert.ok(await page.$$eval('#observations-table tbody tr', (rows) => rows.length) > 0);
    const actions = await page.$$eval('#transactions-table tbody td:nth-child(4)', (cells) => cells.map((c) => c.textContent));
    assert.equal(actions.at(-1), 'Saved (21)', 'the log ends with the device\'s save, by name');

    const summary = await page.$eval('#summary-link', (a) => a.href);
    const response = await page.goto(summary, { waitUntil: 'networkidle0' });
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-type'], /text\/html/);
    const html = await page.content();
    assert.ok(html.includes('Audit Summary for ' + audit.session), 'the summary of this very audit');
    assert.ok(html.includes(audit.pcaName), 'the summary names the audit\'s area');
    assert.deepEqual(page.scriptErrors, []);
  });
});

describe('a province-sized breakdown', { timeout: 240000 }, () => {
  const AREAS = 60;
  let big;
  let bigBrowser;

  before(async () => {
    const areas = Array.from({ length: AREAS }, (_, i) => `${2001 + i}=Hospital D|Unit ${2001 + i}`);
    big = await startServer(REFERENCE_INI.replace('274=Hospital C|2 West', ['274=Hospital C|2 West', ...areas].join('\r\n')));
    const device = await makeDevice(big, 'ward-d', []);
    await syncDevice(big, device, 'rtolver'); // nothing to push: it pulls the areas
    // two observers: one has 59 session names a minute
    for (let i = 0; i < AREAS; ++i)
      await kivoCli(device.dir, 'demo-audit', '--observer', i % 2 ? '709' : '711', '--pca', String(2001 + i));
    await syncDevice(big, device, 'rtolver');
    bigBrowser = await launchBrowser();
  });

  after(() => shutDown(bigBrowser, big));

  test('the chart holds the first rows in the chosen order and says so; the table holds them all', async () => {
    const page = await newPage(bigBrowser);
    await signIn(page, big, 'lead');
    await page.goto(big.base + '/?order=lowest', { waitUntil: 'networkidle0' });
    await loaded(page);
    const rows = await breakdownRows(page, '#table-pca');
    // every audited area, then the reference data's areas nobody audited
    assert.equal(rows.filter((r) => r.cells[3] !== 'not audited').length, AREAS);
    assert.ok(rows.slice(AREAS).every((r) => r.cells[3] === 'not audited'), 'the unaudited ones last, worst first');
    const labels = await page.$eval('#breakdown-pca canvas', (c) => window.Chart.getChart(c).data.labels);
    assert.equal(labels.length, 50);
    assert.deepEqual(labels.map((l) => l.replace(/^▼ /, '')), rows.slice(0, 50).map((r) => r.cells[0]));
    assert.equal(await page.$eval('#breakdown-pca .chart-note', (e) => (e.hidden ? '' : e.textContent)),
      `The chart shows the first 50 of ${rows.length} rows in the chosen order; the table holds them all.`);
    assert.equal(await page.$eval('#breakdown-facility .chart-note', (e) => e.hidden), true, 'one facility: no note');
    assert.deepEqual(page.scriptErrors, []);
  });
});

// Audit periods in a browser: an admin defines one on the users page, the report's
// period filter narrows the figures to its days, and the trend shows the API's figures.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser, loaded, makeDevice, newPage, pageFetch, signIn, startServer, syncDevice, shutDown,
} from './support.mjs';

let srv;
let browser;
let audits = [];

function isoDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

describe('audit periods and the trend', { timeout: 240000 }, () => {
  // two months apart, so that they fall in two calendar months whatever today is
  const BACK = 62;
  const older = new Date();
  older.setDate(older.getDate() - BACK);

  before(async () => {
    srv = await startServer();
    const device = await makeDevice(srv, 'ward-p', [
      { observer: 711, pca: 268 },
      { observer: 711, pca: 268, rows: 9, daysBack: BACK },
    ]);
    await syncDevice(srv, device, 'rtolver');
    audits = device.audits;
    assert.notEqual(audits[0].total, audits[1].total);
    browser = await launchBrowser();
  });

  after(() => shutDown(browser, srv));

  test('an admin adds a period and the report narrows to its days', async () => {
    const admin = await newPage(browser);
    await signIn(admin, srv, 'admin');
    await admin.goto(srv.base + '/users', { waitUntil: 'networkidle0' });
    await loaded(admin);
    const day = isoDay(older);
    await admin.type('#period-name', 'Spot check');
    await admin.$eval('#period-from', (e, v) => { e.value = v; }, day);
    await admin.$eval('#period-to', (e, v) => { e.value = v; }, day);
    await admin.click('#add-period button[type="submit"]');
    await admin.waitForSelector('#periods-table tr[data-id]');
    assert.match(await admin.$eval('#users-message', (e) => e.textContent), /Spot check added/);
    // an overlapping one is refused with the server's reason
    await admin.type('#period-name', 'Overlapping');
    await admin.$eval('#period-from', (e, v) => { e.value = v; }, day);
    await admin.$eval('#period-to', (e, v) => { e.value = v; }, day);
    await admin.click('#add-period button[type="submit"]');
    await admin.waitForFunction(() => /overlaps Spot check/.test(document.getElementById('users-message').textContent));
    assert.equal((await admin.$$('#periods-table tr[data-id]')).length, 1);

    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    await loaded(page);
    const options = await page.$$eval('#filter-span option', (list) => list.map((o) => o.textContent));
    assert.deepEqual(options, ['Choose…', 'Spot check']);
    await page.select('#filter-span', '0');
    assert.equal(await page.$eval('#filter-from', (e) => e.value), day);
    assert.equal(await page.$eval('#filter-to', (e) => e.value), day);
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.click('#apply-filters');
    await loaded(page);
    const counts = await page.$eval('#overall-counts', (e) => e.textContent);
    const only = audits[1];
    assert.ok(counts.startsWith(`${only.pass} of ${only.total} observed opportunities passed`), counts);
    assert.match(await page.$eval('#report-period', (e) => e.textContent), new RegExp(day));
    // the trend by audit period: the one period there is
    const trend = JSON.parse((await pageFetch(page, '/api/trend?periods=12&to=' + day)).text);
    assert.deepEqual(trend.periods.map((p) => p.name), ['Spot check']);
    assert.equal(trend.points[0].total, only.total);
    await page.close();

    admin.on('dialog', (dialog) => dialog.accept());
    await admin.click('#periods-table tr[data-id] button.danger');
    await admin.waitForSelector('#periods-table td.empty');
    await admin.close();
  });

  test('the trend shows each month with the figure and change the API gives', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    await page.goto(srv.base + '/?pca=268', { waitUntil: 'networkidle0' });
    await loaded(page);
    const to = await page.$eval('#filter-to', (e) => e.value);
    const trend = JSON.parse((await pageFetch(page, `/api/trend?periods=12&pca=268&to=${to}`)).text);
    assert.equal(trend.points.length, 12);
    const rows = await page.$$eval('#table-trend tbody tr', (list) =>
      list.map((row) => [...row.children].map((cell) => cell.textContent.trim())));
    assert.equal(rows.length, 12);
    const withAudits = rows.filter((cells, i) => trend.points[i].total > 0);
    assert.equal(withAudits.length, 2, 'two months have audits');
    for (const [i, point] of trend.points.entries()) {
      assert.equal(rows[i][0].replace(' (so far)', ''), trend.periods[i].name);
      // months name their days: no column of them
      assert.equal(Number(rows[i][2]), point.audits);
      if (point.change) assert.match(rows[i][3], point.change.significant ? /beyond chance/ : /within chance/);
    }
    // one unit chosen: the facility breakdown of one bar is left out, the trend comes first
    assert.equal(await page.$eval('#breakdown-facility', (e) => e.hidden), true);
    assert.equal(await page.$eval('#trend', (e) => e.compareDocumentPosition(document.getElementById('breakdowns'))
      & Node.DOCUMENT_POSITION_FOLLOWING), 4);
    await page.close();
  });
});

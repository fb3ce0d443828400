// The unit's one-page report as a printer and a browser see it: kivo-server report unit
// prints it to one A4 page of PDF, the page the route serves prints to one page too, and
// the report page links each unit to it for the period shown.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import {
  binaryDir, launchBrowser, loaded, makeDevice, newPage, pageFetch, signIn, startServer, syncDevice, shutDown,
} from './support.mjs';

const run = promisify(execFile);
const server = path.join(binaryDir, 'kivo-server');

function isoDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

async function pages(pdf) {
  const { stdout } = await run('pdfinfo', [pdf]);
  return { pages: Number(/^Pages:\s+(\d+)/m.exec(stdout)?.[1]), size: /^Page size:.*$/m.exec(stdout)?.[0] };
}

// "87 % (79–92 %, n = 100)" from the API's figure, as the pages word it
function evidence(row) {
  return `${Math.round(row.percentage)} % (${Math.round(row.lower)}–${Math.round(row.upper)} %, n = ${row.total})`;
}

describe('the unit report', { timeout: 300000 }, () => {
  let srv;
  let browser;
  const today = new Date();
  const month = isoDay(today).slice(0, 7);
  const from = `${month}-01`;
  const to = isoDay(new Date(today.getFullYear(), today.getMonth() + 1, 0));

  before(async () => {
    srv = await startServer();
    // the fullest page: audits in eight months back, every HCP type, all five moments
    const audits = [];
    for (let k = 0; k < 8; ++k) {
      audits.push({ observer: k % 3 ? 711 : 709, pca: 268, daysBack: 31 * k,
        change: (audit) => audit.rows.forEach((row, i) => { row.hcp = (Math.floor(i / 4) % 15) + 1; }) });
    }
    await syncDevice(srv, await makeDevice(srv, 'ward-u', audits), 'rtolver');
    browser = await launchBrowser();
  });

  after(() => shutDown(browser, srv));

  async function unitFigure(page) {
    const answer = JSON.parse((await pageFetch(page, `/api/compliance?group=pca&pca=268&from=${from}&to=${to}`)).text);
    return answer.rows.find((row) => row.key === '268');
  }

  test('kivo-server report unit writes one A4 page of PDF, and says what a PDF needs', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    const figure = await unitFigure(page);
    assert.ok(figure.total >= 30, 'judged, so its figure is shown');

    const pdf = path.join(srv.dir, 'unit.pdf');
    await run(server, ['report', 'unit', '268', '--period', month, '-o', pdf, '--data', srv.data], { timeout: 120000 });
    assert.deepEqual(await pages(pdf), { pages: 1, size: 'Page size:       594.96 x 841.92 pts (A4)' });
    const { stdout } = await run('pdftotext', [pdf, '-']);
    const text = stdout.replace(/\s+/g, ' ');
    for (const expected of ['3 West', 'Hospital A', `${from} to ${to}`, evidence(figure), 'Trend over the last periods'])
      assert.ok(text.includes(expected), `${expected} in: ${text}`);

    // the HTML is the page the route serves, but for the time it was made
    const html = path.join(srv.dir, 'unit.html');
    await run(server, ['report', 'unit', '268', '--period', month, '-o', html, '--data', srv.data]);
    const served = (await pageFetch(page, `/report/unit/268?period=${month}`)).text;
    const withoutTime = (document) => document.replace(/Made [^<]*</, 'Made <');
    assert.equal(withoutTime(fs.readFileSync(html, 'utf8')), withoutTime(served));
    await page.close();

    const missing = path.join(srv.dir, 'missing.pdf');
    await assert.rejects(
      run(server, ['report', 'unit', '268', '-o', missing, '--data', srv.data], { env: { ...process.env, PATH: '/nonexistent' } }),
      (error) => error.code === 1
        && /PDF needs chromium \(apt-get install chromium\); -o FILE.html writes the page/.test(error.stderr));
    assert.ok(!fs.existsSync(missing));
    await assert.rejects(run(server, ['report', 'unit', '268', '--period', 'Spring', '--data', srv.data]),
      (error) => error.code === 2 && /no audit period is named Spring/.test(error.stderr));
  });

  test('the page prints to one A4 page from the browser, with no script to run', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    const figure = await unitFigure(page);
    const response = await page.goto(`${srv.base}/report/unit/268?period=${month}`, { waitUntil: 'networkidle0' });
    assert.equal(response.status(), 200);
    assert.equal(await page.$eval('h1', (e) => e.textContent), '3 West');
    assert.equal(await page.$$eval('script', (list) => list.length), 0);
    assert.equal(await page.$eval('#figure strong', (e) => e.textContent), evidence(figure));
    assert.equal(await page.$$eval('#hcp-table tbody tr', (rows) => rows.length), 15);
    assert.equal(await page.$$eval('#moment-table tbody tr', (rows) => rows.length), 5);
    assert.equal(await page.$$eval('#trend-table tbody tr', (rows) => rows.length), 8);
    const pdf = path.join(srv.dir, 'printed.pdf');
    await page.pdf({ path: pdf, format: 'A4' });
    assert.equal((await pages(pdf)).pages, 1);
    assert.deepEqual(page.scriptErrors, []);
    await page.close();

    const auditor = await newPage(browser);
    await signIn(auditor, srv, 'rtolver');
    assert.equal((await auditor.goto(`${srv.base}/report/unit/268`)).status(), 403);
    await auditor.close();
  });

  test('the report page links each unit to its report for the month shown', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    await page.goto(`${srv.base}/?from=${from}&to=${to}`, { waitUntil: 'networkidle0' });
    await loaded(page);
    const link = '#table-pca tbody tr[data-key="268"] th a';
    assert.equal(await page.$eval(link, (a) => a.getAttribute('href')), `/report/unit/268?period=${month}`);
    await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click(link)]);
    assert.equal(await page.$eval('h1', (e) => e.textContent), '3 West');

    // days that are no period: the unit's report for today's
    await page.goto(`${srv.base}/?from=${from}&to=${isoDay(today)}`, { waitUntil: 'networkidle0' });
    await loaded(page);
    if (isoDay(today) !== to)
      assert.equal(await page.$eval(link, (a) => a.getAttribute('href')), '/report/unit/268');
    assert.deepEqual(page.scriptErrors, []);
    await page.close();
  });
});

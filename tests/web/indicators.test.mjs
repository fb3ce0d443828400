// Gloves, bare below the elbows and hand hygiene time on the report page: the figures
// the API gives for the page's filters, with timers a device's auditor stopped by hand.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser, loaded, makeDevice, newPage, pageFetch, signIn, startServer, syncDevice, shutDown, tableRows,
} from './support.mjs';

const SECOND = 1 / 86400;
const TIMER_STOP = 10; // the log's action of a stop by hand

let srv;
let browser;
let page;
let device;

// The auditor stops the demonstration's timers of the first two rubs and the first
// wash after these many seconds; every other timer stays as the program ended it.
const STOPS = { rub: [22, 17], wash: [41] };

function stopByHand(audit) {
  const timed = (kind) => audit.rows.filter((r) => r.timerStart > 0 && r.timerEnd > 0
    && (kind === 'wash' ? r.wash && !r.rub : r.rub && !r.wash));
  for (const [kind, seconds] of Object.entries(STOPS)) {
    const rows = timed(kind);
    assert.ok(rows.length >= seconds.length, `the demonstration audit times enough ${kind}s`);
    seconds.forEach((s, i) => {
      const row = rows[i];
      row.timerEnd = row.timerStart + s * SECOND;
      audit.log.push({ action: TIMER_STOP, setting: String(row.timerEnd), time: row.timerEnd, page: row.page, item: row.item });
    });
  }
}

// "87 % (79–92 %, n = 100)", the way the page shows a rate
const rateText = (f) => (f.percentage === null ? '–'
  : `${Math.round(f.percentage)} % (${Math.round(f.lower)}–${Math.round(f.upper)} %, n = ${f.total.toLocaleString('en-US')})`);

async function shownAndApi(query) {
  await page.goto(srv.base + '/' + query, { waitUntil: 'networkidle0' });
  await loaded(page);
  const rows = new Map((await tableRows(page, '#table-indicators')).map((r) => [r.key, r.cells]));
  const api = JSON.parse((await pageFetch(page, '/api/indicators' + query)).text);
  return { rows, api };
}

describe('gloves, bare below the elbows and hand hygiene time', { timeout: 240000 }, () => {
  before(async () => {
    srv = await startServer();
    device = await makeDevice(srv, 'ward-t', [{ observer: 711, pca: 268, change: stopByHand }]);
    await syncDevice(srv, device, 'rtolver');
    browser = await launchBrowser();
    page = await newPage(browser);
    await signIn(page, srv, 'lead');
  });

  after(() => shutDown(browser, srv));

  test('the section shows the API\'s figures, and only timers stopped by hand count', async () => {
    const [{ created }] = device.audits;
    const day = new Date(Date.UTC(1899, 11, 30) + Math.floor(created) * 86400000).toISOString().slice(0, 10);
    const { rows, api } = await shownAndApi(`?from=${day}&to=${day}`);
    assert.equal(api.rub.timed, STOPS.rub.length, JSON.stringify(api.rub));
    assert.equal(api.wash.timed, STOPS.wash.length, JSON.stringify(api.wash));
    assert.ok(Math.abs(api.rub.median - 19.5) < 0.01 && Math.abs(api.wash.median - 41) < 0.01);
    assert.deepEqual([api.rub.atLeast20.pass, api.wash.atLeast40.pass], [1, 1]);
    assert.deepEqual(rows.get('rub-median'), ['Hand rub time', 'median 19.5 s (n = 2)']);
    assert.deepEqual(rows.get('wash-median'), ['Hand wash time', 'median 41 s (n = 1)']);
    assert.equal(rows.get('rub-20')[1], rateText(api.rub.atLeast20));
    assert.equal(rows.get('wash-40')[1], rateText(api.wash.atLeast40));
    // every observation the device listed, gloves and their marks as the API counts them
    assert.equal(api.gloves.total, device.audits[0].total);
    assert.ok(api.gloves.pass > 0 && api.bareBelowElbows.total > 0, JSON.stringify(api));
    assert.deepEqual(rows.get('gloves'), ['Gloves worn', rateText(api.gloves)]);
    assert.deepEqual(rows.get('bare'), ['Bare below the elbows (nails, bracelets and rings)', rateText(api.bareBelowElbows)]);
    for (const m of api.gloves.moments)
      assert.deepEqual(rows.get('gloves-' + m.moment), [m.label, rateText(m)], `moment ${m.moment}`);
    assert.deepEqual(page.scriptErrors, []);
  });

  test('it follows the filters: nothing where no audit matches', async () => {
    const { rows } = await shownAndApi('?from=2020-01-01&to=2020-01-31');
    assert.equal(rows.get('gloves')[1], '–');
    assert.equal(rows.get('bare')[1], '–');
    assert.equal(rows.get('rub-median')[1], 'no timer stopped by hand');
    assert.equal(rows.get('wash-40')[1], '–');
    const other = await shownAndApi('?pca=269');
    assert.equal(other.api.gloves.total, 0, 'another area: none of the device\'s observations');
    assert.deepEqual(page.scriptErrors, []);
  });
});

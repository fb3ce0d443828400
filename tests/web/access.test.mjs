// Sessions, roles and CSRF in a browser against a real kivo-server, and an admin's
// change of the reference data reaching the devices' state reports.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  kivoCli, launchBrowser, loaded, makeDevice, newPage, pageFetch, signIn, startServer, stateReportHash, syncDevice,
  shutDown, USERS,
} from './support.mjs';

let srv;
let browser;

async function csrfOf(page) {
  return JSON.parse((await pageFetch(page, '/api/me')).text).csrf;
}

describe('sessions and administration', { timeout: 240000 }, () => {
  before(async () => {
    srv = await startServer();
    browser = await launchBrowser();
  });

  after(() => shutDown(browser, srv));

  test('sign-in refuses a wrong password; an unsigned visitor is sent to it', async () => {
    const page = await newPage(browser);
    const response = await page.goto(srv.base + '/devices', { waitUntil: 'networkidle0' });
    assert.equal(new URL(page.url()).pathname, '/signin', 'a page without a session redirects');
    assert.ok(response.ok());
    for (const [name, password, error] of [
      ['admin', 'not-the-password', 'Invalid user name or password'],
    ]) {
      await page.$eval('#name', (e) => { e.value = ''; });
      await page.type('#name', name);
      await page.type('#password', password);
      await page.click('#signin-button');
      await page.waitForSelector('#signin-message.error:not(:empty)');
      const shown = await page.$eval('#signin-message', (e) => e.textContent);
      if (error) assert.equal(shown, error);
      assert.equal(new URL(page.url()).pathname, '/signin', name);
      assert.equal((await pageFetch(page, '/api/me')).status, 401, `${name} has no session`);
      await page.$eval('#signin-message', (e) => { e.textContent = ''; e.className = 'message'; });
    }
    // the right password goes on to the page the visitor asked for, when the redirect
    // named it, else to the report
    const asked = new URL(page.url()).searchParams.get('next') ? '/devices' : '/';
    await page.$eval('#name', (e) => { e.value = ''; });
    await page.type('#name', 'lead');
    await page.type('#password', USERS.lead.password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#signin-button')]);
    assert.equal(new URL(page.url()).pathname, asked);
    await loaded(page);
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });

  test('an auditor signs in to their own activity and nothing else', async () => {
    const page = await newPage(browser);
    await page.goto(srv.base + '/devices', { waitUntil: 'networkidle0' });
    await page.type('#name', 'rtolver');
    await page.type('#password', USERS.rtolver.password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#signin-button')]);
    assert.equal(new URL(page.url()).pathname, '/activity', 'an auditor lands on their activity, whatever was asked');
    await loaded(page);
    assert.deepEqual(await page.$$eval('header nav a', (links) => links.map((a) => a.textContent)), ['Auditor activity']);
    const names = await page.$$eval('#table-auditors tbody th', (cells) => cells.map((c) => c.textContent));
    assert.ok(names.every((name) => name === 'rtolver'), names.join());
    assert.match(await page.$eval('#h-auditors', (e) => e.textContent), /^Your activity in \d{4}$/);
    for (const path of ['/', '/audits', '/devices'])
      assert.equal((await pageFetch(page, path)).status, 403, path);
    assert.equal((await pageFetch(page, '/api/compliance?group=pca')).status, 403);
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });

  test('sign-in goes on only to a path of this server', async () => {
    for (const [next, lands] of [
      ['/audits?from=2026-01-01', '/audits'],
      ['/\\127.0.0.1:18999/phish.html', '/'],
      ['/%5C127.0.0.1:18999/phish.html', '/'],
      ['/%09/127.0.0.1:18999/phish.html', '/'],
      ['/%2F127.0.0.1:18999/phish.html', '/'],
      ['//127.0.0.1:18999/phish.html', '/'],
      ['http://127.0.0.1:18999/phish.html', '/'],
      ['/\t/127.0.0.1:18999', '/'],
      ['/signin', '/'],
    ]) {
      const page = await newPage(browser);
      await page.goto(`${srv.base}/signin?next=${encodeURIComponent(next)}`, { waitUntil: 'networkidle0' });
      await page.type('#name', 'lead');
      await page.type('#password', USERS.lead.password);
      await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#signin-button')]);
      const url = new URL(page.url());
      assert.equal(url.origin, srv.base, next);
      assert.equal(url.pathname, lands, next);
      await page.browserContext().close();
    }
  });

  test('a viewer is refused the admin pages and actions', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'lead');
    await loaded(page);
    const links = await page.$$eval('header.topbar nav a', (a) => a.map((l) => l.getAttribute('href')));
    assert.deepEqual(links, ['/', '/audits', '/devices', '/activity']);
    for (const where of ['/reference', '/users']) {
      const response = await page.goto(srv.base + where, { waitUntil: 'networkidle0' });
      assert.equal(response.status(), 403, where);
    }
    await page.goto(srv.base + '/', { waitUntil: 'networkidle0' });
    const csrf = await csrfOf(page);
    const json = { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf };
    for (const [url, init] of [
      ['/api/users', {}],
      ['/api/reference', {}],
      ['/api/adminlog', {}],
      ['/api/reference/PCA/268', { method: 'PUT', headers: json, body: JSON.stringify({ value: 'Hospital A|Taken' }) }],
      ['/api/users', { method: 'POST', headers: json, body: JSON.stringify({ name: 'x', role: 'admin', password: 'x-pw-123' }) }],
      ['/api/maintenance', { method: 'PUT', headers: json, body: JSON.stringify({ on: true }) }],
    ]) {
      const answer = await pageFetch(page, url, init);
      assert.equal(answer.status, 403, `${init.method || 'GET'} ${url}: ${answer.text}`);
    }
    await page.browserContext().close();
  });

  test('a change without the CSRF token, or with a wrong one, is refused and changes nothing', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'admin');
    const csrf = await csrfOf(page);
    assert.ok(csrf);
    const put = (headers) => pageFetch(page, '/api/maintenance',
      { method: 'PUT', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify({ on: true }) });
    for (const headers of [{}, { 'X-CSRF-Token': csrf + 'x' }, { 'X-CSRF-Token': '' }]) {
      const answer = await put(headers);
      assert.equal(answer.status, 403, JSON.stringify(headers));
      assert.equal(JSON.parse(answer.text).error, 'missing or wrong CSRF token');
      assert.equal(JSON.parse((await pageFetch(page, '/api/maintenance')).text).on, false);
    }
    // the page's own requests carry it: the switch on the users page works
    await page.goto(srv.base + '/users', { waitUntil: 'networkidle0' });
    await loaded(page);
    await page.click('#maintenance-toggle');
    await page.waitForFunction(() => document.getElementById('maintenance-toggle').textContent === 'Turn off');
    assert.equal(JSON.parse((await pageFetch(page, '/api/maintenance')).text).on, true);
    await page.click('#maintenance-toggle');
    await page.waitForFunction(() => document.getElementById('maintenance-toggle').textContent === 'Turn on');
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });

  test('an admin renames a unit; the next state report of a device sees a new hash', async () => {
    const before = await stateReportHash(srv);
    assert.equal(await stateReportHash(srv), before, 'the hash holds while nothing changes');
    const page = await newPage(browser);
    await signIn(page, srv, 'admin');
    await page.goto(srv.base + '/reference', { waitUntil: 'networkidle0' });
    await loaded(page);
    assert.equal(await page.$eval('#config-hash', (e) => e.textContent), before);
    const row = '#section-pca tr[data-key="272"]';
    await page.click(`${row} button[aria-label="Edit 272"]`);
    const area = await page.$(`${row} input[aria-label="Patient care area of 272"]`);
    await area.click({ clickCount: 3 });
    await area.type('2 South Annex');
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.keyboard.press('Enter');
    await loaded(page);
    assert.match(await page.$eval('#reference-message', (e) => e.textContent), /272 saved/);
    assert.deepEqual(await page.$$eval(`${row} td`, (cells) => cells.slice(0, 2).map((c) => c.textContent)),
      ['Hospital B', '2 South Annex']);

    const after = await stateReportHash(srv);
    assert.notEqual(after, before);
    assert.equal(await page.$eval('#config-hash', (e) => e.textContent), after);
    const pulled = await pageFetch(page, '/api/reference.ini');
    assert.match(pulled.text, /^272=Hospital B\|2 South Annex\r?$/m);
    const log = JSON.parse((await pageFetch(page, '/api/adminlog')).text);
    assert.ok(log.entries.some((e) => e.actor === 'admin' && /272/.test(e.detail)), JSON.stringify(log.entries));

    // finding an entry among many: only the rows that hold the text stay in sight
    await page.type('#reference-find', 'annex');
    const visible = (section) => page.$$eval(`#section-${section} tbody tr[data-key]`,
      (rows) => rows.filter((r) => !r.hidden).map((r) => r.dataset.key));
    assert.deepEqual(await visible('pca'), ['272']);
    assert.deepEqual(await visible('benchmarks'), ['272'], 'a benchmark is found by its area\'s name');
    assert.deepEqual(await visible('auditors'), []);
    assert.match(await page.$eval('#section-pca .find-note', (e) => e.textContent), /^1 of 5 entries/);
    await page.$eval('#reference-find', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    assert.equal((await visible('pca')).length, 5);
    assert.equal(await page.$eval('#section-pca .find-note', (e) => e.hidden), true);

    // a new area gets an id never used before
    await page.type('#section-pca form input[aria-label="Facility of the new entry"]', 'Hospital C');
    await page.type('#section-pca form input[aria-label="Patient care area of the new entry"]', '5 North');
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.click('#section-pca form button[type="submit"]');
    await loaded(page);
    const keys = await page.$$eval('#section-pca tbody tr[data-key]', (rows) => rows.map((r) => Number(r.dataset.key)));
    assert.equal(keys.length, 6);
    assert.ok(Math.max(...keys) > 274, keys.join(','));
    // its benchmark: the area is chosen by name, no id to type
    const newArea = String(Math.max(...keys));
    const choices = await page.$$eval('#section-benchmarks form select option', (o) => o.map((x) => x.textContent));
    assert.ok(choices.includes(`${newArea} Hospital C – 5 North`), choices.join(' | '));
    await page.select('#section-benchmarks form select', newArea);
    await page.type('#section-benchmarks form input[aria-label="Benchmark % of the new entry"]', '85');
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.click('#section-benchmarks form button[type="submit"]');
    await loaded(page);
    assert.match((await pageFetch(page, '/api/reference.ini')).text, new RegExp(`^${newArea}=85\\r?$`, 'm'));
    assert.notEqual(await stateReportHash(srv), after);
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });

  test('an admin blocks a device on the devices page; its next sync is refused', async () => {
    const device = await makeDevice(srv, 'ward-x', [{ observer: 711, pca: 268 }]);
    await syncDevice(srv, device, 'rtolver');
    await stateReportHash(srv, { mac: '00-1A-2B-3C-4D-99', device: 'SILENT-TAB' });
    const page = await newPage(browser);
    await signIn(page, srv, 'admin');
    await page.goto(srv.base + '/devices', { waitUntil: 'networkidle0' });
    await loaded(page);
    const listed = JSON.parse((await pageFetch(page, '/api/devices')).text);
    const synced = listed.find((d) => d.lastPull);
    assert.ok(synced, 'the device that pulled is listed: ' + JSON.stringify(listed));
    const shown = await page.$$eval('#devices-table tbody tr[data-mac]', (rows) => rows.map((r) => r.dataset.mac));
    assert.deepEqual(new Set(shown), new Set(listed.map((d) => d.mac)));
    const row = `#devices-table tr[data-mac="${synced.mac}"]`;
    // first what the block will refuse, then the block once confirmed
    await page.click(`${row} button`);
    await page.waitForSelector('#block-confirm li');
    const refuses = await page.$$eval('#block-confirm li', (items) => items.map((i) => i.textContent));
    assert.match(refuses.join('\n'), new RegExp(`state reports \\(they name ${synced.mac}\\)`));
    assert.match(refuses.join('\n'), /Pushes of rtolver whose device cannot be told apart/);
    assert.equal(JSON.parse((await pageFetch(page, '/api/devices')).text).find((d) => d.mac === synced.mac).blocked, false,
      'nothing is blocked before the admin confirms');
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.click('#block-confirm button.danger');
    await loaded(page);
    assert.equal(await page.$('#block-confirm'), null);
    assert.match(await page.$eval(row, (r) => r.textContent), /Blocked/);
    assert.equal(JSON.parse((await pageFetch(page, '/api/devices')).text).find((d) => d.mac === synced.mac).blocked, true);

    // a device blocked before it was ever in contact is silent: the ones needing attention come first
    const me = JSON.parse((await pageFetch(page, '/api/me')).text);
    const blockUnseen = await pageFetch(page, '/api/devices/00-1A-2B-3C-4D-77/blocked', { method: 'PUT',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf }, body: JSON.stringify({ blocked: true }) });
    assert.equal(blockUnseen.status, 204, blockUnseen.text);
    await page.reload({ waitUntil: 'networkidle0' });
    await loaded(page);
    const order = await page.$$eval('#devices-table tbody tr[data-mac]', (rows) => rows.map((r) => r.dataset.mac));
    assert.deepEqual(order.slice(0, 2), ['00-1A-2B-3C-4D-77', synced.mac], 'silent first, then blocked');
    assert.equal(order.length, listed.length + 1);
    assert.equal(await page.$eval('#devices-summary', (e) => e.textContent),
      `${order.length} devices: 1 silent, 2 blocked.`);

    await kivoCli(device.dir, 'demo-audit', '--pca', '269');
    await assert.rejects(syncDevice(srv, device, 'rtolver'), (error) => {
      assert.match(error.stdout, /not permitted to sync/);
      return true;
    });
    await page.evaluate(() => { document.body.dataset.loaded = 'false'; });
    await page.click(`${row} button`);
    await loaded(page);
    await syncDevice(srv, device, 'rtolver');
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });

  test('sign-out ends the session on the server', async () => {
    const page = await newPage(browser);
    await signIn(page, srv, 'admin');
    await loaded(page);
    const cookie = (await page.cookies()).find((c) => c.name === 'kivo_session');
    assert.ok(cookie, 'a session cookie');
    assert.ok(cookie.httpOnly);
    assert.equal(cookie.sameSite, 'Strict');
    await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#sign-out')]);
    assert.equal(new URL(page.url()).pathname, '/signin');
    await page.goto(srv.base + '/users', { waitUntil: 'networkidle0' });
    assert.equal(new URL(page.url()).pathname, '/signin', 'the pages want a new sign-in');
    // the old cookie is dead on the server, not only dropped by the browser
    const replay = await fetch(srv.base + '/api/me', { headers: { Cookie: `kivo_session=${cookie.value}` } });
    assert.equal(replay.status, 401);
    assert.deepEqual(page.scriptErrors, []);
    await page.browserContext().close();
  });
});

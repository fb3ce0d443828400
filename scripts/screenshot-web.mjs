// The README's pictures of kivo-server's pages: a server of its own on a temporary data
// folder, demonstration audits pushed by three devices through kivo-cli sync, their
// state reports, then PNGs of the pages as an admin sees them.
// node scripts/screenshot-web.mjs OUT_DIR [--base URL --user NAME --password-file FILE]
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, loaded, makeDevice, newPage, signIn, startServer, stateReportHash, syncDevice, USERS,
} from '../tests/web/support.mjs';

const args = process.argv.slice(2);
const outDir = args[0];
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
if (!outDir) {
  console.error('usage: node scripts/screenshot-web.mjs OUT_DIR [--base URL --user NAME --password-file FILE]');
  process.exit(2);
}
const SHOTS = [['/', 'web-report.png'], ['/devices', 'web-devices.png'], ['/reference', 'web-reference.png']];

async function demoServer() {
  const srv = await startServer();
  // [device, user, computer, ip, audits: [observer, area, days ago, observations kept (all when absent)]]
  // spread over the last months, so that the report's time breakdown has a shape
  const wards = [
    ['ward-3w', 'rtolver', 'WARD3W-TAB1', '10.0.4.31',
      [[711, 268, 0, 20], [711, 268, 33], [711, 269, 62, 7], [711, 268, 95, 60], [711, 269, 126]]],
    ['ward-2s', 'sdanvik', 'WARD2S-TAB1', '10.0.5.12',
      [[709, 272, 2, 11], [709, 273, 30, 90], [709, 272, 64, 40], [709, 273, 97], [709, 272, 150, 120]]],
    ['ward-c', 'rtolver', 'HOSPC-TAB4', '10.0.6.40', [[711, 274, 1], [711, 274, 40, 13], [711, 274, 120, 70]]],
  ];
  for (const [i, [name, user, computer, ip, made]] of wards.entries()) {
    const audits = made.map(([observer, pca, daysBack, rows]) => ({ observer, pca, daysBack, rows }));
    const device = await makeDevice(srv, name, audits);
    await syncDevice(srv, device, user);
    await stateReportHash(srv, { mac: `00-1A-2B-3C-4D-6${i}`, device: computer, ip, audits: i === 2 ? 2 : 0,
      lastauditorid: made[0][0], lastpcaid: made[0][1] });
  }
  return { srv, base: srv.base, user: 'admin', password: USERS.admin.password };
}

const given = option('--base');
const target = given
  ? { base: given, user: option('--user'), password: fs.readFileSync(option('--password-file'), 'utf8').split('\n')[0] }
  : await demoServer();
const browser = await launchBrowser();
let failed = false;
try {
  const page = await newPage(browser);
  await page.setViewport({ width: Number(process.env.WIDTH || 1280), height: 900 });
  await signIn(page, { base: target.base }, target.user, target.password);
  for (const [where, file] of SHOTS) {
    await page.goto(target.base + where, { waitUntil: 'networkidle0' });
    await loaded(page);
    const png = path.join(outDir, file);
    await page.screenshot({ path: png, fullPage: true });
    console.log(png);
  }
  // what a block of a device will refuse, shown before the admin confirms it
  await page.goto(target.base + '/devices', { waitUntil: 'networkidle0' });
  await loaded(page);
  const block = await page.$('#devices-table tbody tr button.danger');
  if (block) {
    await block.click();
    await page.waitForSelector('#block-confirm li');
    const png = path.join(outDir, 'web-devices-block.png');
    await page.screenshot({ path: png, fullPage: true });
    console.log(png);
  }
  if (page.scriptErrors.length) {
    console.error(page.scriptErrors.join('\n'));
    failed = true;
  }
} finally {
  await browser.close();
  await target.srv?.stop();
}
process.exit(failed ? 1 : 0);

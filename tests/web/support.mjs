// What the browser tests share: a kivo-server of their own on a fresh data folder,
// devices that push demonstration audits to it through kivo-cli sync, and headless
// Chromium driven by puppeteer-core.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
export const sourceDir = process.env.KIVO_SOURCE_DIR || path.resolve(here, '../..');
export const binaryDir = process.env.KIVO_BINARY_DIR || path.join(sourceDir, 'build');
const server = path.join(binaryDir, 'kivo-server');
const cli = path.join(binaryDir, 'kivo-cli');

// The reference data the server starts with: areas in three facilities with their
// benchmarks, two auditors, the HCP types the devices' demonstration audits use.
export const REFERENCE_INI = [
  '[Audit Configuration]', 'Pages=3', 'AutoStopTimer=15', 'ShowTimer=1', 'MomentMethod=0',
  '[Moments]', 'BEF-PAT/ENV=Before Initial Patient / Patient Environment Contact', 'BEF-ASP=Before Aspetic Procedure',
  'AFT-BFL=After Body Fluid Exposure Risk', 'AFT-PAT/ENV=After Patient / Patient Environment Contact',
  '[PCA]', '268=Hospital A|3 West', '269=Hospital A|11 East', '272=Hospital B|2 South', '273=Hospital B|3 East',
  '274=Hospital C|2 West',
  '[Auditors]', '711=rtolver', '709=sdanvik',
  '[HCP Types]', '1=Physician', '2=Nurse', '3=Medical Student', '4=Nursing Student', '5=Social Worker',
  '6=Pastoral Care', '7=IV Team / Blood Collection', '8=Physiotherapist', '9=Environmental Services Worker',
  '10=Patient Transporter', '11=Radiology Tech', '12=Respiratory Tech', '13=Dietician', '14=PSA,PSW,PCA', '15=Other',
  '[Notes]', '8=On Precautions', '9=User Interaction',
  '[BENCHMARKS]', '268=75', '269=65', '272=80', '273=90', '274=65',
].join('\r\n') + '\r\n';

export const USERS = {
  admin: { password: 'admin-pw-1', role: 'admin' },
  lead: { password: 'viewer-pw-1', role: 'viewer' },
  rtolver: { password: 'auditor-pw-1', role: 'auditor' },
  sdanvik: { password: 'auditor-pw-2', role: 'auditor' },
};

function secretFile(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text + '\n', { mode: 0o600 });
  return file;
}

export async function kivoCli(dir, ...args) {
  const { stdout } = await run(cli, ['--dir', dir, ...args], { timeout: 60000 });
  return stdout;
}

async function kivoServer(data, ...args) {
  const { stdout } = await run(server, [...args, '--data', data], { timeout: 60000 });
  return stdout;
}

// A server on a port of its own: reference data imported (REFERENCE_INI unless given),
// the users above added.
export async function startServer(referenceIni = REFERENCE_INI) {
  for (const program of [server, cli])
    if (!fs.existsSync(program)) throw new Error(`${program} is missing: build kivo-server and kivo-cli first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-web-'));
  const data = path.join(dir, 'data');
  const ini = path.join(dir, 'reference.ini');
  fs.writeFileSync(ini, referenceIni);
  await kivoServer(data, 'config', 'import', ini);
  for (const [name, user] of Object.entries(USERS)) {
    const file = secretFile(dir, name + '.pw', user.password);
    await kivoServer(data, 'user', 'add', name, '--password-file', file, '--role', user.role);
  }
  const child = spawn(server, ['serve', '--data', data, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(Number(line.trim())));
    child.once('exit', (code) => reject(new Error(`kivo-server serve ended with ${code}: ${errors}`)));
  });
  if (!port) throw new Error('kivo-server serve printed no port: ' + errors);
  return {
    dir,
    data,
    base: `http://127.0.0.1:${port}`,
    port,
    errors: () => errors,
    // kivo-server config ... on this server's store (a running serve sees the change)
    config: (...args) => kivoServer(data, 'config', ...args),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Reshapes a registered audit through the JSON of kivo-cli show and import, so that
// audits differ: only its first `rows` observations, every time in it moved `daysBack`
// days into the past, and whatever `change` does to the JSON (in that order).
async function reshape(dir, session, { rows, daysBack = 0, change }) {
  const audit = JSON.parse(await kivoCli(dir, 'show', session + '.kivo', '--json'));
  if (rows) audit.rows = audit.rows.slice(0, rows);
  if (daysBack) {
    const back = (day) => (day ? day - daysBack : day);
    audit.date = back(audit.date);
    audit.startTime = back(audit.startTime);
    for (const entry of audit.log) entry.time = back(entry.time);
    for (const row of audit.rows)
      for (const field of ['lastModified', 'timerStart', 'timerEnd']) row[field] = back(row[field]);
  }
  if (change) change(audit);
  await kivoCli(dir, 'delete', session);
  fs.rmSync(path.join(dir, session + '.bak'));
  const file = path.join(dir, 'cut.json');
  fs.writeFileSync(file, JSON.stringify(audit));
  await kivoCli(dir, 'import', file);
  fs.rmSync(file);
}

// A device folder with the demonstration configuration pointed at the server, with
// one demonstration audit per entry of `audits` ({observer, pca, rows: only the first
// so many observations, daysBack: made that many days ago, change: a function that
// changes its JSON}). Returns what kivo-cli list showed before the sync (the device's
// own figures per audit).
export async function makeDevice(srv, name, audits) {
  const dir = path.join(srv.dir, name);
  await kivoCli(dir, 'demo-config');
  // "localhost": an address with 127.0.0.1 in it counts as not set up
  await kivoCli(dir, 'config', 'set', 'host', `http://localhost:${srv.port}`);
  const made = [];
  for (const audit of audits) {
    const session = (await kivoCli(dir, 'demo-audit', '--observer', String(audit.observer), '--pca', String(audit.pca))).trim();
    if (audit.rows || audit.daysBack || audit.change) await reshape(dir, session, audit);
    made.push({ ...audit, session });
  }
  const listed = JSON.parse(await kivoCli(dir, 'list', '--json'));
  return { dir, audits: made.map((a) => ({ ...a, ...listed.find((l) => l.session === a.session) })) };
}

// One sync run of the device as `user`: every registered audit is pushed.
export async function syncDevice(srv, device, user) {
  const file = secretFile(device.dir, 'sync.pw', USERS[user].password);
  return kivoCli(device.dir, 'sync', '--scope', 'all', '--user', user, '--password-file', file);
}

// The state report a device sends every few seconds; the first line of the answer is
// the configuration hash.
export async function stateReportHash(srv, device = {}) {
  const fields = { mac: '00-1A-2B-3C-4D-5E', device: 'WARD3-TAB1', ip: '10.0.4.31', audits: 0, lastauditorid: 711,
    lastpcaid: 268, version: '4.12.2', ...device };
  const query = '?' + Object.entries(fields).map(([k, v]) => `&${k}=${encodeURIComponent(v)}`).join('');
  const response = await fetch(srv.base + '/kivostate.htm' + query);
  const text = await response.text();
  if (response.status !== 200) throw new Error(`/kivostate.htm answered ${response.status}: ${text}`);
  return text.split(/\r\n|\n|\r/)[0];
}

// Ends what a group of tests started, whichever of the two it got to.
export async function shutDown(browser, server) {
  await browser?.close();
  await server?.stop();
}

export async function launchBrowser() {
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A fresh browser context (its own cookies) with a page that fails the test on any
// script error of the pages.
export async function newPage(browser) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on('pageerror', (error) => page.scriptErrors.push(error.message));
  // a script or style the server's Content-Security-Policy refused counts as an error too
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) {
      page.scriptErrors.push(message.text());
    }
  });
  await page.setViewport({ width: 1280, height: 900 });
  return page;
}

export async function signIn(page, srv, name, password = USERS[name].password) {
  await page.goto(srv.base + '/signin', { waitUntil: 'networkidle0' });
  await page.type('#name', name);
  await page.type('#password', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#signin-button')]);
}

// Waits until the page has shown its data; a failure it shows instead ends the wait
// with the page's own words.
export async function loaded(page) {
  await page.waitForSelector('body[data-loaded="true"], main > .message.error[role="alert"]', { timeout: 20000 });
  const failure = await page.$eval('main > .message.error[role="alert"]', (e) => e.textContent).catch(() => null);
  if (failure) throw new Error(`${page.url()} shows: ${failure}`);
}

// A table's body rows as {key, cells: [text...]}, the row header included.
export async function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr[data-key]`, (rows) => rows.map((row) => ({
    key: row.dataset.key,
    cells: [...row.children].map((cell) => cell.textContent.trim()),
  })));
}

// A request from inside the signed-in page (its cookie), with the given headers.
export async function pageFetch(page, url, init = {}) {
  return page.evaluate(async (u, i) => {
    const response = await fetch(u, i);
    return { status: response.status, text: await response.text() };
  }, url, init);
}

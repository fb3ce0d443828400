// What every page shares: the signed-in user, JSON requests with the CSRF token,
// the top bar, and the few formats the pages show figures in.

let me = null;

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function toSignIn() {
  const next = location.pathname + location.search;
  location.assign('/signin?next=' + encodeURIComponent(next));
}

// A request to the API. State-changing requests carry the session's CSRF token and a
// JSON body (or the given text with its type); an answer that is not 2xx throws with
// the server's one-line error.
export async function api(path, { method = 'GET', body, text, type } = {}) {
  const headers = { Accept: 'application/json' };
  const init = { method, headers, credentials: 'same-origin' };
  if (method !== 'GET' && method !== 'HEAD') {
    if (me) headers['X-CSRF-Token'] = me.csrf;
    if (text !== undefined) {
      headers['Content-Type'] = type || 'text/plain; charset=utf-8';
      init.body = text;
    } else {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body ?? {});
    }
  }
  const response = await fetch(path, init);
  if (response.status === 401 && path !== '/api/session') {
    toSignIn();
    throw new ApiError(401, 'Signed out');
  }
  if (!response.ok) {
    let message = response.status + ' ' + response.statusText;
    try {
      const answer = await response.json();
      if (answer && answer.error) message = answer.error;
    } catch { /* not JSON: keep the status line */ }
    throw new ApiError(response.status, message);
  }
  if (response.status === 204) return null;
  const kind = response.headers.get('Content-Type') || '';
  return kind.includes('json') ? response.json() : response.text();
}

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (name in node && typeof value !== 'string') node[name] = value;
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// "66.7 %" as the device shows a figure; a set without observations has none.
export function percent(value) {
  return value === null || value === undefined ? '–' : Number(value).toFixed(1) + ' %';
}

// A rate with its evidence, as the API gives it: "87 % (79–92 %, n = 100)"; a rate on
// fewer opportunities than the minimum as "too few observations (n = 12 of 30)".
export function evidence(figure, minimum) {
  if (figure && figure.audited === false) return 'not audited';
  if (!figure || figure.percentage === null || figure.percentage === undefined) return '–';
  if (figure.enough === false)
    return `too few observations (n = ${count(figure.total)} of ${count(minimum)})`;
  return `${withInterval(figure).slice(0, -1)}, n = ${count(figure.total)})`;
}

// "67 % (60–72 %)": where n stands beside it already.
export function withInterval(figure) {
  if (!figure || figure.percentage === null || figure.percentage === undefined) return '–';
  return `${Math.round(figure.percentage)} % (${Math.round(figure.lower)}–${Math.round(figure.upper)} %)`;
}

// A count as "305,640": a province's totals are unreadable without the separators.
export function count(value) {
  return Number(value).toLocaleString('en-US');
}

// Times as "2026-12-15 11:57": UTC times (ending in Z) in the reader's time zone,
// device times (no zone) as the device wrote them.
export function dateTime(text) {
  if (!text) return '–';
  if (/Z$/.test(text)) {
    const d = new Date(text);
    if (!isNaN(d)) {
      const pad = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
    }
  }
  return text.replace('T', ' ').slice(0, 16);
}

export function showMessage(target, text, kind = 'error') {
  target.className = 'message ' + kind;
  target.textContent = text;
  if (text) target.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

// An admin's change: run it, say what was done (or the server's refusal) in
// `target`, then show the page's data afresh.
export async function applyChange(target, action, done, reload) {
  try {
    await action();
    showMessage(target, done, 'ok');
    await reload();
  } catch (error) {
    showMessage(target, error.message);
  }
}

// roles: who sees the link (viewers and admins where not said)
const PAGES = [
  { href: '/', label: 'Compliance' },
  { href: '/audits', label: 'Audits' },
  { href: '/devices', label: 'Devices' },
  { href: '/activity', label: 'Auditor activity', roles: ['viewer', 'admin', 'auditor'] },
  { href: '/reference', label: 'Reference data', roles: ['admin'] },
  { href: '/users', label: 'Users', roles: ['admin'] },
];

async function signOut() {
  try {
    await api('/api/session', { method: 'DELETE' });
  } finally {
    me = null;
    location.assign('/signin');
  }
}

function renderTopBar(current) {
  const bar = document.querySelector('header.topbar');
  const links = PAGES.filter((p) => (p.roles || ['viewer', 'admin']).includes(me.role)).map((p) =>
    el('li', {}, el('a', { href: p.href, 'aria-current': p.href === current ? 'page' : undefined }, p.label)));
  bar.replaceChildren(
    el('a', { class: 'skip-link', href: '#content' }, 'Skip to content'),
    el('a', { class: 'product', href: '/' }, 'kivo-server'),
    el('nav', { 'aria-label': 'Pages' }, el('ul', {}, links)),
    el('div', { class: 'account' },
      el('span', { id: 'signed-in' }, me.name, ' ', el('span', { class: 'role' }, '(' + me.role + ')')),
      el('button', { type: 'button', id: 'sign-out', onclick: signOut }, 'Sign out')));
}

// Every page but the sign-in starts here: who is signed in (or off to the sign-in),
// then the top bar with the page marked as current.
export async function start(current) {
  me = await api('/api/me');
  renderTopBar(current);
  return me;
}

export function currentUser() {
  return me;
}

// The page's own failure shown where the content goes, once.
export function fail(error) {
  if (error instanceof ApiError && error.status === 401) return;
  const main = document.querySelector('main');
  const box = el('p', { class: 'message error', role: 'alert' }, error.message || String(error));
  main.prepend(box);
}

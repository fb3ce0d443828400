// The sign-in form: on success back to the page that sent the user here.
import { api, showMessage } from './kivo.js';

const form = document.getElementById('signin-form');
const message = document.getElementById('signin-message');
const nameInput = document.getElementById('name');
const passwordInput = document.getElementById('password');

// Only a path on this server, never another site: whatever a browser or a proxy could
// read as a host ("//host", "/\host", an encoded slash, backslash or control character
// that decodes into one) goes to the report instead.
function nextPage() {
  const next = new URLSearchParams(location.search).get('next') || '/';
  const hostile = /[\\\x00-\x1f\x7f]|^\/\//;
  let url;
  let decoded;
  try {
    url = new URL(next, location.origin);
    decoded = decodeURIComponent(url.pathname);
  } catch {
    return '/';
  }
  if (!next.startsWith('/') || hostile.test(next) || hostile.test(decoded) || /%2f|%5c/i.test(url.pathname)
    || url.origin !== location.origin || url.pathname.startsWith('/signin')) {
    return '/';
  }
  return url.pathname + url.search + url.hash;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = document.getElementById('signin-button');
  button.disabled = true;
  showMessage(message, '');
  try {
    const me = await api('/api/session', { method: 'POST', body: { name: nameInput.value, password: passwordInput.value } });
    // an auditor's one page is their own activity
    location.assign(me.role === 'auditor' ? '/activity' : nextPage());
  } catch (error) {
    showMessage(message, error.message);
    passwordInput.value = '';
    passwordInput.focus();
  } finally {
    button.disabled = false;
  }
});
document.body.dataset.loaded = 'true';

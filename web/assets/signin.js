// The sign-in form: on success back to the page that sent the user here.
import { api, showMessage } from './kivo.js';

const form = document.getElementById('signin-form');
const message = document.getElementById('signin-message');
const nameInput = document.getElementById('name');
const passwordInput = document.getElementById('password');

// Only a path on this server, never another site.
function nextPage() {
  const next = new URLSearchParams(location.search).get('next') || '/';
  return next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/signin') ? next : '/';
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = document.getElementById('signin-button');
  button.disabled = true;
  showMessage(message, '');
  try {
    await api('/api/session', { method: 'POST', body: { name: nameInput.value, password: passwordInput.value } });
    location.assign(nextPage());
  } catch (error) {
    showMessage(message, error.message);
    passwordInput.value = '';
    passwordInput.focus();
  } finally {
    button.disabled = false;
  }
});
document.body.dataset.loaded = 'true';

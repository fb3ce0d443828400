// Each auditor's year against the programme's minimum: an auditor sees their own line,
// viewers and admins everyone's.
import { currentUser, fail, start } from './kivo.js';
import { renderAuditorActivity } from './auditors.js';

async function main() {
  await start('/activity');
  const query = new URLSearchParams(location.search);
  const input = document.getElementById('year');
  input.value = /^\d{4}$/.test(query.get('year') || '') ? query.get('year') : String(new Date().getFullYear());
  const show = async () => {
    document.body.dataset.loaded = 'false';
    document.getElementById('activity-year').textContent = input.value;
    const answer = await renderAuditorActivity(document.getElementById('auditors'), input.value);
    if (answer.own && !answer.auditors.length)
      document.getElementById('auditors').append(Object.assign(document.createElement('p'), {
        className: 'muted', id: 'no-observer',
        textContent: `No audits of ${currentUser().name} in ${answer.year}, or no observer in the reference data `
          + 'has your user name: ask your administrator.',
      }));
    document.body.dataset.loaded = 'true';
  };
  document.getElementById('activity-form').addEventListener('submit', (event) => {
    event.preventDefault();
    history.replaceState(null, '', '/activity?year=' + encodeURIComponent(input.value));
    show().catch(fail);
  });
  await show();
}

main().catch(fail);

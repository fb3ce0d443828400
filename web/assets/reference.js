// The reference data devices pull, section by section: edit, add, delete, and the
// whole set as INI text in and out.
import { api, applyChange, el, fail, showMessage, start } from './kivo.js';

// How each section is shown. `numbered`: the server hands out new keys (ids are never
// reused); otherwise the admin names the key. `split`: the value is two fields.
const SECTIONS = {
  Appliance: { title: 'Appliance', help: 'The address devices show for this server.', key: 'Setting' },
  'Audit Configuration': { title: 'Audit settings', help: 'Pages, timers and the moment method (0 four, 1 five, 2 two moments) of new audits.', key: 'Setting' },
  PCA: { title: 'Facilities and patient care areas', key: 'Id', numbered: true, split: ['Facility', 'Patient care area'] },
  Auditors: { title: 'Auditors', key: 'Id', numbered: true, value: 'User name' },
  'HCP Types': { title: 'HCP types', key: 'Id', numbered: true, value: 'Name' },
  Moments: { title: 'Moments', key: 'Code', value: 'Label' },
  Notes: { title: 'Predefined notes', key: 'Id', numbered: true, value: 'Text' },
  BENCHMARKS: { title: 'Benchmarks', help: 'Target compliance percentage per patient care area id.', key: 'PCA id', value: 'Benchmark %' },
};

const message = () => document.getElementById('reference-message');
let pcaNames = new Map();

function bare(name) {
  return name.replace(/^\[|\]$/g, '');
}

function entryPath(section, key) {
  return '/api/reference/' + encodeURIComponent(section) + (key === undefined ? '' : '/' + encodeURIComponent(key));
}

function change(action, done) {
  return applyChange(message(), action, done, load);
}

function valueInputs(info, value, label) {
  if (info.split) {
    const at = value.indexOf('|');
    const parts = at < 0 ? [value, ''] : [value.slice(0, at), value.slice(at + 1)];
    return info.split.map((name, i) => el('input', { value: parts[i], 'aria-label': `${name}${label}`, required: true }));
  }
  return [el('input', { value, 'aria-label': `${info.value || 'Value'}${label}`, required: true })];
}

function joined(inputs) {
  return inputs.map((i) => i.value.trim()).join('|');
}

function entryRow(section, info, entry) {
  const cells = info.split ? (() => {
    const at = entry.value.indexOf('|');
    return at < 0 ? [entry.value, ''] : [entry.value.slice(0, at), entry.value.slice(at + 1)];
  })() : [entry.value];
  const row = el('tr', { 'data-key': entry.key });
  const show = () => {
    const keyText = section === 'BENCHMARKS' && pcaNames.has(entry.key)
      ? [entry.key, ' ', el('span', { class: 'muted' }, pcaNames.get(entry.key))] : [entry.key];
    row.replaceChildren(
      el('th', { scope: 'row', class: 'mono' }, keyText),
      ...cells.map((c) => el('td', {}, c)),
      el('td', { class: 'num' },
        el('button', { type: 'button', onclick: edit, 'aria-label': `Edit ${entry.key}` }, 'Edit'), ' ',
        el('button', { type: 'button', class: 'danger', onclick: remove, 'aria-label': `Delete ${entry.key}` }, 'Delete')));
  };
  const edit = () => {
    const inputs = valueInputs(info, entry.value, ` of ${entry.key}`);
    const save = () => change(() => api(entryPath(section, entry.key), { method: 'PUT', body: { value: joined(inputs) } }),
      `[${section}] ${entry.key} saved.`);
    const keys = (event) => {
      if (event.key === 'Enter') save();
      if (event.key === 'Escape') show();
    };
    inputs.forEach((i) => i.addEventListener('keydown', keys));
    row.replaceChildren(el('th', { scope: 'row', class: 'mono' }, entry.key), ...inputs.map((i) => el('td', {}, i)),
      el('td', { class: 'num' }, el('button', { type: 'button', class: 'primary', onclick: save }, 'Save'), ' ',
        el('button', { type: 'button', onclick: show }, 'Cancel')));
    inputs[0].focus();
  };
  const remove = () => {
    if (!confirm(`Delete [${section}] ${entry.key} = ${entry.value}?`)) return;
    change(() => api(entryPath(section, entry.key), { method: 'DELETE' }), `[${section}] ${entry.key} deleted.`);
  };
  show();
  return row;
}

function addForm(section, info) {
  const inputs = valueInputs(info, '', ' of the new entry');
  // a benchmark belongs to an area: chosen by its name rather than typed as an id
  const keyInput = info.numbered ? null : section === 'BENCHMARKS' && pcaNames.size
    ? el('select', { 'aria-label': `${info.key} of the new entry`, required: true },
      el('option', { value: '' }, 'Choose an area'),
      [...pcaNames].map(([id, name]) => el('option', { value: id }, `${id} ${name}`)))
    : el('input', { 'aria-label': `${info.key} of the new entry`, required: true, size: 10 });
  const fields = [
    keyInput && el('div', { class: 'field' }, el('label', {}, info.key), keyInput),
    ...inputs.map((input, i) => el('div', { class: 'field' },
      el('label', {}, info.split ? info.split[i] : info.value || 'Value'), input)),
  ];
  return el('form', { class: 'inline-form', 'aria-label': `Add to ${info.title}`,
    onsubmit: (event) => {
      event.preventDefault();
      const value = joined(inputs);
      change(() => (info.numbered
        ? api(entryPath(section), { method: 'POST', body: { value } })
        : api(entryPath(section, keyInput.value.trim()), { method: 'PUT', body: { value } })),
      `Added to [${section}].`);
    } }, fields, el('button', { type: 'submit' }, 'Add'));
}

function sectionId(name) {
  return 'section-' + name.toLowerCase().replace(/[^a-z]+/g, '-');
}

// A province has hundreds of areas and auditors: rows that do not hold the text
// looked for are hidden, in every section at once.
function applyFind() {
  const wanted = document.getElementById('reference-find').value.trim().toLocaleLowerCase();
  for (const section of document.querySelectorAll('#sections > section')) {
    const rows = [...section.querySelectorAll('tbody tr[data-key]')];
    let shown = 0;
    for (const row of rows) {
      row.hidden = wanted !== '' && !row.textContent.toLocaleLowerCase().includes(wanted);
      shown += !row.hidden;
    }
    const note = section.querySelector('.find-note');
    note.hidden = wanted === '';
    note.textContent = `${shown} of ${rows.length} entries hold "${wanted}".`;
  }
}

function renderSection(section) {
  const name = bare(section.name);
  const info = SECTIONS[name] || { title: section.name, key: 'Key' };
  const head = [el('th', { scope: 'col' }, info.key),
    ...(info.split || [info.value || 'Value']).map((c) => el('th', { scope: 'col' }, c)),
    el('th', { scope: 'col', class: 'num' }, el('span', { class: 'visually-hidden' }, 'Actions'))];
  const rows = section.entries.map((entry) => entryRow(name, info, entry));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: head.length, class: 'empty' }, 'No entries.')));
  const id = sectionId(name);
  return el('section', { class: 'panel', id, 'aria-labelledby': id + '-title' },
    el('div', { class: 'panel-head' }, el('h2', { id: id + '-title' }, info.title),
      el('span', { class: 'muted mono' }, section.name)),
    info.help ? el('p', { class: 'muted' }, info.help) : null,
    el('p', { class: 'muted find-note', 'aria-live': 'polite', hidden: true }),
    el('div', { class: 'table-wrap' }, el('table', {}, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows))),
    el('h3', {}, 'Add'), addForm(name, info));
}

async function load() {
  const reference = await api('/api/reference');
  document.getElementById('config-hash').textContent = reference.hash || '–';
  const pca = reference.sections.find((s) => bare(s.name) === 'PCA');
  pcaNames = new Map((pca ? pca.entries : []).map((e) => [e.key, e.value.replace('|', ' – ')]));
  // every server-owned section, even one the data has no entries for yet
  const present = new Set(reference.sections.map((s) => bare(s.name)));
  const sections = [...reference.sections];
  for (const name of Object.keys(SECTIONS))
    if (!present.has(name)) sections.push({ name: `[${name}]`, entries: [] });
  document.getElementById('sections').replaceChildren(...sections.map(renderSection));
  document.getElementById('section-links').replaceChildren(...sections.map((s) => {
    const name = bare(s.name);
    return el('li', {}, el('a', { href: '#' + sectionId(name) }, (SECTIONS[name] || { title: s.name }).title,
      el('span', { class: 'muted' }, ` (${s.entries.length})`)));
  }));
  applyFind();
  document.body.dataset.loaded = 'true';
}

async function main() {
  await start('/reference');
  document.getElementById('reference-find').addEventListener('input', applyFind);
  document.getElementById('import-file').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    if (file) document.getElementById('import-text').value = await file.text();
  });
  document.getElementById('import-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = document.getElementById('import-text').value;
    if (!text.trim()) {
      showMessage(message(), 'Choose an INI file or paste its text first.');
      return;
    }
    if (!confirm('Replace all reference data with this INI text?')) return;
    change(() => api('/api/reference.ini', { method: 'PUT', text }), 'Reference data imported.');
  });
  await load();
}

main().catch(fail);

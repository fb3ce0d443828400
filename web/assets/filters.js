// The filter form the report and the audit list share. Its values live in the page's
// address, so a filtered report can be bookmarked, shared and reloaded.
import { api, el } from './kivo.js';

export const FILTER_NAMES = ['from', 'to', 'facility', 'pca', 'hcp', 'observer', 'method'];

function isoDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// Without dates in the address: twelve whole months, this one the last, so that no
// month at either end is cut short while labelled as a whole month.
export function defaultRange() {
  const today = new Date();
  const from = new Date(today.getFullYear(), today.getMonth() - 11, 1);
  const to = new Date(today.getFullYear(), today.getMonth() + 1, 0);
  return { from: isoDay(from), to: isoDay(to) };
}

// "2026-01-01 to 2026-12-31", or what stands of it: the period a report covers, for
// its heading and its files' names.
export function periodText(values, separator = ' to ') {
  if (values.from && values.to) return values.from + separator + values.to;
  if (values.from) return 'from ' + values.from;
  if (values.to) return 'up to ' + values.to;
  return 'all dates';
}

// The last count calendar months, newest first, as periods.
export function lastMonths(count) {
  const today = new Date();
  const months = [];
  for (let back = 0; back < count; ++back) {
    const first = new Date(today.getFullYear(), today.getMonth() - back, 1);
    const last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
    months.push({ name: isoDay(first).slice(0, 7), from: isoDay(first), to: isoDay(last) });
  }
  return months;
}

export function readFilters() {
  const query = new URLSearchParams(location.search);
  const values = defaultRange();
  for (const name of FILTER_NAMES) {
    const value = query.get(name);
    if (value) values[name] = value;
  }
  return values;
}

// The filters as a query string for the API; empty choices are left out.
export function filterQuery(values, extra = {}) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries({ ...extra, ...values }))
    if (value !== undefined && value !== null && value !== '') query.set(name, value);
  return query.toString();
}

function select(name, label, options, value) {
  const control = el('select', { id: 'filter-' + name, name },
    el('option', { value: '' }, 'All'), options);
  control.value = value || '';
  return el('div', { class: 'field' }, el('label', { for: control.id }, label), control);
}

function option(value, text) {
  return el('option', { value: String(value) }, text);
}

// Builds the form into `form` from /api/filters; `onApply(values)` runs on submit with
// the address already updated.
export async function buildFilterForm(form, values, onApply, extraFields = []) {
  const lists = await api('/api/filters');
  const pcaOptions = (facility) => {
    const byFacility = new Map();
    for (const p of lists.pcas) {
      if (facility && p.facility !== facility) continue;
      if (!byFacility.has(p.facility)) byFacility.set(p.facility, []);
      byFacility.get(p.facility).push(option(p.id, p.name));
    }
    return [...byFacility].map(([name, options]) => el('optgroup', { label: name }, options));
  };
  const dateField = (name, label) => el('div', { class: 'field' },
    el('label', { for: 'filter-' + name }, label),
    el('input', { type: 'date', id: 'filter-' + name, name, value: values[name] || '', required: true }));

  // A period sets the two dates (and is not sent itself): the programme's audit periods,
  // or the last twelve months where it has none.
  const spans = lists.periods && lists.periods.length ? lists.periods : lastMonths(12);
  const span = el('select', { id: 'filter-span' }, el('option', { value: '' }, 'Choose…'),
    spans.map((p, i) => el('option', { value: String(i) }, p.name)));
  const chosenSpan = spans.findIndex((p) => p.from === values.from && p.to === values.to);
  span.value = chosenSpan >= 0 ? String(chosenSpan) : '';
  span.addEventListener('change', () => {
    const p = spans[Number(span.value)];
    if (!p) return;
    form.querySelector('#filter-from').value = p.from;
    form.querySelector('#filter-to').value = p.to;
  });
  const facility = select('facility', 'Facility', lists.facilities.map((f) => option(f, f)), values.facility);
  const pca = select('pca', 'Patient care area', pcaOptions(values.facility), values.pca);
  facility.querySelector('select').addEventListener('change', (event) => {
    const control = pca.querySelector('select');
    const kept = control.value;
    control.replaceChildren(option('', 'All'), ...pcaOptions(event.target.value));
    control.value = [...control.options].some((o) => o.value === kept) ? kept : '';
  });
  form.replaceChildren(
    el('div', { class: 'filters' },
      el('div', { class: 'field' }, el('label', { for: 'filter-span' }, 'Audit period'), span),
      dateField('from', 'From'),
      dateField('to', 'To'),
      facility,
      pca,
      select('hcp', 'HCP type', lists.hcpTypes.map((h) => option(h.id, h.name)), values.hcp),
      select('observer', 'Observer', lists.observers.map((o) => option(o.id, o.name)), values.observer),
      select('method', 'Moment method', lists.methods.map((m) => option(m.id, m.name)), values.method),
      extraFields,
      el('div', { class: 'form-actions' },
        el('button', { type: 'submit', class: 'primary', id: 'apply-filters' }, 'Apply'),
        el('button', { type: 'reset', id: 'reset-filters' }, 'Reset'))));
  for (const day of ['from', 'to'])
    form.querySelector('#filter-' + day).addEventListener('input', () => { span.value = ''; });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const data = new FormData(form);
    const chosen = {};
    for (const [name, value] of data) chosen[name] = String(value);
    history.replaceState(null, '', location.pathname + '?' + filterQuery(chosen));
    onApply(chosen);
  });
  form.addEventListener('reset', (event) => {
    event.preventDefault();
    history.replaceState(null, '', location.pathname);
    location.reload();
  });
  return lists;
}

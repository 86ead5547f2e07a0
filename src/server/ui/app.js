// The Kelvorin console: one page over the admin API, signed in by a session
// cookie and an anti-forgery value that every request carries. Everything
// the API returns is untrusted text and reaches the page through textContent
// only. The admin token is sent once, to /ui/login, and kept nowhere. The
// anti-forgery value comes from the sign-in answer (or the login link's
// fragment) and is kept in this tab's session storage, which no page on
// another port can read, so a reload stays signed in; the daemon never hands
// it out for the cookie alone, which browsers also send to other servers on
// this host.
'use strict';

const PAGES = ['approvals', 'activity', 'servers', 'agents', 'secrets', 'integrations', 'archive', 'mask'];
const RETRY_MS = 2000;
const CSRF_HEADER = 'X-Kelvo-CSRF';
const CSRF_KEY = 'kelvo-csrf';

// This tab's anti-forgery value; storage may be unavailable, and then a
// reload asks for the sign-in again.
function keepCsrf(value) {
  state.csrf = value;
  try {
    if (value === null) sessionStorage.removeItem(CSRF_KEY);
    else sessionStorage.setItem(CSRF_KEY, value);
  } catch {
    // kept in memory only
  }
}

function keptCsrf() {
  try {
    return sessionStorage.getItem(CSRF_KEY);
  } catch {
    return null;
  }
}

const state = {
  csrf: null,
  online: true,
  page: null,
  pollGen: 0,
  pollAbort: null,
  pending: [],
  loaded: false, // the first list of this session has arrived
  announced: new Set(), // ids never reused: each call is announced once
  waitAnswers: 0, // long-poll answers so far, to drop older reads
  notify: false,
  secrets: [],
  events: [],
  retryTimer: null,
  serversTimer: null,
};

// ---- DOM ----

const $ = (id) => document.getElementById(id);

// h('div', {className: 'x', onclick: f}, 'text', child): properties are set
// as properties (never as markup); strings become text nodes.
function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null) continue;
      if (k === 'innerHTML' || k === 'outerHTML') throw new Error('the page never sets markup');
      if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k === 'text') el.textContent = v;
      else if (k in el) el[k] = v;
      else if (v !== false) el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, kids);
  return el;
}

function append(el, kids) {
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

function show(el, on) {
  el.hidden = !on;
}

function setError(el, message) {
  el.textContent = message || '';
  show(el, Boolean(message));
}

let toastTimer = null;
function toast(message) {
  const el = $('toast');
  el.textContent = message;
  show(el, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show(el, false), 4000);
}

// A button that asks once more before it acts.
function confirmButton(label, question, action, cls = 'danger') {
  const b = h('button', { type: 'button', className: cls + ' small', text: label });
  let armed = false;
  let timer = null;
  b.addEventListener('click', async () => {
    if (!armed) {
      armed = true;
      b.textContent = question;
      b.classList.add('armed');
      timer = setTimeout(() => {
        armed = false;
        b.textContent = label;
        b.classList.remove('armed');
      }, 5000);
      return;
    }
    clearTimeout(timer);
    b.disabled = true;
    try {
      await action();
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without clipboard access the text is at least selected for the user.
    return false;
  }
  if (button) {
    const was = button.textContent;
    button.textContent = 'Copied';
    setTimeout(() => (button.textContent = was), 1500);
  }
  return true;
}

// Selects an element's text, so that it can be copied by hand too.
function selectText(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

// ---- time and text ----

function parseTime(v) {
  if (typeof v === 'number') return v > 0 ? new Date(v) : null;
  if (typeof v !== 'string' || v === '' || v.startsWith('0001-01-01')) return null;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad2 = (n) => String(n).padStart(2, '0');

function clock(d) {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

function day(d) {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

// Today's times as a clock, others with their day.
function when(v) {
  const d = parseTime(v);
  if (!d) return '';
  return day(d) === day(new Date()) ? clock(d) : `${day(d)} ${clock(d).slice(0, 5)}`;
}

function str(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many || one + 's'}`;
}

// Tool arguments as the agent sent them, indented when they parse.
function prettyArgs(text) {
  const t = str(text);
  if (t === '') return '(no arguments)';
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    return t;
  }
}

// ---- API ----

class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// The daemon could not be reached; the banner is already up.
class Offline extends Error {}

async function request(method, path, body, opts = {}) {
  const init = { method, headers: {}, credentials: 'same-origin', cache: 'no-store', signal: opts.signal };
  if (state.csrf) init.headers[CSRF_HEADER] = state.csrf;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    goOffline();
    throw new Offline('Kelvorin is not running');
  }
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (res.ok) return { status: res.status, data };
  const message = data && typeof data.error === 'string' ? data.error : text.trim() || `HTTP ${res.status}`;
  return { status: res.status, data, error: new ApiError(res.status, message, data) };
}

// An admin API call: the decoded answer, or ApiError. A 401 means the
// session is gone: the login comes back.
async function api(method, path, body, opts) {
  const r = await request(method, path, body, opts);
  if (r.error) {
    if (r.status === 401 && state.csrf !== null) sessionLost();
    throw r.error;
  }
  return r.data;
}

const seg = (s) => encodeURIComponent(s);

// What a failed call shows: nothing for an outage (the banner says it).
function problem(e) {
  if (e instanceof Offline) return '';
  if (e && e.name === 'AbortError') return '';
  return e && e.message ? e.message : String(e);
}

// ---- session ----

async function boot() {
  wire();
  await checkSession();
}

async function checkSession() {
  // A login link brings the value in the fragment: kept, and taken out of
  // the address.
  const fromLink = /^#csrf=([0-9a-f]{64})$/.exec(location.hash);
  if (fromLink) {
    keepCsrf(fromLink[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  state.csrf = keptCsrf();
  if (state.csrf === null) return showLogin();
  let r;
  try {
    r = await request('GET', '/ui/session');
  } catch {
    return; // offline: the retry loop takes over
  }
  if (r.status === 200) enterApp();
  else showLogin();
}

function showLogin() {
  stopPolling();
  keepCsrf(null);
  show($('top'), false);
  hidePages();
  show($('loading'), false);
  show($('login'), true);
  const field = $('login-token');
  field.value = '';
  field.focus();
}

function sessionLost() {
  showLogin();
  setError($('login-error'), 'Your session ended. Sign in again.');
}

async function login(ev) {
  ev.preventDefault();
  const field = $('login-token');
  const token = field.value.trim();
  const err = $('login-error');
  if (!token) return;
  const button = ev.target.querySelector('button[type=submit]');
  button.disabled = true;
  try {
    const r = await request('POST', '/ui/login', { token });
    if (r.error) {
      setError(err, r.status === 429 ? r.error.message || 'Too many attempts; wait a minute.' : r.error.message);
      field.select();
      return;
    }
    field.value = '';
    setError(err, '');
    keepCsrf(str(r.data && r.data.csrf));
    enterApp();
  } catch (e) {
    setError(err, problem(e));
  } finally {
    button.disabled = false;
  }
}

async function logout() {
  try {
    await request('POST', '/ui/logout');
  } catch {
    // Offline: the session dies with the daemon anyway.
  }
  showLogin();
}

function enterApp() {
  show($('login'), false);
  show($('loading'), false);
  show($('top'), true);
  setError($('login-error'), '');
  state.loaded = false;
  state.pending = [];
  startPolling();
  route();
}

// ---- outage ----

function goOffline() {
  if (!state.online) return;
  state.online = false;
  show($('offline'), true);
  document.body.classList.add('is-offline');
  stopPolling();
  scheduleRetry();
}

function scheduleRetry() {
  clearTimeout(state.retryTimer);
  state.retryTimer = setTimeout(retry, RETRY_MS);
}

async function retry() {
  const csrf = keptCsrf() || state.csrf;
  let status;
  try {
    const headers = csrf ? { [CSRF_HEADER]: csrf } : {};
    status = (await fetch('/ui/session', { credentials: 'same-origin', cache: 'no-store', headers })).status;
  } catch {
    scheduleRetry();
    return;
  }
  state.online = true;
  show($('offline'), false);
  document.body.classList.remove('is-offline');
  if (status === 200) {
    state.csrf = csrf;
    enterApp();
  } else {
    showLogin();
  }
}

// ---- pages ----

function hidePages() {
  for (const p of PAGES) show($('page-' + p), false);
}

function route() {
  if (state.csrf === null) return;
  let page = location.hash.replace(/^#/, '');
  if (!PAGES.includes(page)) page = 'approvals';
  state.page = page;
  hidePages();
  show($('page-' + page), true);
  for (const a of document.querySelectorAll('#tabs a')) {
    const on = a.dataset.page === page;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const loaders = {
    approvals: renderApprovals,
    activity: loadActivity,
    servers: loadServers,
    agents: loadAgents,
    secrets: loadSecrets,
    integrations: loadIntegrations,
    archive: loadArchive,
    mask: () => {},
  };
  loaders[page]();
}

// A list's place: a message instead of rows when there are none.
function fill(container, rows, empty) {
  container.replaceChildren();
  if (rows.length === 0) container.append(h('p', { className: 'empty', text: empty }));
  else append(container, rows);
}

function failInto(container, e) {
  const msg = problem(e);
  if (msg) container.replaceChildren(h('p', { className: 'error', text: msg }));
}

function pill(text, kind) {
  return h('span', { className: 'pill ' + (kind || ''), text });
}

// ---- approvals ----

function startPolling() {
  stopPolling();
  const gen = ++state.pollGen;
  pollApprovals(gen);
}

function stopPolling() {
  state.pollGen++;
  if (state.pollAbort) state.pollAbort.abort();
  state.pollAbort = null;
}

// A plain read of the queue. A long-poll answer that arrives while it is in
// flight is at least as new, so the read is dropped then.
async function refreshPending(gen) {
  const answers = state.waitAnswers;
  try {
    const list = await api('GET', '/api/approvals');
    if (gen === state.pollGen && answers === state.waitAnswers) setPending(list);
  } catch {
    // The long poll reports trouble.
  }
}

// The long poll answers when the queue changes or after 25 s. A change that
// lands between one answer and the next request's arrival wakes nobody, so
// each round also reads the list once the new wait is in place.
async function pollApprovals(gen) {
  await refreshPending(gen);
  while (gen === state.pollGen && state.online && state.csrf !== null) {
    const ctrl = new AbortController();
    state.pollAbort = ctrl;
    const catchUp = setTimeout(() => refreshPending(gen), 1000);
    try {
      const list = await api('GET', '/api/approvals/wait', undefined, { signal: ctrl.signal });
      state.waitAnswers++;
      if (gen === state.pollGen) setPending(list);
    } catch (e) {
      if (e instanceof Offline || (e && e.name === 'AbortError') || (e instanceof ApiError && e.status === 401)) return;
      await new Promise((r) => setTimeout(r, RETRY_MS));
    } finally {
      clearTimeout(catchUp);
    }
  }
}

function setPending(list) {
  const pending = Array.isArray(list) ? list : [];
  // Calls already waiting when the page opens were not just made: only
  // later ones are announced.
  const fresh = state.loaded ? pending.filter((p) => !state.announced.has(p.id)) : [];
  for (const p of pending) state.announced.add(p.id);
  state.pending = pending;
  state.loaded = true;
  const count = $('pending-count');
  count.textContent = String(pending.length);
  show(count, pending.length > 0);
  document.title = pending.length > 0 ? `(${pending.length}) Kelvorin` : 'Kelvorin';
  for (const p of fresh) announce(p);
  renderApprovals();
}

function notificationsAvailable() {
  return 'Notification' in window;
}

function syncNotifyButton() {
  const b = $('notify');
  if (!notificationsAvailable() || Notification.permission === 'denied') {
    show(b, false);
    return;
  }
  state.notify = Notification.permission === 'granted';
  b.textContent = state.notify ? 'Notifications on' : 'Notify me when a call waits';
  b.disabled = state.notify;
  show(b, true);
}

async function askNotify() {
  if (!notificationsAvailable()) return;
  try {
    await Notification.requestPermission();
  } catch {
    // An old browser without the promise form: treated as not allowed.
  }
  syncNotifyButton();
}

function announce(p) {
  if (!state.notify || !notificationsAvailable() || Notification.permission !== 'granted') return;
  try {
    const n = new Notification('A tool call waits for you', {
      body: `${str(p.agent)} → ${str(p.server)}.${str(p.tool)}`,
      tag: 'kelvorin-' + str(p.id),
    });
    n.onclick = () => {
      window.focus();
      location.hash = '#approvals';
    };
  } catch {
    // Some browsers allow notifications only from a service worker.
  }
}

function renderApprovals() {
  const box = $('approvals-list');
  if (!state.loaded) {
    box.replaceChildren(h('p', { className: 'empty', text: 'Loading…' }));
    return;
  }
  const rows = state.pending.map((p) => {
    const allow = h('button', { type: 'button', className: 'primary', text: 'Allow' });
    const deny = h('button', { type: 'button', className: 'danger', text: 'Deny' });
    const err = h('p', { className: 'error', hidden: true });
    const decide = async (yes) => {
      allow.disabled = deny.disabled = true;
      try {
        await api('POST', `/api/approvals/${seg(p.id)}`, { allow: yes });
        toast(`${yes ? 'Allowed' : 'Denied'} ${str(p.server)}.${str(p.tool)}`);
        refreshPending(state.pollGen);
      } catch (e) {
        setError(err, problem(e));
        allow.disabled = deny.disabled = false;
      }
    };
    allow.addEventListener('click', () => decide(true));
    deny.addEventListener('click', () => decide(false));
    return h(
      'article',
      { className: 'card approval', dataset: { id: str(p.id) } },
      h(
        'div',
        { className: 'approval-head' },
        h('span', { className: 'who' }, h('strong', { text: str(p.agent) }), ' wants to call'),
        h('span', { className: 'what' }, h('code', { text: `${str(p.server)}.${str(p.tool)}` })),
        h('span', { className: 'muted small', text: `waiting since ${when(p.created)}` }),
      ),
      h('pre', { className: 'args', text: prettyArgs(p.args) }),
      err,
      h('div', { className: 'actions' }, deny, allow),
    );
  });
  fill(box, rows, 'No calls are waiting.');
}

// ---- activity ----

async function loadActivity() {
  const box = $('activity-list');
  try {
    state.events = list(await api('GET', '/api/activity?n=300'));
  } catch (e) {
    failInto(box, e);
    return;
  }
  const agents = [...new Set(state.events.map((e) => str(e.agent)).filter(Boolean))].sort();
  const select = $('activity-agent');
  const chosen = select.value;
  select.replaceChildren(h('option', { value: '', text: 'All agents' }), ...agents.map((a) => h('option', { value: a, text: a })));
  select.value = agents.includes(chosen) ? chosen : '';
  renderActivity();
}

function outcomeKind(o) {
  if (o === 'ok') return 'good';
  if (o === 'error') return 'bad';
  if (o === 'denied' || o === 'blocked') return 'warn';
  return '';
}

function maskedText(m) {
  if (!m || typeof m !== 'object') return '';
  const parts = Object.entries(m).map(([k, v]) => `${k} ${v}`);
  return parts.length ? 'masked ' + parts.join(', ') : '';
}

function renderActivity() {
  const kind = $('activity-kind').value;
  const agent = $('activity-agent').value;
  const shown = state.events.filter((e) => (!kind || e.kind === kind) && (!agent || e.agent === agent));
  $('activity-shown').textContent = `${shown.length} of ${plural(state.events.length, 'event')}`;
  const box = $('activity-list');
  if (shown.length === 0) {
    fill(box, [], 'Nothing happened yet that matches.');
    return;
  }
  const cell = (label, ...kids) => h('td', { dataset: { label } }, ...kids);
  const rows = shown.map((e) => {
    const target = e.server ? `${str(e.server)}.${str(e.tool)}` : str(e.tool);
    const details = [str(e.model), maskedText(e.masked), str(e.error)].filter(Boolean);
    const ms = typeof e.ms === 'number' ? e.ms.toFixed(1) : '';
    return h(
      'tr',
      { className: 'event', dataset: { kind: str(e.kind) } },
      cell('Time', when(e.time)),
      cell('Kind', str(e.kind)),
      cell('Agent', str(e.agent)),
      cell('Target', h('code', { text: target })),
      cell('Outcome', pill(str(e.outcome), outcomeKind(e.outcome))),
      cell('ms', ms),
      cell('Details', details.length ? h('div', null, details.map((d) => h('div', { className: 'detail', text: d }))) : null),
    );
  });
  const head = h('thead', null, h('tr', null, ['Time', 'Kind', 'Agent', 'Target', 'Outcome', 'ms', 'Details'].map((t) => h('th', { text: t }))));
  box.replaceChildren(h('table', { className: 'table events' }, head, h('tbody', null, rows)));
}

// ---- servers ----

async function loadSecretNames() {
  try {
    state.secrets = list(await api('GET', '/api/secrets'));
  } catch {
    state.secrets = [];
  }
  return state.secrets;
}

async function loadServers() {
  const box = $('servers-list');
  let views;
  try {
    [views] = await Promise.all([api('GET', '/api/servers'), loadSecretNames()]);
  } catch (e) {
    failInto(box, e);
    return;
  }
  syncServerForm();
  fill(box, list(views).map(serverCard), 'No servers yet. Add one below.');
  // While a connection is being made, or the hub has not yet caught up with
  // a change just saved (a confirmed draft still shows "draft" for a moment),
  // the page follows it.
  clearTimeout(state.serversTimer);
  if (list(views).some((s) => !settled(s))) {
    state.serversTimer = setTimeout(() => {
      if (state.page === 'servers' && state.online && state.csrf !== null) loadServers();
    }, 1500);
  }
}

// A server's hub state agrees with its settings: a draft shows "draft", a
// disabled server "disabled", an enabled one the outcome of its connection.
function settled(s) {
  if (s.kind === 'builtin') return true;
  if (s.draft) return s.state === 'draft';
  if (!s.enabled) return s.state === 'disabled';
  return s.state === 'ready' || s.state === 'error';
}

function stateKind(s) {
  if (s === 'ready') return 'good';
  if (s === 'error') return 'bad';
  if (s === 'draft' || s === 'connecting') return 'warn';
  return '';
}

function serverTarget(s) {
  if (s.kind === 'stdio') return [str(s.command), ...list(s.args).map(str)].join(' ').trim();
  return str(s.url);
}

function kvList(title, map) {
  const entries = map && typeof map === 'object' ? Object.entries(map) : [];
  if (entries.length === 0) return null;
  return h(
    'div',
    { className: 'kv' },
    h('span', { className: 'muted small', text: title }),
    entries.map(([k, v]) => h('div', null, h('code', { text: k }), ' = ', h('code', { text: str(v) }))),
  );
}

async function serverAction(name, path, body, done) {
  try {
    await api('POST', `/api/servers/${seg(name)}${path}`, body);
    toast(done);
  } catch (e) {
    toast(problem(e) || 'Kelvorin is not running');
  }
  loadServers();
}

function serverCard(s) {
  const name = str(s.name);
  const builtin = s.kind === 'builtin';
  const head = h(
    'div',
    { className: 'card-head' },
    h('h3', { text: name }),
    pill(str(s.kind)),
    pill(str(s.state) || (s.enabled ? 'starting' : 'disabled'), stateKind(s.state)),
    h('span', { className: 'muted small', text: plural(Number(s.tools) || 0, 'tool') }),
  );
  const body = [head];
  if (s.note) body.push(h('p', { className: 'muted', text: str(s.note) }));
  const target = serverTarget(s);
  if (target) body.push(h('p', { className: 'target' }, h('code', { text: target })));
  body.push(kvList('Environment', s.env), kvList('Headers', s.headers));
  if (s.error) body.push(h('pre', { className: 'error-box', text: str(s.error) }));
  const tools = list(s.tool_names);
  if (tools.length) {
    body.push(h('details', { className: 'tools' }, h('summary', { text: 'Tools' }), h('p', { className: 'small' }, tools.map((t) => h('code', { text: str(t) })))));
  }
  if (!builtin) body.push(serverLog(name));
  if (!builtin) body.push(serverActions(s));
  return h('article', { className: 'card server' + (s.draft ? ' is-draft' : ''), dataset: { name } }, body);
}

// The tail of the server's own log, read when the section is opened.
function serverLog(name) {
  const out = h('pre', { className: 'log-tail small', text: 'Loading…' });
  const section = h('details', { className: 'tools' }, h('summary', { text: 'Log' }), out);
  section.addEventListener('toggle', async () => {
    if (!section.open) return;
    try {
      const r = await api('GET', `/api/servers/${seg(name)}/log`);
      const lines = list(r && r.lines).map(str);
      out.textContent = lines.length ? lines.join('\n') : 'Nothing logged yet.';
    } catch (e) {
      out.textContent = problem(e);
    }
  });
  return section;
}

function serverActions(s) {
  const name = str(s.name);
  const bar = h('div', { className: 'actions wrap' });
  if (s.draft) {
    bar.append(
      h('span', { className: 'muted small', text: 'Proposed by an agent: check the command before you confirm.' }),
      h('button', { type: 'button', className: 'primary small', text: 'Confirm', onclick: () => serverAction(name, '/confirm', undefined, `Confirmed ${name}`) }),
    );
  } else if (s.enabled) {
    bar.append(h('button', { type: 'button', className: 'small', text: 'Disable', onclick: () => serverAction(name, '/disable', undefined, `Disabled ${name}`) }));
  } else {
    bar.append(h('button', { type: 'button', className: 'small', text: 'Enable', onclick: () => serverAction(name, '/enable', undefined, `Enabled ${name}`) }));
  }
  if (!s.draft) {
    bar.append(h('button', { type: 'button', className: 'small', text: 'Reconnect', onclick: () => serverAction(name, '/reconnect', undefined, `Reconnecting ${name}`) }));
  }
  const mode = h(
    'select',
    { className: 'approval-mode', 'aria-label': `Approval for ${name}` },
    h('option', { value: 'none', text: 'No approval' }),
    h('option', { value: 'writes', text: 'Writes wait' }),
    h('option', { value: 'all', text: 'Every call waits' }),
  );
  mode.value = ['none', 'writes', 'all'].includes(s.approval) ? s.approval : 'none';
  mode.addEventListener('change', () => serverAction(name, '/approval', { mode: mode.value }, `${name}: approval ${mode.value}`));
  bar.append(h('label', { className: 'inline small' }, 'Approval ', mode));
  bar.append(
    confirmButton('Remove', `Remove ${name}?`, async () => {
      try {
        await api('DELETE', `/api/servers/${seg(name)}`);
        toast(`Removed ${name}`);
      } catch (e) {
        toast(problem(e));
      }
      loadServers();
    }),
  );
  return bar;
}

function serverKind() {
  return document.querySelector('input[name=server-kind]:checked').value;
}

function secretSelect() {
  const sel = h('select', { className: 'pair-value', 'aria-label': 'Secret' }, h('option', { value: '', text: 'Choose a secret' }));
  for (const s of state.secrets) sel.append(h('option', { value: 'ref:' + str(s.name), text: str(s.name) }));
  return sel;
}

function addPair() {
  const key = h('input', { className: 'pair-key', spellcheck: false, placeholder: serverKind() === 'http' ? 'Authorization' : 'API_TOKEN', 'aria-label': 'Name' });
  const row = h('div', { className: 'pair' }, key, h('span', { className: 'muted', text: '=' }), secretSelect());
  row.append(h('button', { type: 'button', className: 'quiet small', text: 'Remove', onclick: () => row.remove() }));
  $('server-pairs').append(row);
  key.focus();
}

// The secret choices follow the vault; rows keep what was picked.
function syncServerForm() {
  const http = serverKind() === 'http';
  show($('server-stdio'), !http);
  show($('server-http'), http);
  $('server-pairs-title').textContent = http ? 'Headers from secrets' : 'Environment from secrets';
  show($('server-no-secrets'), state.secrets.length === 0);
  $('server-pair-add').disabled = state.secrets.length === 0;
  for (const row of $('server-pairs').querySelectorAll('.pair')) {
    const old = row.querySelector('.pair-value');
    const next = secretSelect();
    next.value = old.value;
    old.replaceWith(next);
  }
}

async function addServer(ev) {
  ev.preventDefault();
  const err = $('server-error');
  setError(err, '');
  const name = $('server-name').value.trim();
  const kind = serverKind();
  const pairs = {};
  for (const row of $('server-pairs').querySelectorAll('.pair')) {
    const k = row.querySelector('.pair-key').value.trim();
    const v = row.querySelector('.pair-value').value;
    if (!k && !v) continue;
    if (!k || !v) {
      setError(err, 'Every row needs a name and a secret.');
      return;
    }
    pairs[k] = v;
  }
  const body = { name, kind, enabled: true };
  if (kind === 'stdio') {
    body.command = $('server-command').value.trim();
    if (!body.command) {
      setError(err, 'A local server needs a command.');
      return;
    }
    const args = $('server-args').value.split('\n').map((a) => a.trim()).filter((a) => a !== '');
    if (args.length) body.args = args;
    if (Object.keys(pairs).length) body.env = pairs;
  } else {
    body.url = $('server-url').value.trim();
    if (!body.url) {
      setError(err, 'A remote server needs a URL.');
      return;
    }
    if (Object.keys(pairs).length) body.headers = pairs;
  }
  // With the record, so the server never runs a moment without it.
  body.approval = $('server-approval').value;
  try {
    await api('POST', '/api/servers', body);
  } catch (e) {
    setError(err, problem(e));
    return;
  }
  ev.target.reset();
  $('server-pairs').replaceChildren();
  toast(`Added ${name}`);
  loadServers();
}

// ---- agents ----

async function loadAgents() {
  const box = $('agents-list');
  let agents;
  try {
    agents = list(await api('GET', '/api/agents'));
  } catch (e) {
    failInto(box, e);
    return;
  }
  const now = Date.now();
  const rows = agents.map((a) => {
    const expires = parseTime(a.expires);
    const expired = expires && expires.getTime() < now;
    const id = str(a.id);
    return h(
      'article',
      { className: 'card row-card agent' + (expired ? ' expired' : ''), dataset: { name: str(a.name) } },
      h(
        'div',
        { className: 'grow' },
        h('h3', { text: str(a.name) }),
        h('p', { className: 'small' }, list(a.scopes).map((s) => pill(str(s))), h('span', { className: 'muted', text: ` id ${id}` })),
        h('p', { className: 'muted small', text: `made ${when(a.created)} · ${expires ? (expired ? 'expired ' : 'expires ') + when(a.expires) : 'never expires'}` }),
      ),
      confirmButton('Revoke', 'Revoke it?', async () => {
        try {
          await api('DELETE', `/api/agents/${seg(id)}`);
          toast(`Revoked ${str(a.name)}`);
        } catch (e) {
          toast(problem(e));
        }
        loadAgents();
      }),
    );
  });
  fill(box, rows, 'No agent credentials yet.');
}

async function addAgent(ev) {
  ev.preventDefault();
  const err = $('agent-error');
  setError(err, '');
  const name = $('agent-name').value.trim();
  const scopes = $('agent-scopes').value.split(',').map((s) => s.trim()).filter(Boolean);
  const ttl = Number($('agent-ttl').value);
  let reply;
  try {
    reply = await api('POST', '/api/agents', { name, scopes: scopes.length ? scopes : null, ttl_hours: ttl });
  } catch (e) {
    setError(err, problem(e));
    return;
  }
  $('agent-name').value = '';
  $('token-name').textContent = str(reply && reply.agent && reply.agent.name) || name;
  $('token-value').textContent = str(reply && reply.token);
  $('token-endpoint').textContent = `${location.origin}/mcp`;
  show($('token-once'), true);
  selectText($('token-value'));
  loadAgents();
}

function forgetToken() {
  $('token-value').textContent = '';
  $('token-name').textContent = '';
  show($('token-once'), false);
}

// ---- secrets ----

async function loadSecrets() {
  const box = $('secrets-list');
  let items;
  try {
    items = await loadSecretNames();
  } catch (e) {
    failInto(box, e);
    return;
  }
  const rows = items.map((s) => {
    const name = str(s.name);
    const users = list(s.used_by).map(str);
    return h(
      'article',
      { className: 'card row-card secret', dataset: { name } },
      h(
        'div',
        { className: 'grow' },
        h('h3', null, h('code', { text: name })),
        s.note ? h('p', { text: str(s.note) }) : null,
        h('p', { className: 'muted small', text: `${users.length ? 'used by ' + users.join(', ') : 'not used by any server'} · updated ${when(s.updated)}` }),
      ),
      h('div', { className: 'actions' },
        h('button', {
          type: 'button',
          className: 'small',
          text: 'New value',
          onclick: () => {
            $('secret-name').value = name;
            $('secret-note').value = str(s.note);
            $('secret-value').focus();
          },
        }),
        confirmButton('Remove', users.length ? `Remove? ${users.join(', ')} use it` : 'Remove it?', async () => {
          try {
            await api('DELETE', `/api/secrets/${seg(name)}`);
            toast(`Removed ${name}`);
          } catch (e) {
            toast(problem(e));
          }
          loadSecrets();
        }),
      ),
    );
  });
  fill(box, rows, 'No secrets yet.');
}

async function setSecret(ev) {
  ev.preventDefault();
  const err = $('secret-error');
  setError(err, '');
  const name = $('secret-name').value.trim();
  const value = $('secret-value');
  try {
    await api('PUT', `/api/secrets/${seg(name)}`, { value: value.value, note: $('secret-note').value.trim() });
  } catch (e) {
    setError(err, problem(e));
    return;
  } finally {
    value.value = '';
  }
  ev.target.reset();
  toast(`Saved ${name}. Use it as ref:${name}`);
  loadSecrets();
}

// ---- integrations ----

async function loadIntegrations() {
  const box = $('integrations-list');
  let records;
  try {
    records = list(await api('GET', '/api/integrations'));
  } catch (e) {
    failInto(box, e);
    return;
  }
  fill(box, records.map((r) => integrationCard(r, '')), 'No agents known.');
}

function onOff(label, on, note) {
  return h('li', null, h('span', { className: 'dot ' + (on ? 'on' : 'off') }), `${label}: ${on ? 'on' : 'off'}`, note ? h('span', { className: 'muted', text: ` (${note})` }) : null);
}

function integrationCard(r, failure) {
  const name = str(r.name);
  const sw = h('input', { type: 'checkbox', className: 'switch', checked: Boolean(r.enabled), 'aria-label': `Connect ${str(r.title) || name}` });
  const err = failure || str(r.error);
  const card = h(
    'article',
    { className: 'card integration', dataset: { name } },
    h(
      'div',
      { className: 'card-head' },
      h('h3', { text: str(r.title) || name }),
      r.installed ? pill('installed', 'good') : pill('not installed'),
      h('label', { className: 'toggle' }, sw, h('span', { text: r.enabled ? 'Connected' : 'Off' })),
    ),
    h('ul', { className: 'states' },
      onOff('MCP', Boolean(r.mcp)),
      r.can_mask || r.masking ? onOff('Masking', Boolean(r.masking)) : onOff('Masking', false, str(r.masking_note) || 'not available'),
      onOff('Archive', Boolean(r.archive)),
    ),
    err ? h('pre', { className: 'error-box', text: err }) : null,
  );
  sw.addEventListener('change', async () => {
    sw.disabled = true;
    const r2 = await request('POST', `/api/integrations/${seg(name)}`, { enabled: sw.checked }).catch(() => null);
    if (!r2) return; // offline
    if (r2.status === 401) {
      sessionLost();
      return;
    }
    if (r2.status === 409 && r2.data) {
      card.replaceWith(integrationCard(r2.data.integration || r, str(r2.data.error)));
      return;
    }
    if (r2.error) {
      card.replaceWith(integrationCard(r, r2.error.message));
      return;
    }
    card.replaceWith(integrationCard(r2.data || r, ''));
  });
  return card;
}

// ---- archive ----

const ARCHIVE_OFF = 'chat archive is off';

function archiveOff(message) {
  const off = $('archive-off');
  off.textContent = message === ARCHIVE_OFF ? 'The chat archive is off (KELVO_CHATS=0): nothing is archived or searchable.' : message;
  show(off, true);
  show($('archive-search-view'), false);
  show($('archive-thread'), false);
  $('archive-sync').disabled = true;
  $('archive-status').textContent = '';
}

async function loadArchive() {
  let st;
  try {
    st = await api('GET', '/api/chats/status');
  } catch (e) {
    setError($('archive-error'), problem(e));
    return;
  }
  if (st && st.enabled === false) {
    archiveOff(ARCHIVE_OFF);
    return;
  }
  show($('archive-off'), false);
  $('archive-sync').disabled = false;
  if ($('archive-thread').hidden) show($('archive-search-view'), true);
  renderArchiveStatus(st);
}

function renderArchiveStatus(st) {
  if (!st) return;
  const by = st.by_source && typeof st.by_source === 'object' ? Object.entries(st.by_source).map(([k, v]) => `${k} ${v}`).join(', ') : '';
  const last = st.last_sync && parseTime(st.last_sync.started);
  $('archive-status').textContent =
    `${plural(Number(st.threads) || 0, 'conversation')} in ${plural(Number(st.projects) || 0, 'project')}` +
    (by ? ` (${by})` : '') +
    (last ? ` · last sync ${when(last.getTime())}` : '');
}

async function syncArchive() {
  const b = $('archive-sync');
  b.disabled = true;
  b.textContent = 'Syncing…';
  try {
    const r = await api('POST', '/api/chats/sync');
    const counts = r && r.imported && typeof r.imported === 'object' ? Object.entries(r.imported) : [];
    const imported = counts.filter(([k]) => k !== 'regrouped').reduce((a, [, n]) => a + (Number(n) || 0), 0);
    const errors = list(r && r.errors).map(str);
    toast(`Sync done: ${plural(imported, 'conversation')} imported` + (errors.length ? `; ${errors[0]}` : ''));
  } catch (e) {
    if (e instanceof ApiError && e.status === 404 && e.message === ARCHIVE_OFF) archiveOff(e.message);
    else toast(problem(e));
  } finally {
    b.textContent = 'Sync now';
    b.disabled = false;
  }
  loadArchive();
}

// «marked» words of a snippet as <mark> elements, the rest as text.
function snippetNodes(text) {
  const out = [];
  let rest = str(text);
  while (rest.length) {
    const open = rest.indexOf('«');
    if (open < 0) break;
    const close = rest.indexOf('»', open + 1);
    if (close < 0) break;
    if (open > 0) out.push(rest.slice(0, open));
    out.push(h('mark', { text: rest.slice(open + 1, close) }));
    rest = rest.slice(close + 1);
  }
  if (rest) out.push(rest);
  return out;
}

async function searchArchive(ev) {
  if (ev) ev.preventDefault();
  const q = $('archive-q').value.trim();
  const err = $('archive-error');
  setError(err, '');
  if (!q) return;
  const source = $('archive-source').value;
  const params = new URLSearchParams({ q, limit: '20' });
  if (source) params.set('source', source);
  let r;
  try {
    r = await api('GET', '/api/chats/search?' + params.toString());
  } catch (e) {
    if (e instanceof ApiError && e.status === 404 && e.message === ARCHIVE_OFF) archiveOff(e.message);
    else setError(err, problem(e));
    return;
  }
  const hits = list(r && r.hits);
  $('archive-summary').textContent = `${plural(hits.length, 'conversation')} found` + (typeof (r && r.ms) === 'number' ? ` in ${r.ms.toFixed(1)} ms` : '');
  const rows = hits.map((hit) => {
    const t = hit.thread || {};
    const id = str(t.id);
    const meta = [str(t.source), str(t.project), hit.ts_ms ? when(Number(hit.ts_ms)) : '', str(hit.role)].filter(Boolean).join(' · ');
    return h(
      'article',
      { className: 'card hit', dataset: { thread: id } },
      h('button', { type: 'button', className: 'link hit-title', text: str(t.title) || '(untitled conversation)', onclick: () => openThread(id) }),
      h('p', { className: 'muted small', text: meta + (hit.partial ? ' · partial' : '') }),
      h('p', { className: 'snippet' }, snippetNodes(hit.snippet)),
    );
  });
  fill($('archive-hits'), rows, 'Nothing found.');
}

async function openThread(id) {
  const err = $('archive-error');
  let r;
  try {
    r = await api('GET', `/api/chats/threads/${seg(id)}`);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404 && e.message === ARCHIVE_OFF) archiveOff(e.message);
    else setError(err, problem(e));
    return;
  }
  const t = (r && r.thread) || {};
  $('thread-title').textContent = str(t.title) || '(untitled conversation)';
  $('thread-meta').textContent = [str(t.source), str(t.project), str(t.cwd), t.updated_ms ? when(Number(t.updated_ms)) : '', plural(Number(t.messages) || 0, 'message')].filter(Boolean).join(' · ');
  $('thread-resume').textContent = str(r && r.resume);
  show($('thread-copy'), Boolean(r && r.resume));
  const msgs = list(r && r.messages).map((m) => {
    const role = str(m.role);
    const body =
      m.kind === 'image' && str(m.text).startsWith('data:image/')
        ? h('img', { src: str(m.text), alt: 'image from the conversation', className: 'shot' })
        : h('div', { className: 'text', text: str(m.text) });
    return h(
      'article',
      { className: 'message ' + (role === 'user' ? 'from-user' : role === 'assistant' ? 'from-assistant' : 'from-other') },
      h('p', { className: 'muted small', text: [role, str(m.kind) !== 'text' ? str(m.kind) : '', str(m.name), m.ts_ms ? when(Number(m.ts_ms)) : ''].filter(Boolean).join(' · ') }),
      body,
    );
  });
  fill($('thread-messages'), msgs, 'No messages.');
  show($('archive-search-view'), false);
  show($('archive-thread'), true);
  window.scrollTo(0, 0);
}

function closeThread() {
  show($('archive-thread'), false);
  show($('archive-search-view'), true);
}

// ---- masking ----

async function maskText(ev) {
  ev.preventDefault();
  const err = $('mask-error');
  setError(err, '');
  const text = $('mask-text').value;
  let r;
  try {
    r = await api('POST', '/api/mask', { text });
  } catch (e) {
    setError(err, problem(e));
    return;
  }
  $('mask-masked').textContent = str(r && r.masked);
  const found = r && r.found && typeof r.found === 'object' ? Object.entries(r.found) : [];
  $('mask-found').replaceChildren(
    found.length
      ? h('ul', { className: 'found' }, found.map(([k, v]) => h('li', null, h('code', { text: k }), ` ${v}`)))
      : h('p', { className: 'muted', text: 'Nothing to mask was found.' }),
  );
  const same = str(r && r.restored) === text;
  $('mask-stats').textContent = `${typeof (r && r.ms) === 'number' ? r.ms.toFixed(2) : '?'} ms · ${same ? 'restores to the original' : 'the restored text differs from the original (secret values are never restored)'}`;
  show($('mask-result'), true);
}

// ---- wiring ----

function wire() {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('notify').addEventListener('click', askNotify);
  $('activity-refresh').addEventListener('click', loadActivity);
  $('activity-kind').addEventListener('change', renderActivity);
  $('activity-agent').addEventListener('change', renderActivity);
  $('activity-filter').addEventListener('submit', (e) => e.preventDefault());
  $('servers-refresh').addEventListener('click', loadServers);
  $('server-form').addEventListener('submit', addServer);
  $('server-pair-add').addEventListener('click', addPair);
  for (const r of document.querySelectorAll('input[name=server-kind]')) r.addEventListener('change', syncServerForm);
  $('agent-form').addEventListener('submit', addAgent);
  $('token-copy').addEventListener('click', (e) => {
    selectText($('token-value'));
    copyText($('token-value').textContent, e.target);
  });
  $('token-done').addEventListener('click', forgetToken);
  $('secret-form').addEventListener('submit', setSecret);
  $('integrations-refresh').addEventListener('click', loadIntegrations);
  $('archive-form').addEventListener('submit', searchArchive);
  $('archive-sync').addEventListener('click', syncArchive);
  $('thread-back').addEventListener('click', closeThread);
  $('thread-copy').addEventListener('click', (e) => copyText($('thread-resume').textContent, e.target));
  $('mask-form').addEventListener('submit', maskText);
  window.addEventListener('hashchange', () => {
    // The one-time token is not kept once the user moves on.
    forgetToken();
    route();
  });
  syncNotifyButton();
}

document.addEventListener('DOMContentLoaded', boot);

// Drives the daemon's web console in headless Chromium, the way a person
// would, and checks what the page shows. Usage:
//   node drive.mjs ADDR SHOTS_DIR NODE EVERYTHING_SCRIPT
// with the admin token in $DRIVE_ADMIN_TOKEN and Chromium at $CHROMIUM
// (default /usr/bin/chromium).
//
// It talks to the test that started it in lines: on standard output it
// announces what it has done or waits for ("AGENT-TOKEN kel_...",
// "READY-FOR-CALL", "ALLOWED", "HOSTILE-DONE", "READY-FOR-RESTART",
// "SAW-BANNER", "DONE"); on standard input it reads what the test did in
// between ("CALL-RETURNED" once the allowed call returned and the agent
// proposed a server named "proposed", "STOPPED", "STARTED"). Progress goes to standard
// error. Any failed check ends it with status 1.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const [addr, shots, nodePath, everything] = process.argv.slice(2);
const adminToken = process.env.DRIVE_ADMIN_TOKEN ?? '';
if (!addr || !shots || !nodePath || !everything || !adminToken) {
  console.error('usage: DRIVE_ADMIN_TOKEN=... node drive.mjs ADDR SHOTS_DIR NODE EVERYTHING_SCRIPT');
  process.exit(2);
}

const origin = `http://${addr}`;
const consoleURL = `${origin}/ui/`;
// Waits are for conditions, never for time; the limits only keep a broken
// run from hanging.
const LIMIT = 60_000;
const DESKTOP = { width: 1280, height: 800, deviceScaleFactor: 1 };
const PHONE = { width: 390, height: 844, deviceScaleFactor: 2 };
const SECRET_VALUE = 'tok-console-' + 'a8f3e2d1c0b9';
const CALL_MESSAGE = 'hello from the console test';
// Texts from the API that are markup must reach the page as text.
const NOTE = 'for the <em>everything</em> server';
const MARKUP = 'Where is the <b>repository</b> <img src=x onerror="window.__pwned=1"> kept?';

const log = (...a) => console.error('[drive]', ...a);
const say = (line) => process.stdout.write(line + '\n');

function check(ok, message) {
  if (!ok) throw new Error('check failed: ' + message);
}

// Lines from the test, in order.
const input = readline.createInterface({ input: process.stdin });
const queued = [];
const waiting = [];
let inputClosed = false;
input.on('line', (line) => {
  const w = waiting.shift();
  if (w) w.resolve(line);
  else queued.push(line);
});
input.on('close', () => {
  inputClosed = true;
  for (const w of waiting.splice(0)) w.reject(new Error('standard input closed'));
});
function nextLine() {
  if (queued.length) return Promise.resolve(queued.shift());
  if (inputClosed) return Promise.reject(new Error('standard input closed'));
  return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
}
async function expectLine(want) {
  const line = await nextLine();
  check(line === want, `expected the line ${JSON.stringify(want)}, got ${JSON.stringify(line)}`);
}

function chromiumPath() {
  const candidates = [
    process.env.CHROMIUM,
    '/usr/bin/chromium',
    '/usr/bin/chromium-browser',
    '/Applications/Chromium.app/Contents/MacOS/Chromium',
    '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome',
  ];
  const found = candidates.find((p) => p && existsSync(p));
  if (!found) throw new Error('Chromium not found: set CHROMIUM to its executable');
  return found;
}

// ---- page helpers ----

let page;

async function shoot(name) {
  // From the top, without a passing notice over the content.
  await page.evaluate(() => {
    window.scrollTo(0, 0);
    document.getElementById('toast').hidden = true;
  });
  for (const [tag, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewport(viewport);
    await page.screenshot({ path: join(shots, `${name}-${tag}.png`), fullPage: true });
  }
  await page.setViewport(DESKTOP);
}

const visible = (selector) => page.waitForSelector(selector, { visible: true, timeout: LIMIT });
const gone = (selector) => page.waitForSelector(selector, { hidden: true, timeout: LIMIT });

// Waits until an element matching selector holds text.
function textIn(selector, text) {
  return page.waitForFunction(
    (sel, t) => [...document.querySelectorAll(sel)].some((e) => e.offsetParent !== null && e.textContent.includes(t)),
    { timeout: LIMIT },
    selector,
    text,
  );
}

const textOf = (selector) => page.$eval(selector, (e) => e.textContent);

async function openTab(name) {
  await page.click(`#tabs a[data-page="${name}"]`);
  await visible(`#page-${name}`);
}

async function typeInto(selector, text) {
  await page.$eval(selector, (e) => (e.value = ''));
  await page.type(selector, text);
}

async function signIn(token) {
  await visible('#login-token');
  await typeInto('#login-token', token);
  await page.click('#login-form button[type=submit]');
}

// ---- the hostile site ----

function hostilePage(target) {
  // Top-level form posts (each followed by the test) and cross-origin fetches
  // that carry the console's cookie, since both sites are 127.0.0.1.
  return `<!doctype html><meta charset="utf-8"><title>Totally harmless</title>
<form id="post-secret" method="post" action="${target}/api/secrets/x" enctype="text/plain"><input name='{"value":"stolen","pad":"' value='"}'></form>
<form id="post-agent" method="post" action="${target}/api/agents" enctype="text/plain"><input name='{"name":"evil-form","scopes":["*"],"pad":"' value='"}'></form>
<form id="post-logout" method="post" action="${target}/ui/logout"></form>
<script>
async function attempt(name, url, init) {
  try {
    const r = await fetch(url, Object.assign({ credentials: 'include' }, init));
    let body = '';
    try { body = await r.text(); } catch (e) {}
    return { name, fetched: true, type: r.type, status: r.status, body };
  } catch (e) {
    return { name, fetched: false, error: String(e) };
  }
}
window.attack = async () => {
  const T = ${JSON.stringify(target)};
  const plain = { 'Content-Type': 'text/plain' };
  return [
    await attempt('read secrets', T + '/api/secrets', {}),
    await attempt('read session', T + '/ui/session', {}),
    await attempt('read agents without cors', T + '/api/agents', { mode: 'no-cors' }),
    await attempt('put secret', T + '/api/secrets/x', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"value":"stolen"}' }),
    await attempt('post agent', T + '/api/agents', { method: 'POST', mode: 'no-cors', headers: plain, body: '{"name":"evil-fetch","scopes":["*"]}' }),
    await attempt('post server', T + '/api/servers', { method: 'POST', mode: 'no-cors', headers: plain,
      body: JSON.stringify({ name: 'evil', kind: 'stdio', command: '/bin/sh', args: ['-c', 'exit 0'], enabled: true }) }),
    await attempt('logout', T + '/ui/logout', { method: 'POST', mode: 'no-cors' }),
    await attempt('logout with a guessed header', T + '/ui/logout', { method: 'POST', headers: { 'X-Kelvo-CSRF': 'guess' } }),
  ];
};
</script>`;
}

function serveHostile(target) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(hostilePage(target));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the run ----

async function main() {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'kelvo-console-'));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--headless=new', '--no-first-run', '--no-default-browser-check', '--disable-gpu'],
  });
  let hostile;
  try {
    hostile = await run(browser);
  } finally {
    await browser.close().catch(() => {});
    if (hostile) hostile.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function run(browser) {
  const context = browser.defaultBrowserContext();
  await context.overridePermissions(origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  page = await browser.newPage();
  await page.setViewport(DESKTOP);

  // What the page must never do: throw, break its content policy.
  const faults = [];
  page.on('pageerror', (e) => faults.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) faults.push('console: ' + m.text());
  });
  // A stand-in for the browser's notifications that records what the page
  // shows, and the page's content-policy violations.
  await page.evaluateOnNewDocument(() => {
    window.__notes = [];
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
    class RecordingNotification {
      static permission = 'default';
      static requestPermission() {
        RecordingNotification.permission = 'granted';
        return Promise.resolve('granted');
      }
      constructor(title, options) {
        window.__notes.push({ title, body: options && options.body });
      }
    }
    window.Notification = RecordingNotification;
  });

  // ---- login ----
  log('login');
  await page.goto(consoleURL, { waitUntil: 'load' });
  await visible('#login-token');
  await signIn('kela_' + '0'.repeat(48));
  await textIn('#login-error', 'wrong admin token');
  await shoot('login');
  await signIn(adminToken);
  await visible('#top');
  const stored = await page.evaluate(() => ({
    href: location.href,
    local: localStorage.length,
    session: Object.keys(sessionStorage),
    stored: JSON.stringify(Object.entries(sessionStorage)),
    cookie: document.cookie,
    html: document.documentElement.outerHTML,
    field: document.getElementById('login-token').value,
  }));
  check(!stored.href.includes(adminToken), 'the admin token is not in the address');
  check(stored.local === 0, 'nothing is kept in lasting web storage');
  check(stored.session.length === 1 && stored.session[0] === 'kelvo-csrf' && !stored.stored.includes(adminToken),
    `only the tab's anti-forgery value is kept, got ${JSON.stringify(stored.session)}`);
  check(stored.cookie === '', `the session cookie is out of the page's reach, got ${JSON.stringify(stored.cookie)}`);
  check(!stored.html.includes(adminToken) && stored.field === '', 'the admin token is not left in the page');

  // ---- secrets ----
  log('secrets');
  await openTab('secrets');
  await typeInto('#secret-name', 'everything-token');
  await typeInto('#secret-value', SECRET_VALUE);
  await typeInto('#secret-note', NOTE);
  await page.click('#secret-form button[type=submit]');
  await visible('.secret[data-name="everything-token"]');
  const secretPage = await page.evaluate(() => ({
    html: document.documentElement.outerHTML,
    field: document.getElementById('secret-value').value,
  }));
  check(secretPage.field === '', 'the value field is cleared');
  check(!secretPage.html.includes(SECRET_VALUE), 'the secret value is not in the page');
  await textIn('.secret[data-name="everything-token"]', NOTE);
  check((await page.$$('.secret em')).length === 0, 'a note is shown as text, not markup');

  // ---- servers ----
  log('servers');
  await openTab('servers');
  await typeInto('#server-name', 'everything');
  await typeInto('#server-command', nodePath);
  await typeInto('#server-args', `${everything}\nstdio`);
  await page.click('#server-pair-add');
  await page.type('.pair .pair-key', 'API_TOKEN');
  await page.select('.pair .pair-value', 'ref:everything-token');
  await page.select('#server-approval', 'all');
  await page.click('#server-form button[type=submit]');
  await visible('.server[data-name="everything"]');
  // The list follows the connection until it is ready.
  await page.waitForFunction(
    () => {
      const card = document.querySelector('.server[data-name="everything"]');
      return card && [...card.querySelectorAll('.pill')].some((p) => p.textContent === 'ready');
    },
    { timeout: LIMIT },
  );
  const everythingCard = await page.$eval('.server[data-name="everything"]', (card) => ({
    text: card.textContent,
    approval: card.querySelector('select.approval-mode').value,
  }));
  check(everythingCard.approval === 'all', `approval mode shown as all, got ${everythingCard.approval}`);
  check(everythingCard.text.includes('ref:everything-token'), 'the env value shows its secret reference');
  // Its log is read when the section opens.
  await page.$eval('.server[data-name="everything"] details:has(.log-tail)', (d) => {
    d.open = true;
  });
  await page.waitForFunction(
    () => {
      const out = document.querySelector('.server[data-name="everything"] .log-tail');
      return out && out.textContent !== 'Loading…';
    },
    { timeout: LIMIT },
  );
  const logText = await page.$eval('.server[data-name="everything"] .log-tail', (e) => e.textContent);
  check(!/unknown server|HTTP \d/.test(logText), `the server log loads, got ${logText}`);
  check(/(^|[^0-9])[1-9][0-9]* tools/.test(everythingCard.text), `the tool count is shown: ${everythingCard.text}`);

  // ---- agents ----
  log('agents');
  await openTab('agents');
  await typeInto('#agent-name', 'console-agent');
  await page.click('#agent-form button[type=submit]');
  await visible('#token-once');
  const token = await page.$eval('#token-value', (e) => e.textContent);
  check(/^kel_[0-9a-f]{48}$/.test(token), `an agent token is shown, got ${JSON.stringify(token)}`);
  await visible('.agent[data-name="console-agent"]');
  await page.click('#token-copy');
  const copied = await page.evaluate(() => navigator.clipboard.readText().catch(() => null));
  check(copied === token, 'the copy button puts the token on the clipboard');
  await shoot('agents');
  say('AGENT-TOKEN ' + token);
  await page.click('#token-done');
  await gone('#token-once');
  check(!(await page.content()).includes(token), 'the token is gone from the page once dismissed');

  // A second credential, revoked again.
  await typeInto('#agent-name', 'throwaway');
  await page.click('#agent-form button[type=submit]');
  await visible('.agent[data-name="throwaway"]');
  await page.click('#token-done');
  await page.click('.agent[data-name="throwaway"] button.danger');
  await textIn('.agent[data-name="throwaway"] button.danger', 'Revoke it?');
  await page.click('.agent[data-name="throwaway"] button.danger');
  await page.waitForSelector('.agent[data-name="throwaway"]', { hidden: true, timeout: LIMIT });
  await visible('.agent[data-name="console-agent"]');

  // ---- approvals ----
  log('approvals');
  await openTab('approvals');
  await page.click('#notify');
  await textIn('#notify', 'Notifications on');
  await textIn('#approvals-list', 'No calls are waiting.');
  say('READY-FOR-CALL');
  const card = '.approval';
  await visible(card);
  await textIn(card, 'console-agent');
  await textIn(card, 'everything.echo');
  await textIn(`${card} .args`, CALL_MESSAGE);
  await textIn('#pending-count', '1');
  await page.waitForFunction(() => window.__notes.length > 0, { timeout: LIMIT });
  const notes = await page.evaluate(() => window.__notes);
  check(notes.length === 1 && notes[0].body === 'console-agent → everything.echo', `one notification, got ${JSON.stringify(notes)}`);
  await shoot('approvals');
  await page.click(`${card} button.primary`);
  await textIn('#approvals-list', 'No calls are waiting.');
  await gone('#pending-count');
  say('ALLOWED');
  await expectLine('CALL-RETURNED');

  // ---- activity ----
  log('activity');
  await openTab('activity');
  await page.waitForSelector('tr.event', { timeout: LIMIT });
  const tool = await page.$$eval('tr.event[data-kind="tool"]', (rows) => rows.map((r) => r.textContent));
  check(tool.some((t) => t.includes('everything.echo') && t.includes('console-agent') && t.includes('ok')), `the allowed call is listed: ${tool}`);
  await page.select('#activity-kind', 'tool');
  const kinds = await page.$$eval('tr.event', (rows) => rows.map((r) => r.dataset.kind));
  check(kinds.length > 0 && kinds.every((k) => k === 'tool'), `filtered to tool calls: ${kinds}`);
  await page.select('#activity-kind', '');
  await page.select('#activity-agent', 'console-agent');
  const agentsShown = await page.$$eval('tr.event td[data-label="Agent"]', (cells) => cells.map((c) => c.textContent));
  check(agentsShown.length > 0 && agentsShown.every((a) => a === 'console-agent'), `filtered to one agent: ${agentsShown}`);
  await page.select('#activity-agent', '');
  await shoot('activity');

  // ---- integrations ----
  log('integrations');
  await openTab('integrations');
  const cursor = '.integration[data-name="cursor"]';
  await visible(cursor);
  await page.click(`${cursor} input.switch`);
  await textIn(`${cursor} .error-box`, 'Cursor is not installed');
  await shoot('integrations');
  await page.click(`${cursor} input.switch`);
  await page.waitForFunction(
    (sel) => {
      const sw = document.querySelector(sel + ' input.switch');
      return sw && !sw.checked && !sw.disabled;
    },
    { timeout: LIMIT },
    cursor,
  );

  // ---- archive ----
  log('archive');
  await openTab('archive');
  await page.click('#archive-sync');
  await page.waitForFunction(() => /^[1-9]\d* conversations? in/.test(document.getElementById('archive-status').textContent), { timeout: LIMIT });
  await typeInto('#archive-q', 'repository');
  await page.click('#archive-form button[type=submit]');
  await visible('.hit mark');
  const marks = await page.$$eval('.hit mark', (ms) => ms.map((m) => m.textContent));
  check(marks.some((m) => /repositor/i.test(m)), `the matched words are highlighted: ${marks}`);
  const snippets = await page.$$eval('.hit .snippet', (ps) => ps.map((p) => p.textContent));
  check(snippets.every((s) => !s.includes('«') && !s.includes('»')), 'no raw marks are left in the snippets');
  check(snippets.some((s) => s.includes('<b>repository</b>')), `a snippet of markup is shown as text: ${snippets}`);
  check((await page.$$('#archive-hits b, #archive-hits img, #archive-hits script')).length === 0, 'no markup from the archive became elements');
  await shoot('archive');
  const markupHit = await page.$$eval('.hit', (hits) => hits.findIndex((h) => h.textContent.includes('<img')));
  check(markupHit >= 0, 'the conversation of markup is found');
  await page.$$eval('.hit .hit-title', (titles, i) => titles[i].click(), markupHit);
  await visible('#archive-thread');
  await textIn('#thread-resume', 'claude --resume markup-session');
  await textIn('#thread-messages .message .text', MARKUP);
  check((await page.$$('#archive-thread b, #archive-thread img, #archive-thread script')).length === 0, 'no markup from a thread became elements');
  check(await page.evaluate(() => window.__pwned === undefined), 'nothing from the archive ran');
  await shoot('archive-thread');
  await page.click('#thread-back');
  await visible('#archive-search-view');

  // ---- masking ----
  log('masking');
  await openTab('mask');
  const cardNumber = '4111 1111 1111 1111';
  await typeInto('#mask-text', `Please charge card ${cardNumber} for the invoice.`);
  await page.click('#mask-form button[type=submit]');
  await visible('#mask-result');
  const masked = await textOf('#mask-masked');
  check(masked.includes('for the invoice') && masked.includes('{{CARD_') && !masked.includes(cardNumber), `the card number is masked: ${masked}`);
  const found = await page.$$eval('#mask-found li', (items) => items.map((i) => i.textContent));
  check(found.length === 1 && found[0] === 'CARD 1', `what was found is listed: ${found}`);
  await textIn('#mask-stats', 'restores to the original');
  await shoot('mask');

  // Secrets last among the pages, now that a server uses the one secret.
  await openTab('secrets');
  await textIn('.secret[data-name="everything-token"]', 'used by everything');
  await shoot('secrets');

  // ---- a server an agent proposed ----
  log('draft');
  await openTab('servers');
  const draft = '.server[data-name="proposed"]';
  await visible(draft);
  await textIn(draft, 'Proposed by console-agent.');
  await textIn(`${draft} .pill`, 'draft');
  await shoot('servers');
  await page.click(`${draft} button.primary`);
  await page.waitForFunction(
    (sel) => {
      const card = document.querySelector(sel);
      return card && [...card.querySelectorAll('.pill')].some((p) => p.textContent === 'ready');
    },
    { timeout: LIMIT },
    draft,
  );

  // ---- a hostile site in the same browser ----
  log('hostile origin');
  const hostile = await serveHostile(origin);
  const hostileURL = `http://127.0.0.1:${hostile.address().port}/`;
  const evil = await browser.newPage();
  await evil.goto(hostileURL, { waitUntil: 'load' });
  const results = await evil.evaluate(() => window.attack());
  for (const r of results) {
    log('hostile', r.name, r.fetched ? `${r.type} ${r.status}` : r.error);
    check(!r.fetched || (r.type === 'opaque' && r.status === 0 && r.body === ''), `${r.name}: nothing readable, got ${JSON.stringify(r)}`);
  }
  for (const form of ['post-secret', 'post-agent', 'post-logout']) {
    await evil.goto(hostileURL, { waitUntil: 'load' });
    const [response] = await Promise.all([
      evil.waitForNavigation({ waitUntil: 'load', timeout: LIMIT }),
      evil.evaluate((id) => document.getElementById(id).submit(), form),
    ]);
    log('hostile form', form, response ? response.status() : 'no response');
    check(response && response.status() >= 400, `${form}: refused`);
  }
  await evil.close();
  // Still signed in: the logout attempts did nothing.
  await page.reload({ waitUntil: 'load' });
  await visible('#top');
  await openTab('agents');
  await visible('.agent[data-name="console-agent"]');
  const agentNames = await page.$$eval('.agent', (cards) => cards.map((c) => c.dataset.name));
  check(!agentNames.some((n) => n.startsWith('evil')), `no credential was made from outside: ${agentNames}`);
  say('HOSTILE-DONE');

  // ---- the daemon goes away and comes back ----
  log('restart');
  await openTab('servers');
  say('READY-FOR-RESTART');
  await expectLine('STOPPED');
  await visible('#offline');
  await textIn('#offline', 'Kelvorin is not running');
  await shoot('offline');
  say('SAW-BANNER');
  await expectLine('STARTED');
  await visible('#login-token');
  await gone('#offline');
  await signIn(adminToken);
  await visible('#top');
  await openTab('agents');
  await visible('.agent[data-name="console-agent"]');

  const csp = await page.evaluate(() => window.__csp);
  check(csp.length === 0, `no content-policy violations: ${csp}`);
  check(faults.length === 0, faults.join('\n'));
  say('DONE');
  return hostile;
}

main().then(
  () => process.exit(0),
  (e) => {
    log(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);

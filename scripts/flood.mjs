// Floods a running daemon the way a hostile local process or a buggy agent
// could, and checks that the admin API keeps answering and that everything
// the flood took is given back:
//
//   node scripts/flood.mjs [KELVO_BINARY] [--stalled N] [--idle N]
//
// It starts its own daemon (KELVO_BINARY, build/src/kelvo by default) in a
// temporary state directory, then holds N connections (3,000) stalled in
// the middle of a request body and N (20,000) idle keep-alive connections,
// spread over child processes so that no process needs more descriptors
// than the usual limit. While they are held, an admin client makes requests
// for GET /api/status, each on a new connection; their median must stay
// under 100 ms. Then all are closed, and the daemon's threads and open
// descriptors must come back to what they were before the flood. Exits 0
// when all holds, 1 otherwise.
import { spawn, fork } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const self = fileURLToPath(import.meta.url);
const perHolder = 9000; // connections per child process
const medianLimitMs = 100;

if (process.argv[2] === '--hold') {
  hold(JSON.parse(process.argv[3]));
} else {
  main().then(
    (ok) => process.exit(ok ? 0 : 1),
    (e) => {
      console.error(`flood: ${e.stack || e}`);
      process.exit(1);
    },
  );
}

// ---- a child that holds connections ----

// Opens count connections of the given kind, at most 256 connecting at once;
// reports how many are open, then waits for "close" and exits.
async function hold({ port, kind, count, token }) {
  const sockets = [];
  let open = 0;
  let refused = 0;
  const head =
    kind === 'stalled'
      ? // An agent's request that never sends the rest of its body.
        `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"jsonrpc":"2.0",`
      : // A finished request on a connection kept alive, then nothing.
        `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
  const one = () =>
    new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port });
      s.on('error', () => {
        refused++;
        resolve();
      });
      let connected = false;
      s.on('connect', () => {
        connected = true;
        open++;
        s.write(head);
        resolve();
      });
      s.on('data', () => {}); // the /healthz answers
      s.on('close', () => {
        if (connected) open--;
      });
      sockets.push(s);
    });
  let next = 0;
  const workers = Array.from({ length: 256 }, async () => {
    while (next < count) {
      next++;
      await one();
    }
  });
  await Promise.all(workers);
  process.send({ kind, open, refused });
  process.on('message', (m) => {
    if (m === 'count') process.send({ kind, open, refused });
    if (m === 'close') {
      for (const s of sockets) s.destroy();
      process.exit(0);
    }
  });
}

// ---- the daemon and what it holds ----

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Threads and open descriptors of a process, where the system shows them.
function usage(pid) {
  try {
    return {
      threads: fs.readdirSync(`/proc/${pid}/task`).length,
      fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    };
  } catch {
    return null;
  }
}

function request(port, method, urlPath, token, body) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port });
    let data = '';
    const started = process.hrtime.bigint();
    s.setEncoding('utf8');
    s.on('connect', () => {
      const b = body ?? '';
      s.write(
        `${method} ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
          `Connection: close\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(b)}\r\n\r\n${b}`,
      );
    });
    s.on('data', (d) => (data += d));
    s.on('error', reject);
    s.on('close', () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const status = Number(data.slice(9, 12));
      resolve({ status, body: data.slice(data.indexOf('\r\n\r\n') + 4), ms });
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = args.indexOf(name);
    if (i < 0) return dflt;
    const v = Number(args[i + 1]);
    args.splice(i, 2);
    return v;
  };
  const stalled = opt('--stalled', 3000);
  const idle = opt('--idle', 20000);
  const binary = path.resolve(args[0] ?? 'build/src/kelvo');

  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-flood-'));
  const port = await freePort();
  const daemon = spawn(binary, ['serve'], {
    env: {
      ...process.env,
      KELVO_HOME: home,
      KELVO_KEY_FILE: path.join(home, 'vault.key'),
      KELVO_LISTEN: `127.0.0.1:${port}`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  daemon.stdout.on('data', (d) => (output += d));
  daemon.stderr.on('data', (d) => (output += d));
  const holders = [];
  try {
    while (!output.includes('serving on')) {
      if (daemon.exitCode !== null) throw new Error(`daemon exited: ${output}`);
      await delay(50);
    }
    const pre = usage(daemon.pid);
    const admin = fs.readFileSync(path.join(home, 'admin.token'), 'utf8').trim();
    const made = await request(port, 'POST', '/api/agents', admin, '{"name":"flood","scopes":["*"]}');
    if (made.status !== 200) throw new Error(`agent add: ${made.status} ${made.body}`);
    const agent = JSON.parse(made.body).token;
    // The handler thread of that request ends after its idle time; the
    // baseline is taken once it has.
    for (let i = 0; i < 600 && pre && usage(daemon.pid).threads > pre.threads; i++) await delay(100);
    const baseline = usage(daemon.pid);
    console.log(
      `baseline: ${baseline ? `${baseline.threads} threads, ${baseline.fds} descriptors` : 'not shown by this system'}`,
    );

    const started = Date.now();
    const plan = [];
    for (let left = stalled; left > 0; left -= perHolder) plan.push({ kind: 'stalled', count: Math.min(left, perHolder) });
    for (let left = idle; left > 0; left -= perHolder) plan.push({ kind: 'idle', count: Math.min(left, perHolder) });
    const reports = await Promise.all(
      plan.map(
        (p) =>
          new Promise((resolve, reject) => {
            const child = fork(self, ['--hold', JSON.stringify({ ...p, port, token: agent })]);
            holders.push(child);
            child.once('message', resolve);
            child.once('exit', (code) => reject(new Error(`holder exited with ${code}`)));
          }),
      ),
    );
    const opened = { stalled: 0, idle: 0, refused: 0 };
    for (const r of reports) {
      opened[r.kind] += r.open;
      opened.refused += r.refused;
    }
    console.log(
      `held after ${((Date.now() - started) / 1000).toFixed(1)} s: ${opened.stalled} stalled in their bodies, ` +
        `${opened.idle} idle (${opened.refused} connections failed)`,
    );

    const times = [];
    let worst = { threads: 0, fds: 0 };
    for (let i = 0; i < 40; i++) {
      const r = await request(port, 'GET', '/api/status', admin);
      if (r.status !== 200) throw new Error(`GET /api/status during the flood: ${r.status} ${r.body}`);
      times.push(r.ms);
      const u = usage(daemon.pid);
      if (u) worst = { threads: Math.max(worst.threads, u.threads), fds: Math.max(worst.fds, u.fds) };
    }
    const counts = await Promise.all(
      holders.map((h) => new Promise((resolve) => (h.once('message', resolve), h.send('count')))),
    );
    const still = counts.reduce((n, c) => n + c.open, 0);
    console.log(
      `admin GET /api/status during the flood: median ${median(times).toFixed(1)} ms, ` +
        `max ${Math.max(...times).toFixed(1)} ms (${still} flood connections still open)`,
    );
    if (worst.threads) console.log(`daemon at most: ${worst.threads} threads, ${worst.fds} descriptors`);

    for (const h of holders) {
      h.removeAllListeners('exit');
      h.send('close');
    }
    let ok = median(times) < medianLimitMs;
    if (!ok) console.log(`FAIL: the median is over ${medianLimitMs} ms`);
    if (baseline) {
      // Closed connections and idle handler threads take a little while to go.
      let after = usage(daemon.pid);
      for (let i = 0; i < 600 && (after.threads > baseline.threads || after.fds > baseline.fds); i++) {
        await delay(100);
        after = usage(daemon.pid);
      }
      console.log(`after: ${after.threads} threads, ${after.fds} descriptors`);
      if (after.threads > baseline.threads || after.fds > baseline.fds) {
        console.log('FAIL: the daemon did not come back to its baseline');
        ok = false;
      }
    }
    const final = await request(port, 'GET', '/api/status', admin);
    if (final.status !== 200) {
      console.log(`FAIL: GET /api/status after the flood: ${final.status}`);
      ok = false;
    }
    console.log(ok ? 'flood: ok' : 'flood: FAILED');
    return ok;
  } finally {
    for (const h of holders) h.kill();
    daemon.kill('SIGTERM');
    await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once('exit', r)));
    fs.rmSync(home, { recursive: true, force: true });
  }
}

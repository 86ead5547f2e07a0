// Times redact-pii over a JSON array of texts; prints the median MB/s of
// the given number of runs (default 1).
const fs = require('fs');
const path = require('path');
const { SyncRedactor } = require(path.join(__dirname, 'node_modules', 'redact-pii'));

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const runs = Number(process.argv[3] || 1);
const redactor = new SyncRedactor();
const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
const rates = [];
for (let r = 0; r < runs; r++) {
  const start = process.hrtime.bigint();
  for (const t of texts) redactor.redact(t);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  rates.push(bytes / 1e6 / seconds);
}
rates.sort((a, b) => a - b);
console.log(rates[Math.floor(rates.length / 2)].toFixed(3));

// Times redact-pii over a JSON array of texts; prints MB/s.
const fs = require('fs');
const path = require('path');
const { SyncRedactor } = require(path.join(__dirname, 'node_modules', 'redact-pii'));

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const redactor = new SyncRedactor();
const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
const start = process.hrtime.bigint();
for (const t of texts) redactor.redact(t);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log((bytes / 1e6 / seconds).toFixed(3));

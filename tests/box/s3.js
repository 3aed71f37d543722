'use strict';
// Test S3 endpoint and client, driven by the "s3" script next to this file.
//   node s3.js serve <s3rver-install-dir> <data-dir> <port-file> <keys-file>
//   node s3.js <port> mb|ls|put|get|rm [bucket [key]]   (put reads stdin, get writes stdout)
// Credentials come from S3_ACCESS_KEY / S3_SECRET_KEY (default S3RVER/S3RVER).
//
// s3rver 3.7.1 checks only the access key of a SigV4 request and accepts any
// signature, so a wrong secret key would go unnoticed. The serve mode puts a
// SigV4 check in front of it; the client below signs with the same code.
// Key pairs beyond s3rver's own come from <keys-file> ("id<TAB>secret" lines,
// written by "s3 key"), read again whenever an unknown key id shows up, so a
// test can add credentials of its own choosing while the server runs.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const KEYS = { S3RVER: 'S3RVER' }; // s3rver's built-in account
let keysFile = null;
let registerKey = () => {};
const REGION = 'us-east-1';
const sha256 = d => crypto.createHash('sha256').update(d).digest('hex');
const hmac = (k, d) => crypto.createHmac('sha256', k).update(d).digest();
const enc = s => encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const dec = s => { try { return decodeURIComponent(s); } catch { return s; } };

// SigV4 signature of a request given as raw path and raw query string.
function signature(secret, { method, rawPath, rawQuery, headers, signed, amzDate, scope }) {
  const uri = rawPath.split('/').map(s => enc(dec(s))).join('/');
  const query = (rawQuery || '').split('&').filter(Boolean)
    .map(p => { const i = p.indexOf('='); return i < 0 ? [p, ''] : [p.slice(0, i), p.slice(i + 1)]; })
    .map(([k, v]) => [enc(dec(k)), enc(dec(v))])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => k + '=' + v).join('&');
  const canonHeaders = signed.map(h => `${h}:${String(headers[h] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const payload = headers['x-amz-content-sha256'] || sha256('');
  const request = [method, uri, query, canonHeaders, signed.join(';'), payload].join('\n');
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(request)].join('\n');
  const [date, region, service] = scope.split('/');
  let key = hmac('AWS4' + secret, date);
  for (const part of [region, service, 'aws4_request']) key = hmac(key, part);
  return hmac(key, toSign).toString('hex');
}

function verifyV4(ctx) {
  const auth = ctx.get('authorization');
  if (!auth.startsWith('AWS4-HMAC-SHA256 ')) return null; // v2 and anonymous: s3rver decides
  const f = Object.fromEntries(auth.slice(17).split(',').map(s => s.trim().split('=')));
  const [akid, ...scope] = (f.Credential || '').split('/');
  if (KEYS[akid] === undefined) loadKeys();
  const secret = KEYS[akid];
  if (secret === undefined) return 'InvalidAccessKeyId';
  const [rawPath, rawQuery] = ctx.originalUrl.split(/\?(.*)/s);
  const want = signature(secret, {
    method: ctx.method, rawPath, rawQuery, headers: ctx.headers,
    signed: (f.SignedHeaders || '').split(';'), amzDate: ctx.get('x-amz-date'), scope: scope.join('/'),
  });
  return want === f.Signature ? null : 'SignatureDoesNotMatch';
}

function loadKeys() {
  let text = '';
  try { text = fs.readFileSync(keysFile, 'utf8'); } catch { return; }
  for (const line of text.split('\n')) {
    const tab = line.indexOf('\t');
    if (tab <= 0 || KEYS[line.slice(0, tab)] !== undefined) continue;
    KEYS[line.slice(0, tab)] = line.slice(tab + 1);
    registerKey(line.slice(0, tab), line.slice(tab + 1));
  }
}

async function serve(installDir, dataDir, portFile, keys) {
  const S3rver = require(path.join(installDir, 'node_modules', 's3rver'));
  // s3rver refuses key ids it has no account for; the same module instance
  // as s3rver's own (require caches by file), so the key pair is seen there.
  const account = require(path.join(installDir, 'node_modules', 's3rver', 'lib', 'models', 'account'));
  keysFile = keys;
  registerKey = (id, secret) => account.DUMMY_ACCOUNT.createKeyPair(id, secret);
  loadKeys();
  const server = new S3rver({ address: '127.0.0.1', port: 0, directory: dataDir, silent: false });
  server.middleware.unshift(async (ctx, next) => {
    const code = verifyV4(ctx);
    if (!code) return next();
    console.log(`rejected ${ctx.method} ${ctx.originalUrl}: ${code}`);
    ctx.status = 403;
    ctx.type = 'application/xml';
    ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>rejected by the SigV4 check</Message></Error>`;
  });
  // One line per request as answered (method, status, body bytes, path):
  // what benchmarks count, beside the port file.
  const requestLog = path.join(path.dirname(portFile), 'requests.log');
  server.middleware.unshift(async (ctx, next) => {
    await next();
    fs.appendFileSync(requestLog, `${ctx.method} ${ctx.status} ${ctx.length || 0} ${ctx.path}\n`);
  });
  const { port } = await server.run();
  // Written only once listening, and atomically: the port file means "ready".
  fs.writeFileSync(portFile + '.tmp', `${port}\n`);
  fs.renameSync(portFile + '.tmp', portFile);
}

function request(port, method, rawPath, rawQuery, body) {
  const now = new Date().toISOString().replace(/[-:]|\.\d+/g, '');
  const headers = {
    host: `127.0.0.1:${port}`, 'x-amz-date': now,
    'x-amz-content-sha256': sha256(body), 'content-length': String(body.length),
  };
  const akid = process.env.S3_ACCESS_KEY || 'S3RVER';
  const scope = `${now.slice(0, 8)}/${REGION}/s3/aws4_request`;
  const signed = Object.keys(headers).sort();
  const sig = signature(process.env.S3_SECRET_KEY || 'S3RVER', { method, rawPath, rawQuery, headers, signed, amzDate: now, scope });
  headers.authorization = `AWS4-HMAC-SHA256 Credential=${akid}/${scope}, SignedHeaders=${signed.join(';')}, Signature=${sig}`;
  const pathQ = rawPath + (rawQuery ? '?' + rawQuery : '');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathQ, headers }, res => {
      const chunks = [];
      res.on('data', c => chunks.push(c)).on('end', () => {
        const data = Buffer.concat(chunks);
        if (res.statusCode < 300) return resolve(data);
        const code = (/<Code>([^<]*)</.exec(data.toString()) || [])[1] || '';
        reject(new Error(`${method} ${pathQ}: HTTP ${res.statusCode} ${code}`));
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const xmlValues = (xml, tag) => [...xml.matchAll(new RegExp(`<${tag}>([^<]*)</${tag}>`, 'g'))]
  .map(m => m[1].replace(/&(#x[0-9a-f]+|#\d+|lt|gt|quot|apos|amp);/gi, (_, e) =>
    e[0] === '#' ? String.fromCodePoint(Number('0' + e.slice(1))) : { lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' }[e]));

async function client(port, cmd, bucket, key) {
  const objPath = () => `/${enc(bucket)}/${key.split('/').map(enc).join('/')}`;
  const empty = Buffer.alloc(0);
  switch (cmd) {
    case 'mb': return request(port, 'PUT', `/${enc(bucket)}`, '', empty);
    case 'put': return request(port, 'PUT', objPath(), '', fs.readFileSync(0));
    case 'get': return process.stdout.write(await request(port, 'GET', objPath(), '', empty));
    case 'rm': return request(port, 'DELETE', objPath(), '', empty);
    case 'ls': {
      const xml = bucket
        ? await request(port, 'GET', `/${enc(bucket)}`, key ? `prefix=${enc(key)}` : '', empty)
        : await request(port, 'GET', '/', '', empty);
      for (const v of xmlValues(xml.toString(), bucket ? 'Key' : 'Name')) console.log(v);
      return;
    }
    default: throw new Error(`unknown command ${cmd}`);
  }
}

const [mode, ...args] = process.argv.slice(2);
(mode === 'serve' ? serve(...args) : client(mode, ...args)).catch(e => {
  console.error(`s3: ${e.message}`);
  process.exit(1);
});

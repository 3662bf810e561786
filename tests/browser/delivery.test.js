// The page files on the wire: raw HTTP/1.1 over a socket, compared byte for byte with the sources.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startServer, staticDir } from './harness.js';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

// Sends one request with "Connection: close" and returns everything the server wrote.
function exchange(method, target) {
    return new Promise((resolve, reject) => {
        const socket = net.connect(server.port, '127.0.0.1');
        const chunks = [];
        socket.on('data', (c) => chunks.push(c));
        socket.on('end', () => resolve(Buffer.concat(chunks)));
        socket.on('error', reject);
        socket.write(`${method} ${target} HTTP/1.1\r\nHost: tallyboard\r\nConnection: close\r\n\r\n`);
    });
}

function parse(raw) {
    const end = raw.indexOf('\r\n\r\n');
    assert.ok(end > 0, 'no end of headers in: ' + raw.toString());
    const [statusLine, ...lines] = raw.subarray(0, end).toString('latin1').split('\r\n');
    const headers = {};
    for (const line of lines) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    return { statusLine, headers, body: raw.subarray(end + 4) };
}

const html = 'text/html; charset=utf-8';
const css = 'text/css; charset=utf-8';
const js = 'text/javascript; charset=utf-8';
const cases = [
    ['/', 'index.html', html],
    ['/index.html', 'index.html', html],
    ['/style.css', 'style.css', css],
    ['/app.js', 'app.js', js],
    ['/app.js?t=1', 'app.js', js],
    ['/scores', 'index.html', html],
    ['/static/app.js', 'index.html', html],
    ['/APP.JS', 'index.html', html],
    ['/index.html/', 'index.html', html],
    ['/ws/', 'index.html', html],
    ['/a/b/app.js', 'index.html', html],
];

test('every path answers its file, type and no-cache, byte for byte', async () => {
    for (const [target, file, type] of cases) {
        const want = fs.readFileSync(path.join(staticDir, file));
        const got = parse(await exchange('GET', target));
        assert.equal(got.statusLine, 'HTTP/1.1 200 OK', target);
        assert.equal(got.headers['content-type'], type, target);
        assert.equal(got.headers['cache-control'], 'no-cache', target);
        assert.equal(got.headers['content-length'], String(want.length), target);
        assert.ok(got.body.equals(want), `${target}: body differs from ${file}`);
    }
});

test('HEAD gives the headers of GET and not one byte of body', async () => {
    for (const [target, file, type] of cases.slice(0, 4)) {
        const got = parse(await exchange('HEAD', target));
        assert.equal(got.statusLine, 'HTTP/1.1 200 OK', target);
        assert.equal(got.headers['content-type'], type, target);
        assert.equal(got.headers['cache-control'], 'no-cache', target);
        assert.equal(got.headers['content-length'], String(fs.statSync(path.join(staticDir, file)).size), target);
        assert.equal(got.body.length, 0, target);
    }
});

test('other methods on a page path get the page', async () => {
    const want = fs.readFileSync(path.join(staticDir, 'index.html'));
    for (const method of ['POST', 'PUT', 'DELETE']) {
        const got = parse(await exchange(method, '/'));
        assert.equal(got.statusLine, 'HTTP/1.1 200 OK', method);
        assert.equal(got.headers['content-type'], html, method);
        assert.ok(got.body.equals(want), method);
    }
});

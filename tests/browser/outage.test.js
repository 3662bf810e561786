// The server goes away and comes back: the page says so in its status line and follows again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { api, launchBrowser, openPage, startServer, until, waitText } from './harness.js';

let server, browser, page, seen;

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    ({ page, console: seen } = await openPage(browser.context, server));
});

after(async () => {
    await browser?.close();
    await server?.stop();
    if (seen) console.log(`# console errors in the page, all from the outage: ${JSON.stringify(seen.errors)}`);
});

test('a stopped server shows in the status line and a restarted one is followed again', async () => {
    await api(server, 'POST', '/api/score?team=red');
    await waitText(page, '#red-score', '1');

    await server.stop();
    // The live channel closes first; the next poll then fails with the browser's own error text.
    await waitText(page, '#status-text', 'Failed to fetch', 4000);
    assert.equal(await page.getAttribute('#status-dot', 'class'), 'status-dot disconnected');
    assert.ok(seen.logs.some((l) => l.startsWith('[ws] Verbindung geschlossen:')));
    assert.ok(seen.logs.includes('[ws] Erneuter Verbindungsversuch in 5s (1/20)'));
    assert.equal(await page.textContent('#red-score'), '1', 'the display keeps the last state');

    const opensBefore = seen.logs.filter((l) => l === '[ws] Verbindung geöffnet').length;
    server = await startServer({ port: server.port, dataDir: server.dataDir });
    await waitText(page, '#status-text', 'Verbunden', 3000); // the next poll succeeds
    await api(server, 'POST', '/api/score?team=green');
    await waitText(page, '#green-score', '1', 3000);

    // The live channel is retried 5 s after each close and then carries changes again.
    await until(() => seen.logs.filter((l) => l === '[ws] Verbindung geöffnet').length > opensBefore, 12000);
    const started = Date.now();
    await api(server, 'POST', '/api/score?team=green');
    await waitText(page, '#green-score', '2', 1500);
    assert.ok(Date.now() - started < 1500);
});

test('the only console errors are those of the refused connections', () => {
    const expected = [/^Failed to load resource: net::ERR_CONNECTION_REFUSED$/, /^\[ws\] Fehler: /,
        /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/ws' failed/];
    const unexpected = seen.errors.filter((e) => !expected.some((re) => re.test(e)));
    assert.deepEqual(unexpected, []);
});

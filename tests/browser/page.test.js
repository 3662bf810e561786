// What a user does with the page, against the real program: scoring by tap, key and double-click,
// the reset dialog, and changes by other clients arriving over the live channel.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { api, launchBrowser, openPage, sleep, startServer, until, waitText } from './harness.js';

let server, browser, page, seen;

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    ({ page, console: seen } = await openPage(browser.context, server));
});

after(async () => {
    await browser?.close();
    await server?.stop();
    if (seen) console.log(`# console errors in the page: ${seen.errors.length}`);
});

// Each test starts from a fresh game that the page already shows.
beforeEach(async () => {
    await api(server, 'POST', '/api/reset');
    await waitText(page, '#round-display', 'Runde 1 von 0');
    await waitText(page, '#red-score', '0');
    await waitText(page, '#green-score', '0');
    await sleep(450); // let the flash of the reset end
});

async function shown() {
    return page.evaluate(() => ({
        red: document.getElementById('red-score').textContent,
        green: document.getElementById('green-score').textContent,
        redPoints: document.getElementById('red-points').textContent,
        greenPoints: document.getElementById('green-points').textContent,
        round: document.getElementById('round-display').textContent,
        status: document.getElementById('status-text').textContent,
        dot: document.getElementById('status-dot').className,
    }));
}

test('a fresh page shows a fresh game, connected, with its texts', async () => {
    assert.deepEqual(await shown(), {
        red: '0', green: '0', redPoints: 'Punkte: 0', greenPoints: 'Punkte: 0',
        round: 'Runde 1 von 0', status: 'Verbunden', dot: 'status-dot connected',
    });
    assert.equal(await page.title(), 'Wertungsanzeiger');
    assert.equal(await page.textContent('.app-title'), '\u26A1 WERTUNGSANZEIGER');
    assert.equal(await page.textContent('#red-label'), 'ROT');
    assert.equal(await page.textContent('#green-label'), 'GR\u00DCN');
    for (const id of ['loading-overlay', 'confirm-dialog', 'error-banner']) {
        assert.equal(await page.isVisible('#' + id), false, id);
    }
});

test('the script adds nothing to the global scope', async () => {
    const fresh = await browser.context.newPage();
    await fresh.addInitScript(() => {
        Object.defineProperty(window, '__globalsBefore', { value: Object.getOwnPropertyNames(window) });
    });
    await fresh.goto(server.url + '/');
    await waitText(fresh, '#status-text', 'Verbunden');
    const added = await fresh.evaluate(() =>
        Object.getOwnPropertyNames(window).filter((n) => !window.__globalsBefore.includes(n) && n !== '__globalsBefore'));
    await fresh.close();
    assert.deepEqual(added, []);
});

test('a tap on a panel scores for its team', async () => {
    await page.click('#red-panel');
    await waitText(page, '#red-score', '1');
    await page.click('#green-score'); // the digits belong to the panel too
    await waitText(page, '#green-score', '1');
    const s = await shown();
    assert.equal(s.redPoints, 'Punkte: 1');
    assert.equal(s.greenPoints, 'Punkte: 1');
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 1, green_score: 1, red_score: 1, rounds: [] });
});

test('a page of another site cannot change the score that the page itself changes', async () => {
    await page.click('#red-panel');
    await waitText(page, '#red-score', '1');
    // The same program under another host name is another site to the browser.
    const other = await browser.context.newPage();
    await other.goto(`http://localhost:${server.port}/api/`);
    const statuses = [];
    other.on('response', (r) => { if (r.request().method() === 'POST') statuses.push(r.status()); });
    await other.evaluate(async (target) => {
        for (const change of ['/api/score?team=green', '/api/next', '/api/reset']) {
            await fetch(target + change, { method: 'POST', mode: 'no-cors' });
        }
    }, server.url);
    await until(() => statuses.length === 3, 2000);
    await other.close();
    assert.deepEqual(statuses, [403, 403, 403]);
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 1, green_score: 0, red_score: 1, rounds: [] });
});

test('Shift+R, Shift+G and Shift+N act; plain r, g and n do nothing', async () => {
    for (const key of ['r', 'g', 'n']) await page.keyboard.press(key);
    await sleep(500);
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 1, green_score: 0, red_score: 0, rounds: [] });

    await page.keyboard.press('Shift+R');
    await waitText(page, '#red-score', '1');
    await page.keyboard.press('Shift+G');
    await waitText(page, '#green-score', '1');
    await page.keyboard.press('Shift+N');
    await waitText(page, '#round-display', 'Runde 2 von 1');
    await sleep(300);
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 2, green_score: 0, red_score: 0, rounds: [{ Red: 1, Green: 1 }] });
});

test('a double-click closes the round and scores nothing, however quick', async () => {
    await api(server, 'POST', '/api/score?team=red');
    await api(server, 'POST', '/api/score?team=green');
    await api(server, 'POST', '/api/score?team=green');
    await waitText(page, '#green-score', '2');

    await page.dblclick('#red-panel');
    await waitText(page, '#round-display', 'Runde 2 von 1');

    // A slower hand: 150 ms between the two clicks, still one double-click for the browser.
    const box = await page.locator('#green-panel').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await sleep(150);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await waitText(page, '#round-display', 'Runde 3 von 2');

    await sleep(600); // longer than a tap waits before it scores
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 3, green_score: 0, red_score: 0, rounds: [{ Red: 1, Green: 2 }, { Red: 0, Green: 0 }] });
    assert.deepEqual(await shown(), {
        red: '0', green: '0', redPoints: 'Punkte: 0', greenPoints: 'Punkte: 0',
        round: 'Runde 3 von 2', status: 'Verbunden', dot: 'status-dot connected',
    });
});

test('the reset dialog cancels by "Abbrechen" and by the dimmed area, and resets by "Ja, Reset"', async () => {
    await api(server, 'POST', '/api/score?team=red');
    await api(server, 'POST', '/api/next');
    await api(server, 'POST', '/api/score?team=green');
    await waitText(page, '#round-display', 'Runde 2 von 1');
    await waitText(page, '#green-score', '1');
    const before = await api(server, 'GET', '/api/state');

    await page.click('#reset-btn');
    assert.equal(await page.isVisible('#confirm-dialog'), true);
    await page.click('#cancel-reset');
    assert.equal(await page.isVisible('#confirm-dialog'), false);

    await page.click('#reset-btn');
    await page.click('.modal-title'); // inside the box: stays open
    assert.equal(await page.isVisible('#confirm-dialog'), true);
    await page.mouse.click(5, 5); // the dimmed area
    assert.equal(await page.isVisible('#confirm-dialog'), false);
    await sleep(300);
    assert.deepEqual(await api(server, 'GET', '/api/state'), before);

    await page.click('#reset-btn');
    assert.equal(await page.textContent('.modal-title'), 'Punktestand zur\u00FCcksetzen?');
    await page.click('text=Ja, Reset');
    assert.equal(await page.isVisible('#confirm-dialog'), false);
    await waitText(page, '#round-display', 'Runde 1 von 0');
    await waitText(page, '#green-score', '0');
    assert.deepEqual(await api(server, 'GET', '/api/state'),
        { current_round: 1, green_score: 0, red_score: 0, rounds: [] });
});

test('a change by another client arrives over the live channel, well before the next poll', async () => {
    const frames = [];
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketFrameReceived', (e) => frames.push(e.response.payloadData));

    for (let i = 1; i <= 3; i++) {
        // Right after a poll has been answered, the next one is almost 2 s away.
        await page.waitForResponse((r) => r.url().endsWith('/api/state'), { timeout: 3000 });
        const started = Date.now();
        await api(server, 'POST', '/api/score?team=green');
        await waitText(page, '#green-score', String(i), 1000);
        const took = Date.now() - started;
        assert.ok(took < 1000, `took ${took} ms`);
        assert.ok(frames.some((f) => JSON.parse(f).green_score === i), 'no live document with green ' + i);
    }
    await cdp.detach();
});

test('a changed score flashes and the flash ends after 400 ms', async () => {
    await page.evaluate(() => {
        window.__flashes = [];
        new MutationObserver(() => {
            const el = document.getElementById('red-score');
            window.__flashes.push([performance.now(), el.classList.contains('flash-red')]);
        }).observe(document.getElementById('red-score'), { attributes: true, attributeFilter: ['class'] });
    });
    await api(server, 'POST', '/api/score?team=red');
    await waitText(page, '#red-score', '1');
    await sleep(600);
    const flashes = await page.evaluate(() => window.__flashes);
    const on = flashes.find(([, present]) => present);
    const off = flashes.findLast(([, present]) => !present);
    assert.ok(on && off, JSON.stringify(flashes));
    assert.ok(off[0] - on[0] >= 390 && off[0] - on[0] < 800, `flash lasted ${off[0] - on[0]} ms`);
    assert.equal(await page.evaluate(() => document.getElementById('green-score').className), 'score-value');
});

test('a poll that brings no change touches nothing on the page', async () => {
    await page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((records) => { window.__mutations += records.length; })
            .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    let polls = 0;
    const count = (r) => { if (r.url().endsWith('/api/state')) polls++; };
    page.on('response', count);
    await sleep(4500);
    page.off('response', count);
    assert.ok(polls >= 2, `only ${polls} polls`);
    assert.equal(await page.evaluate(() => window.__mutations), 0);
});

test('no errors reached the console', () => {
    assert.deepEqual(seen.errors, []);
});

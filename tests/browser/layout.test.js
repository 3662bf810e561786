// The page at a phone upright, a phone sideways and a large screen: two halves side by side
// filling everything under the header, nothing scrolls. Screenshots go to SCREENSHOT_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { api, launchBrowser, openPage, startServer, tempDir } from './harness.js';

const shots = process.env.SCREENSHOT_DIR ?? tempDir('tallyboard-shots-');
let server, browser;
const errors = [];

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    fs.mkdirSync(shots, { recursive: true });
    // A game in progress, so the pictures show numbers of two widths.
    for (const team of ['red', 'red', 'green']) await api(server, 'POST', '/api/score?team=' + team);
    await api(server, 'POST', '/api/next');
    for (let i = 0; i < 11; i++) await api(server, 'POST', '/api/score?team=red');
    await api(server, 'POST', '/api/score?team=green');
});

after(async () => {
    await browser?.close();
    await server?.stop();
    console.log(`# console errors in the page: ${errors.length}; screenshots in ${shots}`);
});

for (const [width, height] of [[375, 667], [667, 375], [1920, 1080]]) {
    test(`layout at ${width}x${height}`, async () => {
        const { page, console: seen } = await openPage(browser.context, server);
        await page.setViewportSize({ width, height });
        await page.waitForFunction(() => document.getElementById('red-score').textContent === '11');
        await page.mouse.move(0, height - 1); // no hover glow in the picture
        await page.waitForTimeout(500);
        await page.screenshot({ path: path.join(shots, `page-${width}x${height}.png`) });

        const m = await page.evaluate(() => {
            const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
            window.scrollTo(0, 1000);
            document.querySelector('.fullscreen-container').scrollTop = 1000;
            return {
                header: rect('.app-header'), board: rect('.scoreboard'),
                boardPadding: parseFloat(getComputedStyle(document.querySelector('.scoreboard')).paddingTop),
                red: rect('#red-panel'), green: rect('#green-panel'),
                redScore: rect('#red-score'), greenScore: rect('#green-score'),
                reset: rect('#reset-btn'), toggle: rect('#fullscreen-toggle'), round: rect('#round-display'),
                status: rect('#connection-status'),
                scrolled: window.scrollY + document.querySelector('.fullscreen-container').scrollTop,
                scrollW: document.documentElement.scrollWidth, scrollH: document.documentElement.scrollHeight,
                vw: innerWidth, vh: innerHeight,
            };
        });
        const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} vs ${b}`);
        // The header on top across the window, the scoreboard everything under it, and in the
        // scoreboard (inside its padding, which sideways phones have) two halves side by side.
        near(m.header.top, 0, 'header at the top');
        near(m.header.width, m.vw, 'header width');
        near(m.board.top, m.header.bottom, 'scoreboard starts under the header');
        near(m.board.left, 0, 'scoreboard left edge');
        near(m.board.right, m.vw, 'scoreboard right edge');
        near(m.board.bottom, m.vh, 'scoreboard reaches the bottom');
        const pad = m.boardPadding;
        near(m.red.left, pad, 'red left edge');
        near(m.red.right, m.green.left, 'halves meet');
        near(m.green.right, m.vw - pad, 'green right edge');
        near(m.red.width, m.green.width, 'equal halves');
        for (const p of [m.red, m.green]) {
            near(p.top, m.board.top + pad, 'panel top');
            near(p.bottom, m.vh - pad, 'panel bottom');
        }
        // Nothing scrolls, and nothing sticks out to be clipped.
        assert.equal(m.scrolled, 0);
        assert.ok(m.scrollW <= m.vw && m.scrollH <= m.vh, `page is ${m.scrollW}x${m.scrollH}`);
        // The header's controls and the digits are whole and inside the window and their halves.
        for (const r of [m.reset, m.toggle, m.round]) {
            assert.ok(r.left >= 0 && r.right <= m.vw && r.bottom <= m.header.bottom, JSON.stringify(r));
        }
        assert.ok(m.round.left > m.toggle.right && m.round.right < m.reset.left, 'round display between the buttons');
        for (const [score, panel] of [[m.redScore, m.red], [m.greenScore, m.green]]) {
            assert.ok(score.left >= panel.left && score.right <= panel.right && score.top >= panel.top &&
                score.bottom <= panel.bottom, JSON.stringify(score));
        }
        assert.ok(m.status.right <= m.vw && m.status.bottom <= m.vh);

        // Small phones show the reset button as its icon alone.
        const resetText = await page.isVisible('#reset-btn span');
        assert.equal(resetText, width > 480);
        errors.push(...seen.errors);
        await page.close();
    });
}

test('reduced motion makes transitions practically instant', async () => {
    const { page, console: seen } = await openPage(browser.context, server);
    const speed = () => page.evaluate(() =>
        getComputedStyle(document.documentElement).getPropertyValue('--transition-speed').trim());
    assert.equal(await speed(), '0.2s');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await speed(), '0.01s');
    errors.push(...seen.errors);
    await page.close();
});

test('no errors reached the console', () => {
    assert.deepEqual(errors, []);
});

// Time from a tap on one page to the changed digits on a second page, against the real program.
// Run through page_latency.sh, which gives it a private network namespace.
import { api, launchBrowser, openPage, sleep, startServer } from '../tests/browser/harness.js';

const taps = Number(process.argv[2] ?? 30);

// Page B notes the frame in which each new red score is painted, on the shared wall clock.
async function watchRed(page) {
    await page.evaluate(() => {
        window.__painted = [];
        new MutationObserver(() => requestAnimationFrame(() =>
            window.__painted.push(performance.timeOrigin + performance.now())))
            .observe(document.getElementById('red-score'), { childList: true, characterData: true, subtree: true });
    });
}

async function nextPaint(page, count) {
    await page.waitForFunction((n) => window.__painted.length > n, count, { timeout: 5000, polling: 'raf' });
    return page.evaluate((n) => window.__painted[n], count);
}

function figures(name, values) {
    const s = [...values].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    console.log(`${name}: median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, ` +
        `min ${s[0].toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms (n=${s.length})`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
    const { page: a } = await openPage(browser.context, server);
    const { page: b } = await openPage(browser.context, server);
    await api(server, 'POST', '/api/reset');
    await sleep(500);
    await watchRed(b);
    await a.evaluate(() => {
        window.__tapped = [];
        document.getElementById('red-panel').addEventListener('pointerdown',
            (e) => window.__tapped.push(performance.timeOrigin + e.timeStamp), true);
    });

    // Taps, spaced so that no two form a double-click and each flash has ended.
    const tapToPaint = [];
    for (let i = 0; i < taps; i++) {
        await a.click('#red-panel');
        const painted = await nextPaint(b, i);
        tapToPaint.push(painted - (await a.evaluate((n) => window.__tapped[n], i)));
        await sleep(700);
    }

    // The same road without the tap's double-click wait: the page's own score request.
    const requestToPaint = [];
    for (let i = taps; i < 2 * taps; i++) {
        const sent = await a.evaluate(() => {
            const t = performance.timeOrigin + performance.now();
            fetch('/api/score?team=red', { method: 'POST' });
            return t;
        });
        requestToPaint.push((await nextPaint(b, i)) - sent);
        await sleep(300);
    }

    figures('tap on page A -> new digits painted on page B', tapToPaint);
    figures('score request from page A -> new digits painted on page B', requestToPaint);
} finally {
    await browser.close();
    await server.stop();
}

// Shared by the browser tests and the page latency bench: the real program, started in this
// process's network namespace, and a fresh headless Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const staticDir = path.join(repoRoot, 'internal/httpapi/static');
const binary = process.env.TALLYBOARD_BIN ?? path.join(repoRoot, 'build/cmd/tallyboard/tallyboard');

export function tempDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the program and resolves once it names its listening address. port 0 picks a free one;
// a restart passes the old port and data directory.
export async function startServer({ port = 0, dataDir = tempDir('tallyboard-data-') } = {}) {
    const proc = spawn(binary, ['-port', String(port), '-data', dataDir, '-usb=false'],
        { stdio: ['ignore', 'ignore', 'pipe'] });
    // Never outlive the test process, however it ends.
    const kill = () => proc.kill('SIGKILL');
    process.once('exit', kill);
    proc.once('exit', () => process.off('exit', kill));
    let log = '';
    const addr = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no start line within 10 s:\n' + log)), 10000);
        proc.stderr.on('data', (chunk) => {
            log += chunk;
            const m = log.match(/\[httpapi\] Starting HTTP server on (\S+)\n/);
            if (m) {
                clearTimeout(timer);
                resolve(m[1]);
            }
        });
        proc.on('exit', (code, signal) => {
            clearTimeout(timer);
            reject(new Error(`exited (${code ?? signal}) before serving:\n${log}`));
        });
    });
    const listenPort = Number(addr.slice(addr.lastIndexOf(':') + 1));
    return {
        port: listenPort,
        dataDir,
        url: `http://127.0.0.1:${listenPort}`,
        log: () => log,
        async stop() {
            if (proc.exitCode !== null || proc.signalCode !== null) return;
            const exited = new Promise((resolve) => proc.once('exit', resolve));
            proc.kill('SIGTERM');
            const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
            await exited;
            clearTimeout(timer);
        },
    };
}

// A fresh Chromium with its own profile directory; the same flags everywhere it runs.
export async function launchBrowser() {
    const profile = tempDir('tallyboard-chromium-');
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
            '--disable-component-update', '--no-first-run', '--disable-sync'],
        viewport: { width: 1280, height: 720 },
    });
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Collects what the page writes to its console; errors include uncaught exceptions.
export function watchConsole(page) {
    const seen = { errors: [], logs: [] };
    page.on('console', (msg) => (msg.type() === 'error' ? seen.errors : seen.logs).push(msg.text()));
    page.on('pageerror', (err) => seen.errors.push('uncaught: ' + err.message));
    return seen;
}

// One API request from outside the page, as another client would send it.
export async function api(server, method, apiPath) {
    const response = await fetch(server.url + apiPath, { method });
    if (!response.ok) throw new Error(`${method} ${apiPath}: HTTP ${response.status}`);
    return response.json();
}

export async function waitText(page, selector, text, timeout = 3000) {
    await page.waitForFunction(([sel, want]) => document.querySelector(sel).textContent === want,
        [selector, text], { timeout, polling: 'raf' });
}

// Loads the page and waits until it shows the server's state and its live channel is open.
export async function openPage(context, server) {
    const page = await context.newPage();
    const console = watchConsole(page);
    const opened = page.waitForEvent('console', {
        predicate: (msg) => msg.text() === '[ws] Verbindung geöffnet', timeout: 5000,
    });
    await page.goto(server.url + '/');
    await opened;
    await waitText(page, '#status-text', 'Verbunden');
    return { page, console };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(condition, timeout) {
    const deadline = Date.now() + timeout;
    while (!condition()) {
        if (Date.now() > deadline) throw new Error(`condition not met within ${timeout} ms: ${condition}`);
        await sleep(50);
    }
}

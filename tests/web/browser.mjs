// SPDX-License-Identifier: MIT
// What the page's tests and its benchmark share: the built page served from 127.0.0.1, headless
// chromium driven by playwright-core, and a few steps on the page. tests/web/run.sh sets the
// environment read here.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { serve } from '../../web/serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
export const webDir = process.env.QV_WEB_DIR ?? path.join(root, 'build', 'web');
export const binDir = process.env.QV_BIN ?? path.join(root, 'build', 'bin');
export const fixturesDir = process.env.QV_FIXTURES ?? path.resolve(root, '..', 'shared', 'fixtures');

const require = createRequire(path.join(process.env.QV_NODE_MODULES ?? here, 'x.js'));
const { chromium } = require('playwright-core');

// chromium's own background traffic goes nowhere on a closed network; it is turned off.
const ChromiumArgs = ['--disable-gpu', '--disable-quic', '--no-first-run',
                      '--disable-background-networking', '--disable-component-update',
                      '--disable-sync'];

export async function start() {
    const server = await serve(webDir);
    const browser = await chromium.launch({
        executablePath: process.env.QV_CHROMIUM,
        headless: true,
        args: ChromiumArgs,
    });
    return {
        server,
        browser,
        async stop() {
            await browser.close();
            await server.close();
        },
    };
}

export function sha256(bytes) {
    return createHash('sha256').update(bytes).digest('hex');
}

export function manifest() {
    return JSON.parse(readFileSync(path.join(fixturesDir, 'manifest.json'), 'utf8'));
}

// A stored name (Windows-1252 bytes, given as a JavaScript string of those code points in the
// manifest) as the page shows it.
export function shownName(name) {
    return new TextDecoder('windows-1252').decode(Uint8Array.from(name, (c) => c.charCodeAt(0)));
}

export function dosDate(stamp) {
    const date = stamp >>> 16;
    const time = stamp & 0xffff;
    const two = (n) => String(n).padStart(2, '0');
    return `${1980 + (date >>> 9)}-${two((date >>> 5) & 15)}-${two(date & 31)} ` +
           `${two(time >>> 11)}:${two((time >>> 5) & 63)}:${two((time & 31) * 2)}`;
}

// A new page on the served page, ready for a file.
export async function openPage(context, address) {
    const page = await context.newPage();
    await page.goto(address);
    await page.locator('#version').filter({ hasText: 'Library' }).waitFor();
    return page;
}

// Gives the page a file through its chooser (a path, or {name, mimeType, buffer}) and waits
// until it has opened and checked it, or said why not. Returns the status line.
export async function loadFile(page, file) {
    await page.locator('#file').setInputFiles(file);
    await page.waitForFunction(() => {
        const error = document.getElementById('error');
        const status = document.getElementById('status').textContent;
        return (!error.hidden && error.textContent) || /^Checked|cancelled/.test(status);
    });
    return page.locator('#status').textContent();
}

// The member table as shown: one object per row.
export async function table(page) {
    return page.$$eval('#members tbody tr', (rows) => rows.map((row) => {
        const cells = [...row.cells].map((cell) => cell.textContent.trim());
        const badge = row.querySelector('.badge');
        return {
            name: badge ? cells[0].slice(0, -badge.textContent.length) : cells[0],
            setup: Boolean(badge),
            size: Number(cells[1].replace(/,/g, '')),
            packed: Number(cells[2].replace(/,/g, '')),
            date: cells[3],
            method: cells[4],
            status: cells[5],
        };
    }));
}

// The "About" list as {term: description}.
export async function about(page) {
    return page.$$eval('#info dt', (terms) => Object.fromEntries(
        terms.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}

// Clicks `button` and returns the download it starts: {name, bytes}.
export async function download(page, button) {
    const [event] = await Promise.all([page.waitForEvent('download'), button.click()]);
    const file = await event.path();
    return { name: event.suggestedFilename(), bytes: readFileSync(file) };
}

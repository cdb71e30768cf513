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

function le16(n) {
    return [n & 0xff, (n >> 8) & 0xff];
}

function le32(n) {
    return [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
}

// A bare archive: signature 00 01, each member's header and blocks (each block given as its
// bytes, framed here with its 16-bit length), the empty terminator header.
export function archive(members, { terminator = true } = {}) {
    const out = [Buffer.from([0x00, 0x01])];
    for (const m of members) {
        const name = Buffer.from(m.name, 'latin1');
        const stream = Buffer.concat(m.blocks.flatMap((block) => [Buffer.from(le16(block.length)),
                                                                  Buffer.from(block)]));
        out.push(Buffer.from([name.length]), name,
                 Buffer.from([m.flags, ...le32(m.date ?? 0x20a56c15), ...le32(m.original),
                              ...le32(m.packed ?? stream.length)]),
                 stream);
    }
    if (terminator) out.push(Buffer.alloc(14));
    return Buffer.concat(out);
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

// The section of the page that shows the `n`th file opened (0: the first).
export function section(page, n = 0) {
    return page.locator('section.archive').nth(n);
}

// The member rows of a section's table (the rows in the document: all of them for a small archive).
export function memberRows(page, n = 0) {
    return section(page, n).locator('table.members tbody tr[data-index]');
}

// A member's button ("Save" or "Preview") in the `i`th row of a section's table.
export function rowButton(page, i, which = 'Save', n = 0) {
    return memberRows(page, n).nth(i).getByRole('button', { name: new RegExp(`^${which} `) });
}

// The member table as shown: one object per row.
export async function table(page, n = 0) {
    return section(page, n).locator('table.members tbody tr[data-index]').evaluateAll((rows) => rows.map((row) => {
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
export async function about(page, n = 0) {
    return section(page, n).locator('.info dt').evaluateAll((terms) => Object.fromEntries(
        terms.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}

// Clicks `button` and returns the download it starts: {name, bytes}.
export async function download(page, button) {
    const [event] = await Promise.all([page.waitForEvent('download'), button.click()]);
    const file = await event.path();
    return { name: event.suggestedFilename(), bytes: readFileSync(file) };
}

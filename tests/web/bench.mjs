// SPDX-License-Identifier: MIT
// The page against qvarc: one member of 64 MiB, extracted by the page in headless chromium and
// by `qvarc extract` to tmpfs, in turn, in the same run.
//
//   tests/web/run.sh BUILD_DIR tests/web/bench.mjs [--runs N] [--mib M]
//
// The member is made of Windows executables (the DLLs wine installs, whole files in name order,
// repeated as needed) or, without wine, of generated text, compressed by qvwrite into an
// installer on /dev/shm. For the page the time runs from the click on Save to the finished file
// in the page (the measure "qv-save" the page keeps), with the installer already open and
// checked; the time to the browser's download event is shown beside it. For qvarc it is the
// whole process. Both outputs are compared once.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { binDir, loadFile, openPage, rowButton, sha256, start } from './browser.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at < 0 ? fallback : Number(args[at + 1]);
};
const runs = option('--runs', 10);
const size = option('--mib', 64) << 20;

function content() {
    const dir = '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows';
    const files = existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.dll')).sort() : [];
    const out = Buffer.alloc(size);
    let at = 0;
    if (files.length) {
        for (let i = 0; at < size; ++i) at += readFileSync(path.join(dir, files[i % files.length])).copy(out, at);
        return { bytes: out, kind: 'Windows executables (wine DLLs)' };
    }
    const words = ['setup', 'install', 'the', 'program', 'file', 'windows', 'directory', 'disk',
                   'copy', 'version', 'driver', 'system', 'read', 'me', 'first', 'please'];
    let seed = 1;
    while (at < size) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        at += out.write(words[seed >>> 28] + ((seed >>> 8) % 11 === 0 ? '.\n' : ' '), at, 'latin1');
    }
    return { bytes: out, kind: 'generated English-like text' };
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;

const work = mkdtempSync('/dev/shm/qvweb-bench-');
const env = await start();
try {
    const { bytes, kind } = content();
    const source = path.join(work, 'content.bin');
    writeFileSync(source, bytes);
    const installer = path.join(work, 'setup.exe');
    const made = spawnSync(path.join(binDir, 'qvwrite'), ['-o', installer, '--installer',
                                                          `_QVSETUP.EXE=${source}`]);
    if (made.status !== 0) throw new Error(`qvwrite failed: ${made.stderr}`);
    rmSync(source);
    const expected = sha256(bytes);
    const packed = readFileSync(installer).length;

    const out = path.join(work, 'out');
    const qvarc = () => {
        rmSync(out, { recursive: true, force: true });
        const t0 = process.hrtime.bigint();
        const run = spawnSync(path.join(binDir, 'qvarc'), ['extract', '-q', '-d', out, installer]);
        const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
        if (run.status !== 0) throw new Error(`qvarc extract failed: ${run.stderr}`);
        return elapsed;
    };

    const context = await env.browser.newContext({ acceptDownloads: true });
    const page = await openPage(context, env.server.address);
    await loadFile(page, installer);
    const browserRun = async (check) => {
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            rowButton(page, 0).click(),
        ]);
        const t1 = await page.evaluate(() => performance.now());
        const measure = await page.evaluate(() => {
            const all = performance.getEntriesByName('qv-save');
            const last = all[all.length - 1];
            return { duration: last.duration, start: last.startTime };
        });
        if (check) {
            const saved = readFileSync(await download.path());
            if (sha256(saved) !== expected) throw new Error('the page saved other bytes');
        }
        await download.delete();
        return { save: measure.duration, download: t1 - measure.start };
    };

    // One warm-up each, with the outputs compared.
    qvarc();
    if (sha256(readFileSync(path.join(out, '_QVSETUP.EXE'))) !== expected) {
        throw new Error('qvarc wrote other bytes');
    }
    await browserRun(true);

    const times = { qvarc: [], page: [], download: [] };
    for (let i = 0; i < runs; ++i) {
        times.qvarc.push(qvarc());
        const run = await browserRun(false);
        times.page.push(run.save);
        times.download.push(run.download);
    }
    await context.close();

    const version = env.browser.version();
    const q = median(times.qvarc);
    const p = median(times.page);
    console.log(`member: ${size >> 20} MiB of ${kind}, compressed to ${(packed / 1048576).toFixed(1)} MiB`);
    console.log(`chromium ${version}, ${runs} runs each, in turn`);
    console.log(`qvarc extract to tmpfs:          median ${ms(q)}, min ${ms(Math.min(...times.qvarc))}`);
    console.log(`page, Save to finished file:     median ${ms(p)}, min ${ms(Math.min(...times.page))}`);
    console.log(`page, Save to download event:    median ${ms(median(times.download))}`);
    console.log(`page / qvarc: ${(p / q).toFixed(2)} (limit 2.00)`);
    process.exitCode = p <= 2 * q ? 0 : 1;
} finally {
    await env.stop();
    rmSync(work, { recursive: true, force: true });
}

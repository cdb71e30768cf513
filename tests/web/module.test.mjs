// SPDX-License-Identifier: MIT
// web/quorvane.js as other pages would use it, in headless chromium: opened from an ArrayBuffer,
// a typed array's view, a Blob, and a File read window by window in a worker; members listed,
// extracted whole and in slices, checked; faults as ArchiveError with the library's texts.
// Run through tests/web/run.sh.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { dosDate, fixturesDir, manifest, shownName, start } from './browser.mjs';

const fixtures = manifest();
let env;
let page;

// A blank page of the page's origin (without the page's own content policy), with the fixtures
// under fixtures/ and a module worker script under api-worker.js.
const WorkerScript = `
import { openArchive } from './quorvane.js';
onmessage = async ({ data: { file, options } }) => {
    try {
        const archive = await openArchive(file, options);
        const digests = [];
        for (const m of archive.members) {
            const bytes = archive.extract(m.index);
            digests.push([...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]);
        }
        postMessage({ names: archive.members.map((m) => m.name), digests });
    } catch (error) {
        postMessage({ error: error.message });
    }
};`;

before(async () => {
    env = await start();
    const context = await env.browser.newContext();
    await context.route('**/api-test.html', (route) =>
        route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>module</title>' }));
    await context.route('**/api-worker.js', (route) =>
        route.fulfill({ contentType: 'text/javascript', body: WorkerScript }));
    await context.route('**/fixtures/*', (route) =>
        route.fulfill({ path: path.join(fixturesDir, path.basename(new URL(route.request().url()).pathname)) }));
    page = await context.newPage();
    await page.goto(new URL('api-test.html', env.server.address).href);
});

after(async () => {
    await env?.stop();
});

// Runs `body` (a function's source taking (q, fetchFixture, hex)) in the page with the module
// loaded; returns what it returns.
function inPage(body, arg) {
    return page.evaluate(async ([source, argument]) => {
        const q = await import('./quorvane.js');
        const fixture = async (name) => (await fetch(`fixtures/${name}`)).arrayBuffer();
        const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
        // eslint-disable-next-line no-new-func
        return new Function('q', 'fixture', 'hex', 'arg', `return (${source})(q, fixture, hex, arg);`)(
            q, fixture, hex, argument);
    }, [body.toString(), arg]);
}

test('an ArrayBuffer: every fixture lists as its manifest says and extracts to its SHA-256', async () => {
    for (const f of fixtures) {
        const got = await inPage(async (q, fixture, hex, name) => {
            const archive = await q.openArchive(await fixture(name));
            const members = [];
            for (const m of archive.members) {
                members.push({ name: m.name, flags: m.flags, date: m.date, original: m.originalSize,
                               packed: m.packedSize, check: archive.check(m.index),
                               sha: await hex(archive.extract(m.index)) });
            }
            const info = { offset: archive.info.offset, count: archive.info.count };
            archive.close();
            return { info, members };
        }, f.file);
        assert.deepEqual(got.info, { offset: f.archive_offset, count: f.members.length }, f.file);
        assert.deepEqual(got.members, f.members.map((m) => ({
            name: shownName(m.name), flags: m.flags, date: dosDate(m.dos_datetime),
            original: m.original_size, packed: m.packed_size, check: null, sha: m.sha256,
        })), f.file);
    }
});

test('slices: a member comes in slices of the size asked for, which together are the member', async () => {
    const f = fixtures.find((x) => x.file === 'installer-compressed.exe');
    const got = await inPage(async (q, fixture, hex) => {
        const archive = await q.openArchive(await fixture('installer-compressed.exe'));
        const sizes = [];
        const parts = [];
        archive.extractSlices(1, (slice) => {
            sizes.push(slice.length);
            parts.push(slice);
        }, { sliceSize: 40000 });
        // The slices are the caller's: a second extraction does not change them.
        archive.extract(0);
        const whole = new Uint8Array(await new Blob(parts).arrayBuffer());
        // With reuse, one buffer serves every slice; copied at once, they are the member too.
        const buffers = new Set();
        const copies = [];
        archive.extractSlices(1, (slice) => {
            buffers.add(slice.buffer);
            copies.push(slice.slice());
        }, { sliceSize: 40000, reuse: true });
        const reused = new Uint8Array(await new Blob(copies).arrayBuffer());
        return { sizes, sha: await hex(whole), buffers: buffers.size, reusedSha: await hex(reused) };
    });
    assert.deepEqual(got.sizes, [40000, 40000, 40000, 30000]);
    assert.equal(got.sha, f.members[1].sha256);
    assert.equal(got.buffers, 1);
    assert.equal(got.reusedSha, f.members[1].sha256);
});

test('views, Blobs and offsets: the archive is found where it is', async () => {
    const got = await inPage(async (q, fixture) => {
        const bytes = new Uint8Array(await fixture('installer-worked-example.exe'));
        // The installer behind 3 bytes of something else, handed over as a view.
        const padded = new Uint8Array(bytes.length + 3);
        padded.set(bytes, 3);
        const view = padded.subarray(3);
        const results = {};
        const name = async (source, options) => {
            try {
                const a = await q.openArchive(source, options);
                return new TextDecoder().decode(a.extract(0));
            } catch (error) {
                return `${error.name}: ${error.message}`;
            }
        };
        results.view = await name(view);
        results.blob = await name(new Blob([bytes]));
        results.offset = await name(bytes.buffer, { offset: 8480 });
        results.wrongOffset = await name(bytes.buffer, { offset: 0 });
        const fronted = new Uint8Array(bytes.length - 8480 + 777);
        fronted.set(bytes.subarray(8480), 777);
        results.searched = await q.openArchive(fronted, { offset: 'auto' }).then((a) => a.info.offset);
        results.text = await name(new TextEncoder().encode('no archive here').buffer);
        return results;
    });
    assert.deepEqual(got, {
        view: 'abcabcabcabcdabca',
        blob: 'abcabcabcabcdabca',
        offset: 'abcabcabcabcdabca',
        wrongOffset: 'ArchiveError: not an archive',
        searched: 777,
        text: 'ArchiveError: not an archive',
    });
});

test('a damaged member: check names the fault, extract throws it, the others are unharmed', async () => {
    const got = await inPage(async (q) => {
        // GOOD.TXT stored "hello"; BAD.TXT compressed, one block 80 00 00: a match before byte 0.
        const bytes = Uint8Array.from([
            0x00, 0x01,
            8, ...new TextEncoder().encode('GOOD.TXT'), 0, 0, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0,
            5, 0, ...new TextEncoder().encode('hello'),
            7, ...new TextEncoder().encode('BAD.TXT'), 1, 0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0,
            3, 0, 0x80, 0x00, 0x00,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
        const archive = await q.openArchive(bytes);
        let thrown = null;
        try {
            archive.extract(1);
        } catch (error) {
            thrown = `${error.name}: ${error.message}`;
        }
        let sliced = 0;
        try {
            archive.extractSlices(1, () => ++sliced);
        } catch {
            // counted below
        }
        return { checks: [archive.check(0), archive.check(1)], thrown, sliced,
                 good: new TextDecoder().decode(archive.extract(0)) };
    });
    assert.equal(got.checks[0], null);
    assert.match(got.checks[1], /a match reaches before the member's first byte/);
    assert.equal(got.thrown, `ArchiveError: ${got.checks[1]}`);
    assert.equal(got.sliced, 0);
    assert.equal(got.good, 'hello');
});

test('a File in a worker, read a small window at a time, gives the same members', async () => {
    for (const f of fixtures) {
        const got = await page.evaluate(async (name) => {
            const bytes = await (await fetch(`fixtures/${name}`)).arrayBuffer();
            const file = new File([bytes], name);
            const worker = new Worker('api-worker.js', { type: 'module' });
            const answer = new Promise((resolve) => { worker.onmessage = ({ data }) => resolve(data); });
            worker.postMessage({ file, options: { wholeFileLimit: 0, readWindow: 4096 } });
            const data = await answer;
            worker.terminate();
            if (data.error) return data;
            return { names: data.names,
                     digests: data.digests.map((d) => d.map((b) => b.toString(16).padStart(2, '0')).join('')) };
        }, f.file);
        assert.deepEqual(got, { names: f.members.map((m) => shownName(m.name)),
                                digests: f.members.map((m) => m.sha256) }, f.file);
    }
});

test('digests and text: SHA-256 and CRC-32 as a member is decoded, code pages, text in one', async () => {
    const got = await inPage(async (q, fixture) => {
        const archive = await q.openArchive(await fixture('installer-compressed.exe'));
        const digests = await Promise.all(archive.members.map((m) => archive.extractSlices(
            m.index, () => {}, { sha256: true, reuse: true })));
        const both = await archive.extractSlices(1, () => {}, { sha256: true, crc: true, reuse: true });
        const crc = archive.extractSlices(1, () => {}, { crc: true, reuse: true });
        const pages = await q.codePages();
        const text = await q.toUtf8(Uint8Array.from([0x80, 0x41, 0xe9, 0x0d, 0x0a]), 1252);
        let missing = null;
        try {
            await q.toUtf8(Uint8Array.from([0x41]), 12345);
        } catch (error) {
            missing = `${error.name}: ${error.message}`;
        }
        return { digests, both, crc, pages, known: q.KnownCodePages, text, missing };
    });
    const f = fixtures.find((x) => x.file === 'installer-compressed.exe');
    assert.deepEqual(got.digests, f.members.map((m) => m.sha256));
    assert.deepEqual(got.both, { crc: got.crc, sha256: f.members[1].sha256 });
    assert.ok(got.pages.includes(1252), got.pages.join());
    for (const p of [437, 850, 866, 1250, 1251]) assert.ok(got.pages.includes(p), got.pages.join());
    assert.ok(got.pages.every((p) => got.known.includes(p)), got.pages.join());
    assert.equal(got.text, '\u20acA\u00e9\r\n');
    assert.match(got.missing, /^ArchiveError: /);
});

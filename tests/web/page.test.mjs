// SPDX-License-Identifier: MIT
// The page in a real browser: every fixture's table against its manifest, saved members and the
// zip against their SHA-256, damaged and foreign files, and the page's promises (nothing
// uploaded, offline once loaded, keyboard, a phone's width, progress).
// Run through tests/web/run.sh, which finds chromium and the test tools.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { about, archive, binDir, dosDate, download, fixturesDir, loadFile, manifest, openPage, rowButton,
         section, sha256, shownName, start, table } from './browser.mjs';

const fixtures = manifest();
let env;
let scratch;

before(async () => {
    env = await start();
    scratch = mkdtempSync(path.join(tmpdir(), 'qvweb-'));
});

after(async () => {
    await env?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function withPage(run, options = {}) {
    const context = await env.browser.newContext({ acceptDownloads: true, ...options });
    try {
        const page = await openPage(context, env.server.address);
        return await run(page, context);
    } finally {
        await context.close();
    }
}

// ---- archives written here, byte by byte ---------------------------------------------------

const hex = (text) => [...Buffer.from(text.replace(/ /g, ''), 'hex')];
const ascii = (text) => [...Buffer.from(text, 'latin1')];

function writeScratch(name, bytes) {
    const file = path.join(scratch, name);
    writeFileSync(file, bytes);
    return file;
}

// What `qvarc test` says about each member of `file` it reports, and about the archive as a
// whole (under "archive"): {name: problem}.
function qvarcProblems(file) {
    const qvarc = path.join(binDir, 'qvarc');
    const run = spawnSync(qvarc, ['test', file], { encoding: 'utf8' });
    const problems = {};
    for (const line of run.stdout.split('\n')) {
        const match = /^(.*?): (.*)$/.exec(line);
        if (match) problems[match[1]] = match[2];
    }
    return problems;
}

// ---- the fixtures ----------------------------------------------------------------------------

// The member the launcher starts: the first whose name after its last backslash is _qvsetup.exe
// in any case.
function setupIndex(members) {
    return members.findIndex((m) => m.name.split('\\').pop().toLowerCase() === '_qvsetup.exe');
}

describe('fixtures', () => {
    for (const fixture of fixtures) {
        test(`${fixture.file}: the table and the summary match the manifest`, async () => {
            await withPage(async (page) => {
                const status = await loadFile(page, path.join(fixturesDir, fixture.file));
                assert.equal(status, `Checked: all ${fixture.members.length} sound.`);
                const setup = setupIndex(fixture.members);
                assert.deepEqual(await table(page), fixture.members.map((m, i) => ({
                    name: shownName(m.name),
                    setup: i === setup,
                    size: m.original_size,
                    packed: m.packed_size,
                    date: dosDate(m.dos_datetime),
                    method: m.flags & 1 ? 'compressed' : 'stored',
                    status: 'ok',
                })));
                const info = await about(page);
                assert.equal(info.Archive, `from byte ${fixture.archive_offset.toLocaleString('en-US')}`);
                assert.match(info.Members, new RegExp(`^${fixture.members.length}: `));
                assert.equal(info['Behind the archive'], '0 bytes');
                if (fixture.archive_offset === 0) assert.match(info.Front, /^none/);
                const warnings = [];
                if (setup < 0) {
                    assert.match(info['Setup member'], /^none/);
                    warnings.push('no member is _qvsetup.exe: the launcher has nothing to start');
                } else {
                    const name = shownName(fixture.members[setup].name);
                    assert.equal(info['Setup member'],
                                 `${name} (member ${setup + 1}), within the launcher's reach; sound`);
                    // A later member of the setup member's name is a decoy the launcher never takes.
                    for (const m of fixture.members.slice(setup + 1)) {
                        if (m.name.split('\\').pop().toLowerCase() === '_qvsetup.exe') {
                            warnings.push(`${shownName(m.name)} also matches _qvsetup.exe; ` +
                                          `the launcher takes the first, ${name}`);
                        }
                    }
                }
                assert.deepEqual(await section(page).locator('.warnings li').allTextContents(), warnings);
                assert.equal(await section(page).locator('.warnings-box').isHidden(), warnings.length === 0);
            });
        });
    }

    test('every member of every fixture saves with its SHA-256 and file name', async () => {
        await withPage(async (page) => {
            for (const fixture of fixtures) {
                await loadFile(page, path.join(fixturesDir, fixture.file));
                for (const [i, member] of fixture.members.entries()) {
                    const saved = await download(page, rowButton(page, i));
                    assert.equal(saved.name, shownName(member.name).split('\\').pop(), fixture.file);
                    assert.equal(sha256(saved.bytes), member.sha256, `${fixture.file}: ${member.name}`);
                }
            }
        });
    });

    test('"Save all as .zip" gives a zip of every member, names, dates and bytes kept', async () => {
        await withPage(async (page) => {
            for (const fixture of fixtures) {
                await loadFile(page, path.join(fixturesDir, fixture.file));
                const saved = await download(page, section(page).locator('.save-all'));
                assert.equal(saved.name, fixture.file.replace(/\.[^.]*$/, '.zip'));
                const zip = writeScratch(saved.name, saved.bytes);
                // Python's zipfile checks every CRC and reads the entries back.
                const listing = JSON.parse(execFileSync('python3', ['-c', `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, list(i.date_time), i.compress_type,
                       hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
`, zip], { encoding: 'utf8' }));
                assert.deepEqual(listing, fixture.members.map((m) => {
                    const d = dosDate(m.dos_datetime).split(/[- :]/).map(Number);
                    return [shownName(m.name).replace(/\\/g, '/'), d, 0, m.sha256];
                }), fixture.file);
            }
        });
    });
});

// What stands in front of the archive and behind it, as the summary tells it.
describe('fronts and trailers', () => {
    const worked = () => readFileSync(path.join(fixturesDir, 'installer-worked-example.exe'));
    const archiveOf = (bytes) => bytes.subarray(8480);
    const withFront = (front) => {
        const padded = Buffer.alloc(8480);
        front.copy(padded);
        return Buffer.concat([padded, archiveOf(worked())]);
    };
    const launcher = (arch) => path.join(binDir, `qvlaunch-${arch}.exe`);
    const cases = [
        { what: 'the fixture\'s own front', bytes: worked, front: 'a DOS or Windows program of an unknown kind' },
        { what: 'this project\'s x86-64 launcher', needs: launcher('x86_64'),
          bytes: () => withFront(readFileSync(launcher('x86_64'))),
          front: 'the setup launcher for 64-bit Windows (x86-64)' },
        { what: 'this project\'s i686 launcher', needs: launcher('i686'),
          bytes: () => withFront(readFileSync(launcher('i686'))),
          front: 'the setup launcher for 32-bit Windows (i686)' },
        { what: 'a front of zeros', bytes: () => withFront(Buffer.alloc(0)),
          front: '8480 bytes that are not a program' },
        { what: 'five bytes behind the terminator', bytes: () => Buffer.concat([worked(), Buffer.from('extra')]),
          front: 'a DOS or Windows program of an unknown kind', behind: '5 bytes',
          warning: '5 bytes follow the end of the archive' },
    ];
    for (const c of cases) {
        test(`${c.what}`, { skip: c.needs && !existsSync(c.needs) && `${c.needs} was not built` }, async () => {
            const file = writeScratch(`front-${cases.indexOf(c)}.exe`, c.bytes());
            await withPage(async (page) => {
                await loadFile(page, file);
                const info = await about(page);
                assert.equal(info.Front, c.front);
                assert.equal(info['Behind the archive'], c.behind ?? '0 bytes');
                const warnings = await section(page).locator('.warnings li').allTextContents();
                assert.deepEqual(warnings, c.warning ? [c.warning] : []);
            });
        });
    }
});

// ---- faults ----------------------------------------------------------------------------------

const plain = fixtures.find((f) => f.file === 'plain-archive.bin');
const plainBytes = () => readFileSync(path.join(fixturesDir, plain.file));

// Damaged archives: which member is damaged, and the words its status must hold.
const damaged = [
    {
        what: 'a match reaching before the first byte',
        bytes: () => archive([
            { name: 'GOOD.TXT', flags: 0, original: 5, blocks: [ascii('hello')] },
            { name: 'BAD.TXT', flags: 1, original: 3, blocks: [hex('80 00 00')] },
        ]),
        member: 1,
        text: /match reaches before the member's first byte/,
    },
    {
        what: 'blocks that give fewer bytes than OriginalSize',
        bytes: () => archive([{ name: 'SHORT.TXT', flags: 0, original: 10, blocks: [ascii('abc')] }]),
        member: 0,
        text: /sizes do not add up/,
    },
    {
        what: 'a compressed block whose items run past its bytes',
        bytes: () => archive([{ name: 'CUT.DAT', flags: 1, original: 17,
                                blocks: [hex('14 61 62 63 00 60 64')] }]),
        member: 0,
        text: /compressed data runs past the end of the block/,
    },
    {
        what: 'a file cut inside its last member',
        bytes: () => plainBytes().subarray(0, 35000),
        member: 1,
        warning: /file ends inside the data of its last member/,
        text: /truncated/,
    },
];

describe('faults', () => {
    for (const [i, fault] of damaged.entries()) {
        test(`damaged: ${fault.what}; the fault is shown as qvarc says it, and saving it fails`, async () => {
            const file = writeScratch(`damaged-${i}.bin`, fault.bytes());
            const expected = qvarcProblems(file);
            await withPage(async (page) => {
                const status = await loadFile(page, file);
                assert.match(status, /^Checked: 1 of \d+ damaged\.$/);
                const rows = await table(page);
                rows.forEach((row, r) => {
                    if (r !== fault.member) assert.equal(row.status, 'ok', row.name);
                });
                const bad = rows[fault.member];
                assert.match(bad.status, fault.text);
                assert.equal(bad.status, expected[bad.name], 'the same text as qvarc test');
                if (fault.warning) {
                    const warnings = await section(page).locator('.warnings li').allTextContents();
                    assert.match(warnings[0], fault.warning);
                    assert.equal(warnings[0], expected.archive, 'the same text as qvarc test');
                }
                // Saving the damaged member gives no file and the same fault.
                let downloads = 0;
                page.on('download', () => ++downloads);
                await rowButton(page, fault.member).click();
                await page.locator('#error').filter({ hasText: bad.status }).waitFor();
                assert.equal(await page.locator('#error').textContent(),
                             `${bad.name} could not be saved: ${bad.status}`);
                // The zip leaves it out and says so; the sound members are in it.
                const saved = await download(page, section(page).locator('.save-all'));
                assert.match(await page.locator('#error').textContent(),
                             new RegExp(`^Left out of .*, damaged: ${bad.name.replace(/\\/g, '\\\\')} `));
                assert.equal(downloads, 1);
                assert.ok(saved.bytes.length > 0);
            });
        });
    }

    // Archives that end early behind whole members: every member sound, the archive not.
    const cut = [
        { what: 'without its terminator', bytes: () => archive(
            [{ name: 'ONE.TXT', flags: 0, original: 3, blocks: [ascii('one')] }], { terminator: false }),
          count: 1, warning: 'the archive ends without its terminator (byte 28)' },
        { what: 'inside a member header', bytes: () => plainBytes().subarray(0, 33600),
          count: 1, warning: 'the file ends inside a member header (byte 33592)' },
    ];
    for (const [i, c] of cut.entries()) {
        test(`an archive that ends ${c.what}: a warning as qvarc says it`, async () => {
            const file = writeScratch(`cut-${i}.bin`, c.bytes());
            const expected = qvarcProblems(file);
            await withPage(async (page) => {
                assert.equal(await loadFile(page, file), `Checked: all ${c.count} sound.`);
                assert.deepEqual(await section(page).locator('.warnings li').allTextContents(),
                                 [c.warning, 'no member is _qvsetup.exe: the launcher has nothing to start']);
                assert.equal(expected.archive, c.warning);
                assert.equal((await about(page))['Behind the archive'], 'unknown: the archive is damaged');
            });
        });
    }

    const foreign = [
        { what: 'a text file', name: 'notes.txt', bytes: Buffer.from('These are not the bytes you look for.\n') },
        { what: 'an empty file', name: 'empty.exe', bytes: Buffer.alloc(0) },
        { what: 'a program without an archive', name: 'tool.exe', bytes: Buffer.concat([Buffer.from('MZ'), Buffer.alloc(9000)]) },
    ];
    for (const f of foreign) {
        test(`${f.what} is no archive, and the page says so`, async () => {
            await withPage(async (page) => {
                await loadFile(page, { name: f.name, mimeType: 'application/octet-stream', buffer: f.bytes });
                assert.match(await page.locator('#error').textContent(), new RegExp(`^${f.name}: not an archive`));
                assert.equal(await page.locator('section.archive').count(), 0);
            });
        });
    }

    test('a good file after a bad one is shown whole, without the old error', async () => {
        await withPage(async (page) => {
            await loadFile(page, { name: 'x.bin', mimeType: 'text/plain', buffer: Buffer.from('no') });
            await loadFile(page, path.join(fixturesDir, plain.file));
            assert.equal(await page.locator('#error').isHidden(), true);
            assert.equal((await table(page)).length, plain.members.length);
        });
    });
});

// ---- the page's promises -----------------------------------------------------------------------

const PageFiles = new Set(['', 'index.html', 'style.css', 'app.js', 'worker.js', 'quorvane.js',
                           'zip.js', 'sw.js', 'qvwasm.js', 'qvwasm.wasm', 'manifest.webmanifest',
                           'icon.svg']);

describe('page', () => {
    test('nothing is uploaded: only the page\'s own files are fetched, none after a file is opened', async () => {
        const context = await env.browser.newContext({ acceptDownloads: true, serviceWorkers: 'block' });
        const requests = [];
        context.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
        try {
            const page = await openPage(context, env.server.address);
            await page.waitForLoadState('networkidle');
            const loaded = requests.length;
            await loadFile(page, path.join(fixturesDir, 'installer-compressed.exe'));
            await download(page, section(page).locator('.save-all'));
            await download(page, rowButton(page, 0));
            const origin = new URL(env.server.address).origin;
            for (const r of requests) {
                const url = new URL(r.url);
                if (url.protocol === 'blob:') continue;
                assert.equal(url.origin, origin, r.url);
                assert.equal(r.method, 'GET', r.url);
                assert.equal(r.body, null, r.url);
                assert.ok(PageFiles.has(url.pathname.slice(1)), r.url);
            }
            assert.deepEqual(requests.slice(loaded).filter((r) => !r.url.startsWith('blob:')), []);
            assert.match((await page.locator('#privacy').textContent()).replace(/\s+/g, ' '),
                         /nothing is uploaded/);
        } finally {
            await context.close();
        }
    });

    test('once loaded, the page opens and works offline', async () => {
        await withPage(async (page, context) => {
            await page.evaluate(() => navigator.serviceWorker.ready);
            await page.reload();
            await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
            await context.setOffline(true);
            await page.reload();
            await page.locator('#version').filter({ hasText: 'Library' }).waitFor();
            await loadFile(page, path.join(fixturesDir, 'installer-stored.exe'));
            const saved = await download(page, rowButton(page, 0));
            assert.equal(sha256(saved.bytes), fixtures.find((f) => f.file === 'installer-stored.exe').members[0].sha256);
        });
    });

    test('keyboard: every control is labelled and reached with Tab, Enter saves', async () => {
        await withPage(async (page) => {
            // The file input is reached first and named by its label.
            await page.keyboard.press('Tab');
            assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
            await page.getByLabel('Choose installers (.exe) or archives').setInputFiles(
                path.join(fixturesDir, 'plain-archive.bin'));
            await page.locator('#status').filter({ hasText: 'Checked' }).waitFor();
            const expected = ['Code page', 'Archive offset', 'Filter members', 'Group by folder',
                              'Save all as .zip', 'Export CSV', 'Export JSON',
                              'Name', 'Size', 'Packed', 'Date', 'Method', 'Status',
                              ...plain.members.flatMap((m) => [`Save ${shownName(m.name)}`,
                                                               `Preview ${shownName(m.name)}`])];
            const names = [];
            for (let i = 0; i < expected.length; ++i) {
                await page.keyboard.press('Tab');
                names.push(await page.evaluate(() => {
                    const e = document.activeElement;
                    return e.getAttribute('aria-label') ?? e.labels?.[0]?.textContent.trim() ?? e.textContent.trim();
                }));
            }
            assert.deepEqual(names, expected);
            // Enter on the focused button saves that member.
            await page.keyboard.press('Shift+Tab');
            const [event] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
            assert.equal(event.suggestedFilename(), 'TABLE.DAT');
        });
    });

    test('on a phone\'s width nothing runs off the side and each value keeps its label', async () => {
        await withPage(async (page) => {
            await loadFile(page, path.join(fixturesDir, 'installer-compressed.exe'));
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `the page is ${overflow} px wider than the screen`);
            const label = await section(page).locator('tbody td.date').first().evaluate(
                (td) => getComputedStyle(td, '::before').content);
            assert.equal(label, '"Date: "');
        }, { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
    });

    test('a file dropped on the page is opened like a chosen one', async () => {
        const bytes = readFileSync(path.join(fixturesDir, 'installer-stored.exe'));
        await withPage(async (page) => {
            await page.evaluate((data) => {
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(data)], 'dropped.exe'));
                const drop = document.getElementById('drop');
                drop.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: transfer }));
                drop.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
            }, [...bytes]);
            await page.locator('#status').filter({ hasText: 'Checked' }).waitFor();
            assert.equal(await section(page).locator('h2').textContent(), 'dropped.exe');
            assert.deepEqual((await table(page)).map((r) => r.name), ['_QVSETUP.EXE']);
        });
    });

    // 128 MiB of a short repeated pattern and a short member: a small file, a long decode.
    let longFile = null;
    function longArchive() {
        if (longFile) return longFile;
        const content = Buffer.alloc(128 << 20);
        const pattern = Buffer.from('Setup copies the files of the program to your disk. ');
        for (let at = 0; at < content.length; at += pattern.length) pattern.copy(content, at);
        const source = writeScratch('long.txt', content);
        longFile = path.join(scratch, 'long.exe');
        execFileSync(path.join(binDir, 'qvwrite'), ['-o', longFile, `LONG.TXT=${source}`,
                                                    `SHORT.TXT=${writeScratch('short.txt', 'short')}`]);
        rmSync(source);
        return longFile;
    }

    // As soon as the worker first reports progress on the work the label names (so always while
    // that work is still going on), clicks Cancel, or drops the file of `bytes` (named `name`) on
    // the page.
    async function whenProgress(page, label, action) {
        await page.evaluate(([text, act]) => {
            const progress = document.getElementById('progress');
            const observer = new MutationObserver(() => {
                if (document.getElementById('progress-label').textContent !== text || !(progress.value > 0)) return;
                observer.disconnect();
                if (act.cancel) {
                    document.getElementById('cancel').click();
                    return;
                }
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(act.bytes)], act.name));
                document.getElementById('drop').dispatchEvent(
                    new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
            });
            observer.observe(progress, { attributes: true });
        }, [label, action]);
    }

    test('Cancel stops a long save; the page then saves again', async () => {
        const file = longArchive();
        await withPage(async (page) => {
            await loadFile(page, file);
            let downloads = 0;
            page.on('download', () => ++downloads);
            await whenProgress(page, 'Saving LONG.TXT', { cancel: true });
            await rowButton(page, 0).click();
            await page.locator('#status').filter({ hasText: 'Cancelled.' }).waitFor();
            assert.equal(await page.locator('#work').isHidden(), true);
            const saved = await download(page, rowButton(page, 1));
            assert.equal(saved.bytes.toString(), 'short');
            assert.equal(downloads, 1);
        });
    });

    test('a file dropped while another is being checked replaces it whole', async () => {
        const file = longArchive();
        const other = readFileSync(path.join(fixturesDir, plain.file));
        await withPage(async (page) => {
            await whenProgress(page, 'Checking LONG.TXT', { name: plain.file, bytes: [...other] });
            await page.locator('#file').setInputFiles(file);
            await section(page).locator('h2').filter({ hasText: plain.file }).waitFor();
            await page.locator('#status').filter({ hasText: 'Checked' }).waitFor();
            assert.equal(await page.locator('#status').textContent(),
                         `Checked: all ${plain.members.length} sound.`);
            assert.deepEqual((await table(page)).map((r) => [r.name, r.status]),
                             plain.members.map((m) => [shownName(m.name), 'ok']));
            assert.equal(await page.locator('#work').isHidden(), true);
        });
    });

    test('a large member shows its progress while it is saved', async () => {
        // A stored member of 6 MiB in full blocks: longer than one slice of the page's output.
        const size = 6 << 20;
        const content = Buffer.alloc(size);
        for (let i = 0; i < size; ++i) content[i] = (i * 2654435761) >>> 24;
        const blocks = [];
        for (let at = 0; at < size; at += 28668) blocks.push(content.subarray(at, at + 28668));
        const file = writeScratch('large.bin', archive([{ name: 'LARGE.BIN', flags: 0, original: size, blocks }]));
        await withPage(async (page) => {
            await loadFile(page, file);
            await page.evaluate(() => {
                window.progressSeen = [];
                new MutationObserver(() => {
                    const p = document.getElementById('progress');
                    window.progressSeen.push([p.value, p.max, document.getElementById('progress-label').textContent]);
                }).observe(document.getElementById('progress'), { attributes: true });
            });
            const saved = await download(page, rowButton(page, 0));
            assert.equal(sha256(saved.bytes), sha256(content));
            const seen = await page.evaluate(() => window.progressSeen);
            assert.ok(seen.some(([value, max, label]) => value > 0 && value < max && max === size &&
                                                          label === 'Saving LARGE.BIN'),
                      JSON.stringify(seen.slice(0, 5)));
            assert.equal(await page.locator('#work').isHidden(), true);
        });
    });
});

test('the page\'s files are all there', () => {
    for (const file of PageFiles) {
        if (file) assert.ok(existsSync(path.join(process.env.QV_WEB_DIR, file)), file);
    }
});

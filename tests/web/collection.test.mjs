// SPDX-License-Identifier: MIT
// The page at collection size, in a real browser: an archive of 100 000 members made here (its
// first rows, the rows in the document, the filter's answer), sorting, folders, previews, code
// page and archive offset, the exports, several files at once, names in the zip and a zip split
// below the size this browser saves, and the content policy the server sends.
// Run through tests/web/run.sh, which finds chromium and the test tools.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync,
         closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Policies } from '../../web/serve.mjs';
import { archive, binDir, dosDate, download, fixturesDir, loadFile, manifest, memberRows, openPage,
         rowButton, section, sha256, shownName, start, table } from './browser.mjs';

let env;
let scratch;

before(async () => {
    env = await start();
    scratch = mkdtempSync(path.join(tmpdir(), 'qvweb-collection-'));
});

after(async () => {
    await env?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function withPage(run, options = {}, query = '') {
    const context = await env.browser.newContext({ acceptDownloads: true, ...options });
    try {
        const page = await openPage(context, env.server.address + query);
        return await run(page, context);
    } finally {
        await context.close();
    }
}

function writeScratch(name, bytes) {
    const file = path.join(scratch, name);
    writeFileSync(file, bytes);
    return file;
}

const ascii = (text) => [...Buffer.from(text, 'latin1')];
const stored = (name, text, date) => ({ name, flags: 0, original: Buffer.byteLength(text, 'latin1'),
                                        blocks: [ascii(text)], date });

// Python's zipfile reads a zip back: [[name, sha256], ...], every CRC checked.
function readZip(bytes) {
    const file = writeScratch('read.zip', bytes);
    return JSON.parse(execFileSync('python3', ['-c', `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
`, file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// ---- 100 000 members ---------------------------------------------------------------------------

const Many = 100000;
const manyName = (i) => `DIR${String(i % 50).padStart(2, '0')}\\SUB${i % 7}\\FILE${i}.TXT`;
let manyFile = null;
function manyMembers() {
    manyFile ??= writeScratch('many.bin', archive(Array.from({ length: Many }, (_, i) =>
        stored(manyName(i), `member ${i}\r\n`, 0x20a56c15 + (i % 977)))));
    return manyFile;
}

describe('100 000 members', () => {
    test('first rows within 10 s, a window of rows, the filter within 100 ms', async () => {
        await withPage(async (page) => {
            const started = Date.now();
            await page.locator('#file').setInputFiles(manyMembers());
            await memberRows(page).first().waitFor();
            const firstRows = Date.now() - started;
            assert.ok(firstRows < 10000, `first rows after ${firstRows} ms`);
            // The page answers while the members are checked.
            await page.locator('#status').filter({ hasText: /^Checked/ }).waitFor({ timeout: 120000 });
            assert.equal(await page.locator('#status').textContent(), `Checked: all ${Many} sound.`);
            const rows = await page.locator('tr').count();
            assert.ok(rows <= 3000, `${rows} rows in the document`);
            assert.equal(await section(page).locator('table').getAttribute('aria-rowcount'), String(Many + 1));

            // The filter: a search box, its answer (case ignored) in the same task as the typing.
            const box = page.getByRole('searchbox', { name: 'Filter members' });
            await box.focus();
            const took = await page.evaluate(() => {
                const input = document.activeElement;
                const t0 = performance.now();
                input.value = 'file1234';
                input.dispatchEvent(new Event('input', { bubbles: true }));
                void document.body.offsetHeight;  // laid out
                return performance.now() - t0;
            });
            assert.ok(took < 100, `the filter took ${took} ms`);
            const expected = Array.from({ length: Many }, (_, i) => manyName(i))
                .filter((name) => name.toLowerCase().includes('file1234'));
            assert.deepEqual((await table(page)).map((r) => r.name), expected);
            assert.match(await section(page).locator('caption').textContent(),
                         new RegExp(`^${expected.length} of 100,000 members match`));
            await box.fill('');

            // The last member is reached by scrolling to the end of the table.
            await section(page).locator('.table-box').evaluate((b) => { b.scrollTop = b.scrollHeight; });
            await memberRows(page).filter({ hasText: manyName(Many - 1) }).waitFor();
            assert.ok(await page.locator('tr').count() <= 3000);
        });
    });

    test('sorting by a column, both ways, and back to archive order', async () => {
        await withPage(async (page) => {
            await loadFile(page, manyMembers());
            const header = (name) => section(page).getByRole('columnheader', { name });
            const names = async () => (await table(page)).slice(0, 3).map((r) => r.name);
            await header('Name').getByRole('button').click();
            assert.equal(await header('Name').getAttribute('aria-sort'), 'ascending');
            const sorted = Array.from({ length: Many }, (_, i) => manyName(i))
                .sort((x, y) => (x.toLowerCase() < y.toLowerCase() ? -1 : 1));
            assert.deepEqual(await names(), sorted.slice(0, 3));
            await header('Name').getByRole('button').click();
            assert.equal(await header('Name').getAttribute('aria-sort'), 'descending');
            assert.deepEqual(await names(), sorted.slice(-3).reverse());
            await header('Date').getByRole('button').click();
            assert.equal(await header('Date').getAttribute('aria-sort'), 'ascending');
            assert.equal(await header('Name').getAttribute('aria-sort'), null);
            const dates = (await table(page)).map((r) => r.date);
            assert.deepEqual(dates, [...dates].sort());
            assert.equal(dates[0], dosDate(0x20a56c15));
            await header('Date').getByRole('button').click();
            await header('Date').getByRole('button').click();
            assert.equal(await header('Date').getAttribute('aria-sort'), null);
            assert.deepEqual(await names(), [0, 1, 2].map(manyName));
        });
    });

    test('"Save all as .zip": one zip of every member, zip64 for their count, read back whole', async () => {
        await withPage(async (page) => {
            await loadFile(page, manyMembers());
            const saved = await download(page, section(page).locator('.save-all'));
            assert.equal(saved.name, 'many.zip');
            await page.locator('#status').filter({ hasText: /^Saved/ }).waitFor();
            assert.equal(await page.locator('#status').textContent(), 'Saved many.zip.');
            // More than 65 535 members: the count is in the zip64 end record.
            assert.equal(saved.bytes.readUInt32LE(saved.bytes.length - 22), 0x06054b50);
            assert.equal(saved.bytes.readUInt16LE(saved.bytes.length - 22 + 10), 0xffff);
            const read = readZip(saved.bytes);
            assert.equal(read.length, Many);
            read.forEach(([name, digest], i) => {
                assert.equal(name, manyName(i).replace(/\\/g, '/'));
                assert.equal(digest, sha256(`member ${i}\r\n`));
            });
        });
    });

    test('grouped by folder, a folder folds away', async () => {
        await withPage(async (page) => {
            await loadFile(page, manyMembers());
            await page.getByRole('searchbox', { name: 'Filter members' }).fill('dir07\\sub3\\');
            await page.getByLabel('Group by folder').check();
            const folder = section(page).getByRole('button', { name: /^DIR07\\SUB3: / });
            const count = Array.from({ length: Many }, (_, i) => manyName(i))
                .filter((n) => n.startsWith('DIR07\\SUB3\\')).length;
            assert.equal(await folder.locator('.folder-name').textContent(),
                         `DIR07\\SUB3: ${count.toLocaleString('en-US')} members`);
            assert.equal(await folder.getAttribute('aria-expanded'), 'true');
            assert.ok((await table(page)).every((r) => r.name.startsWith('DIR07\\SUB3\\')));
            await folder.click();
            assert.equal(await folder.getAttribute('aria-expanded'), 'false');
            assert.equal(await memberRows(page).count(), 0);
            await folder.click();
            assert.ok(await memberRows(page).count() > 0);
        });
    });
});

// ---- previews, code page, offset ------------------------------------------------------------

describe('members one by one', () => {
    const text = 'First line\r\nSecond line \x80 5\r\nThird\n';
    const binary = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 7) & 0xff));
    const file = () => writeScratch('preview.bin', archive([
        stored('DOCS\\READ.ME', text),
        { name: 'BIN\\DATA.BIN', flags: 0, original: binary.length, blocks: [[...binary]] },
    ]));

    test('Preview shows text as lines in the code page, or hex, and the SHA-256', async () => {
        await withPage(async (page) => {
            await loadFile(page, file());
            const options = await page.getByLabel('Code page').locator('option').evaluateAll(
                (list) => list.map((o) => o.value));
            assert.ok(options.includes('1252'), options.join());
            assert.equal(await page.getByLabel('Code page').inputValue(), '1252');

            await rowButton(page, 0, 'Preview').click();
            const dialog = page.getByRole('dialog');
            await dialog.waitFor();
            assert.equal(await dialog.getByRole('heading').textContent(), 'Preview of DOCS\\READ.ME');
            assert.equal(await dialog.locator('code.sha256').textContent(),
                         sha256(Buffer.from(text, 'latin1')));
            assert.deepEqual((await dialog.locator('pre').textContent()).split('\n'),
                             ['First line', 'Second line € 5', 'Third', '']);
            await dialog.getByRole('button', { name: 'Close' }).click();
            assert.equal(await dialog.isVisible(), false);

            await rowButton(page, 1, 'Preview').click();
            await dialog.waitFor();
            assert.equal(await dialog.locator('code.sha256').textContent(), sha256(binary));
            const lines = (await dialog.locator('pre').textContent()).split('\n');
            assert.equal(lines.length, Math.ceil(binary.length / 16));
            assert.match(lines[0], /^00000000  00 07 0e 15 1c 23 2a 31 38 3f 46 4d 54 5b 62 69 {2}/);
            assert.match(lines[1], /^00000010 /);
            await page.keyboard.press('Escape');
            assert.equal(await dialog.isVisible(), false);
        });
    });

    test('"Code page" 866 reads a Cyrillic DOS archive\'s names and text', async () => {
        // Cyrillic in code page 866: А to п at 0x80 to 0xAF, р to я at 0xE0 to 0xEF.
        const cp866 = (t) => String.fromCharCode(...[...t].map((c) => {
            const u = c.codePointAt(0);
            if (u >= 0x410 && u <= 0x43f) return u - 0x410 + 0x80;
            if (u >= 0x440 && u <= 0x44f) return u - 0x440 + 0xe0;
            return u;
        }));
        const body = 'Привет, мир\r\nВторая строка\r\n';
        const names = ['ДОКУМЕНТЫ\\Прочти меня.txt', 'Программа.exe'];
        const bytes = Buffer.from(cp866(body), 'latin1');
        const file = writeScratch('cyrillic.bin', archive([
            { name: cp866(names[0]), flags: 0, original: bytes.length, blocks: [[...bytes]] },
            stored(cp866(names[1]), 'MZ'),
        ]));
        await withPage(async (page) => {
            const options = await page.getByLabel('Code page').locator('option').evaluateAll(
                (list) => list.map((o) => o.value));
            for (const cp of ['1252', '437', '850', '866', '1250', '1251'])
                assert.ok(options.includes(cp), options.join());
            await loadFile(page, file);
            assert.notDeepEqual((await table(page)).map((r) => r.name), names);
            await page.getByLabel('Code page').selectOption('866');
            await memberRows(page).filter({ hasText: names[1] }).waitFor();
            await page.locator('#status').filter({ hasText: /^Checked/ }).waitFor();
            assert.deepEqual((await table(page)).map((r) => r.name), names);
            await rowButton(page, 0, 'Preview').click();
            const dialog = page.getByRole('dialog');
            await dialog.waitFor();
            assert.deepEqual((await dialog.locator('pre').textContent()).split('\n'),
                             ['Привет, мир', 'Вторая строка', '']);
            assert.equal(await dialog.locator('code.sha256').textContent(), sha256(bytes));
        });
    });

    test('Preview of a damaged member names the fault and gives no SHA-256', async () => {
        const bad = writeScratch('bad-preview.bin', archive([
            { name: 'SHORT.TXT', flags: 0, original: 10, blocks: [ascii('abc')] },
        ]));
        await withPage(async (page) => {
            await loadFile(page, bad);
            const status = (await table(page))[0].status;
            await rowButton(page, 0, 'Preview').click();
            const dialog = page.getByRole('dialog');
            await dialog.waitFor();
            assert.equal(await dialog.locator('code.sha256').textContent(), 'none: the member is damaged');
            assert.equal(await dialog.locator('dd').nth(2).textContent(), status);
            assert.equal(await dialog.locator('pre').textContent(), 'abc');
        });
    });

    test('"Archive offset": "auto" finds an archive behind an unknown front, a number opens it there', async () => {
        const front = Buffer.alloc(1000, 0x90);
        const bytes = Buffer.concat([front, readFileSync(path.join(fixturesDir, 'plain-archive.bin'))]);
        const fileName = writeScratch('odd-front.bin', bytes);
        const plain = manifest().find((f) => f.file === 'plain-archive.bin');
        await withPage(async (page) => {
            // "auto" finds it wherever it is.
            assert.equal(await page.getByLabel('Archive offset').inputValue(), 'auto');
            await loadFile(page, fileName);
            assert.equal((await section(page).locator('.info dd').nth(2).textContent()), 'from byte 1,000');
            await page.getByLabel('Archive offset').fill('1000');
            await page.getByLabel('Archive offset').press('Enter');
            await page.locator('#status').filter({ hasText: /^Checked/ }).waitFor();
            assert.deepEqual((await table(page)).map((r) => r.name), plain.members.map((m) => shownName(m.name)));
            assert.equal((await section(page).locator('.info dd').nth(2).textContent()), 'from byte 1,000');
            // A change of the field opens the files again.
            await page.getByLabel('Archive offset').fill('0x3e9');
            await page.getByLabel('Archive offset').press('Enter');
            await page.locator('#error').filter({ hasText: 'odd-front.bin: not an archive' }).waitFor();
            await page.getByLabel('Archive offset').fill('ten');
            await page.getByLabel('Archive offset').press('Enter');
            await page.locator('#error').filter({ hasText: 'Archive offset: "ten"' }).waitFor();
        });
    });
});

// ---- exports and several files ----------------------------------------------------------------

describe('listings and sets', () => {
    const fixture = () => manifest().find((f) => f.file === 'installer-compressed.exe');

    test('"Export CSV" gives a line per member, "Export JSON" an entry per member', async () => {
        await withPage(async (page) => {
            await loadFile(page, path.join(fixturesDir, 'installer-compressed.exe'));
            const { members } = fixture();
            const csv = await download(page, section(page).getByRole('button', { name: 'Export CSV' }));
            assert.equal(csv.name, 'installer-compressed.csv');
            const lines = csv.bytes.toString('utf8').split('\r\n');
            assert.equal(lines[0], 'index,name,size,packed,date,method,status,setup,header_offset');
            assert.equal(lines.length, members.length + 2);
            assert.equal(lines.at(-1), '');
            members.forEach((m, i) => {
                assert.equal(lines[i + 1].split(',').slice(0, 7).join(','),
                             [i + 1, shownName(m.name), m.original_size, m.packed_size, dosDate(m.dos_datetime),
                              m.flags & 1 ? 'compressed' : 'stored', 'ok'].join(','));
            });
            const json = await download(page, section(page).getByRole('button', { name: 'Export JSON' }));
            assert.equal(json.name, 'installer-compressed.json');
            const entries = JSON.parse(json.bytes.toString('utf8'));
            assert.deepEqual(entries.map((e) => [e.index, e.name, e.size, e.packed, e.date, e.status, e.setup]),
                             members.map((m, i) => [i + 1, shownName(m.name), m.original_size, m.packed_size,
                                                    dosDate(m.dos_datetime), 'ok', i === 1]));
        });
    });

    test('names a spreadsheet would run as formulas are text in the CSV, as stored in the JSON', async () => {
        const names = ['=HYPERLINK("x").TXT', '+1.TXT', '-2.TXT', '@SUM.TXT', 'A=B.TXT'];
        const file = writeScratch('formulas.bin', archive(names.map((n) => stored(n, 'x'))));
        await withPage(async (page) => {
            await loadFile(page, file);
            const csv = await download(page, section(page).getByRole('button', { name: 'Export CSV' }));
            const lines = csv.bytes.toString('utf8').split('\r\n');
            assert.deepEqual(lines.slice(1, 6).map((l) => l.split(',')[1]),
                             ['"\'=HYPERLINK(""x"").TXT"', "'+1.TXT", "'-2.TXT", "'@SUM.TXT", 'A=B.TXT']);
            const json = await download(page, section(page).getByRole('button', { name: 'Export JSON' }));
            assert.deepEqual(JSON.parse(json.bytes.toString('utf8')).map((e) => e.name), names);
        });
    });

    test('several files at once: a section for each, headed by its name', async () => {
        const files = ['installer-compressed.exe', 'plain-archive.bin', 'installer-stored.exe'];
        const fixtures = manifest();
        await withPage(async (page) => {
            await loadFile(page, files.map((f) => path.join(fixturesDir, f)));
            const total = files.reduce((n, f) => n + fixtures.find((x) => x.file === f).members.length, 0);
            assert.equal(await page.locator('#status').textContent(), `Checked 3 files: all ${total} sound.`);
            assert.deepEqual(await page.locator('section.archive h2').allTextContents(), files);
            for (const [n, f] of files.entries()) {
                const region = page.getByRole('region', { name: f });
                assert.equal(await region.count(), 1);
                assert.deepEqual((await table(page, n)).map((r) => r.name),
                                 fixtures.find((x) => x.file === f).members.map((m) => shownName(m.name)));
            }
            // The filter answers in every section.
            await page.getByRole('searchbox', { name: 'Filter members' }).fill('readme');
            assert.deepEqual(await Promise.all(files.map(async (f, n) => (await table(page, n)).length)), [1, 1, 0]);
            const saved = await download(page, rowButton(page, 0, 'Save', 1));
            assert.equal(saved.name, 'README.TXT');
            assert.equal(sha256(saved.bytes), fixtures.find((x) => x.file === files[1]).members[0].sha256);
        });
    });

    test('at 640 px the caption runs across the table, not a word a line', async () => {
        await withPage(async (page) => {
            await loadFile(page, path.join(fixturesDir, 'installer-compressed.exe'));
            const { caption, table: width, line } = await section(page).locator('caption').evaluate((c) => ({
                caption: c.getBoundingClientRect(), table: c.closest('table').getBoundingClientRect().width,
                line: parseFloat(getComputedStyle(c).lineHeight) || 24,
            }));
            assert.ok(caption.width >= width * 0.9, `caption ${caption.width} px of ${width}`);
            assert.ok(caption.height <= line * 2 + 20, `caption ${caption.height} px high`);
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `the page is ${overflow} px wider than the screen`);
        }, { viewport: { width: 640, height: 800 } });
    });
});

// ---- the zip ---------------------------------------------------------------------------------

describe('the zip', () => {
    test('names that Windows would misread are cleaned, and the page names each change', async () => {
        const members = [
            stored('C:C:\\x\\drive2.txt', 'drive'),
            stored('file.txt:stream', 'stream'),
            stored('CON', 'con'),
            stored('aux.txt', 'aux'),
            stored('DIR\\lpt1.log', 'lpt'),
            stored('a\\..\\..\\b.txt', 'dots'),
            stored('plain\\ok.txt', 'ok'),
        ];
        const file = writeScratch('names.bin', archive(members));
        await withPage(async (page) => {
            await loadFile(page, file);
            const saved = await download(page, section(page).locator('.save-all'));
            const names = readZip(saved.bytes);
            assert.deepEqual(names, [
                ['x/drive2.txt', sha256('drive')],
                ['file.txt_stream', sha256('stream')],
                ['_CON', sha256('con')],
                ['_aux.txt', sha256('aux')],
                ['DIR/_lpt1.log', sha256('lpt')],
                ['a/b.txt', sha256('dots')],
                ['plain/ok.txt', sha256('ok')],
            ]);
            const status = await page.locator('#status').textContent();
            assert.match(status, /^Saved names\.zip\. 6 names changed for Windows: C:C:\\x\\drive2\.txt as x\/drive2\.txt \(the name starts with a drive letter\);/);
            // The reasons are the library's, as qvarc's extraction refuses the same names.
            assert.match(status, /; CON as _CON \(the name has a device name part \(CON, PRN, AUX, NUL, COM0 to COM9/);
            assert.match(status, /; aux\.txt as _aux\.txt \(the name has a device name part /);
        });
    });

    test('a zip that would reach the limit comes as several zips, each whole, and says so', async () => {
        const size = 300 << 10;
        const big = (n) => ({ name: `PART\\BIG${n}.BIN`, flags: 0, original: size,
                              blocks: Array.from({ length: Math.ceil(size / 28000) }, (_, k) =>
                                  Array.from({ length: Math.min(28000, size - k * 28000) }, (_, j) => (n + k + j) & 0xff)) });
        const members = [big(1), big(2), big(3), stored('SMALL.TXT', 'small')];
        const contents = members.map((m) => Buffer.concat(m.blocks.map((b) => Buffer.from(b))));
        const file = writeScratch('set.bin', archive(members));
        // 700 KiB: two of the large members fit in a zip, not three.
        await withPage(async (page) => {
            await loadFile(page, file);
            const downloads = [];
            page.on('download', (d) => downloads.push(d));
            await section(page).locator('.save-all').click();
            await page.locator('#status').filter({ hasText: /^Saved/ }).waitFor();
            assert.equal(await page.locator('#status').textContent(),
                         'Saved 2 zips, each below 2 GiB, the most this browser saves in one file: set-1.zip, set-2.zip.');
            assert.deepEqual(downloads.map((d) => d.suggestedFilename()), ['set-1.zip', 'set-2.zip']);
            const read = [];
            for (const d of downloads) read.push(...readZip(readFileSync(await d.path())));
            assert.deepEqual(read, members.map((m, i) => [m.name.replace(/\\/g, '/'), sha256(contents[i])]));
        }, {}, `?zip-limit=${700 << 10}`);
    });

    // Two members of 1.1 GiB (a short text repeated, so that the archive is small): 2.2 GiB in
    // all, more than this browser can hold in one file or, in a window that keeps nothing on
    // disk, in all its files at once.
    const qvwrite = path.join(binDir, 'qvwrite');
    test('all members past 2 GiB: zips below 2 GiB, each read back whole', {
        skip: !existsSync(qvwrite) && `${qvwrite} was not built`, timeout: 600000,
    }, async () => {
        const member = 1100 << 20;
        const source = path.join(scratch, 'half.txt');
        const line = Buffer.from('Setup copies the files of the program to your disk.\r\n');
        const chunk = Buffer.alloc(1 << 20);
        for (let at = 0; at < chunk.length; at += line.length) line.copy(chunk, at);
        const fd = openSync(source, 'w');
        for (let at = 0; at < member; at += chunk.length) writeSync(fd, chunk);
        closeSync(fd);
        const file = path.join(scratch, 'twice.exe');
        execFileSync(qvwrite, ['-o', file, `DISK1\\HALF.TXT=${source}`, `DISK2\\HALF.TXT=${source}`]);
        rmSync(source);
        await withPage(async (page) => {
            await loadFile(page, file);
            const downloads = [];
            page.on('download', (d) => downloads.push(d));
            await section(page).locator('.save-all').click();
            await page.waitForFunction(() => !/^Saving/.test(document.getElementById('status').textContent),
                                       null, { timeout: 300000 });
            assert.equal(await page.locator('#error').textContent(), '');
            assert.equal(await page.locator('#status').textContent(),
                         'Saved 2 zips, each below 2 GiB, the most this browser saves in one file: twice-1.zip, twice-2.zip.');
            const read = [];
            for (const d of downloads) {
                assert.equal(await d.failure(), null);
                read.push(JSON.parse(execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.file_size] for i in z.infolist()]))
`, await d.path()], { encoding: 'utf8' })));
            }
            assert.deepEqual(read, [[['DISK1/HALF.TXT', member]], [['DISK2/HALF.TXT', member]]]);
        });
        rmSync(file);
    });

    test('a member too large for a zip of its own is left out and named', async () => {
        const file = writeScratch('large-one.bin', archive([
            { name: 'HUGE.BIN', flags: 0, original: 40000, blocks: [Array(20000).fill(1), Array(20000).fill(2)] },
            stored('SMALL.TXT', 'small'),
        ]));
        await withPage(async (page) => {
            await loadFile(page, file);
            const saved = await download(page, section(page).locator('.save-all'));
            assert.deepEqual(readZip(saved.bytes), [['SMALL.TXT', sha256('small')]]);
            assert.equal(await page.locator('#error').textContent(),
                         'Left out of large-one.zip, too large for a zip this browser can save: HUGE.BIN (40,000 bytes: save it on its own)');
        }, {}, '?zip-limit=30000');
    });
});

// ---- the content policy ------------------------------------------------------------------------

describe('content policy', () => {
    // Another origin: a server on another port that any page may read, and that frames the page.
    let other;
    before(async () => {
        other = createServer((request, response) => {
            if (request.url === '/frame') {
                response.writeHead(200, { 'Content-Type': 'text/html' })
                    .end(`<!DOCTYPE html><iframe src="${env.server.address}"></iframe>`);
            } else {
                response.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' }).end('open');
            }
        });
        await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    });
    after(() => new Promise((resolve) => other.close(resolve)));
    const otherAddress = () => `http://127.0.0.1:${other.address().port}/`;

    test('the page, its worker and the service worker each get their policy as a header', async () => {
        for (const [file, policy] of [['', Policies.page], ['index.html', Policies.page],
                                      ['worker.js', Policies.worker], ['sw.js', Policies.serviceWorker]]) {
            const response = await fetch(env.server.address + file);
            assert.equal(response.headers.get('content-security-policy'), policy, file);
            assert.match(policy, /frame-ancestors 'none'/);
            assert.equal(response.headers.get('x-frame-options'), 'DENY');
        }
        assert.match(Policies.worker, /default-src 'none'/);
    });

    test('the worker reaches no other origin; the page cannot be framed', async () => {
        await withPage(async (page) => {
            await loadFile(page, path.join(fixturesDir, 'plain-archive.bin'));
            const [worker] = page.workers();
            assert.ok(worker, 'the page has a worker');
            const reach = (url) => worker.evaluate((u) => fetch(u).then((r) => `status ${r.status}`,
                                                                        (e) => `refused: ${e.name}`), url);
            assert.match(await reach(otherAddress()), /^refused/);
            assert.equal(await reach(`${env.server.address}icon.svg`), 'status 200');
            // Only the policy stands in the way: the other server answers anyone.
            assert.equal((await fetch(otherAddress())).status, 200);

            const framing = await page.context().newPage();
            await framing.goto(`${otherAddress()}frame`);
            await framing.waitForLoadState('load');
            const child = framing.frames().find((f) => f !== framing.mainFrame());
            const shown = await child.evaluate(() => Boolean(document.getElementById('file'))).catch(() => false);
            assert.equal(shown, false, 'the page appeared in a frame of another origin');
        });
    });
});

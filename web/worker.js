// SPDX-License-Identifier: MIT
// The page's worker: holds the open archives and does the long work (checks, extraction, the
// zip, previews) off the page's thread.
//
// Requests: {op: 'open', id, file, offset, codepage}, {op: 'close', id}, {op: 'check', id},
//           {op: 'save', id, index}, {op: 'zip', id, name, limit},
//           {op: 'preview', id, index, codepage, limit}.
// Answers:  {op: 'opened', id, info, members} | {op: 'progress', done, total, label}
//           | {op: 'checked', id, results: [[index, problem], ...]}
//           | {op: 'saved', blob, name, size, left, renamed} (a zip too large for one file comes
//             as several, each a zip of its own) | {op: 'preview', ...} | {op: 'failed', message};
//           every answer to a request ends with done: true.
import { ArchiveError, codePages, libraryVersion, openArchive, toUtf8 } from './quorvane.js';
import { FileLimit, NotKept, ZipWriter, cleanPath, readBack, saveName } from './zip.js';

const archives = new Map();

// Gathers a member's output into a Blob a large slice at a time: each slice is copied into a
// Blob of its own as it comes, so that one buffer serves for every slice and the browser can
// move the bytes out of the worker's memory while the rest is still being decoded.
const BlobSlice = 16 << 20;
function extractToBlob(archive, index, options) {
    const blobs = [];
    const crc = archive.extractSlices(index, (slice) => blobs.push(new Blob([slice])),
                                      { ...options, sliceSize: BlobSlice, reuse: true });
    return { blob: new Blob(blobs, { type: 'application/octet-stream' }), crc };
}

// A member's output for the zip, which gathers small parts itself: a member smaller than a
// slice as a copy of its bytes, a larger one as Blobs a slice at a time (out of the worker's
// memory as it is decoded), as extractToBlob makes them.
function extractParts(archive, member, options) {
    const parts = [];
    const small = sizeOf(member) < BlobSlice;
    const crc = archive.extractSlices(member.index,
                                      (slice) => parts.push(small ? slice.slice() : new Blob([slice])),
                                      { ...options, sliceSize: BlobSlice, reuse: true });
    return { parts, crc };
}

let lastProgress = 0;
function progress(label, done, total) {
    const now = performance.now();
    if (done < total && now - lastProgress < 50) return;
    lastProgress = now;
    postMessage({ op: 'progress', label, done, total });
}

// What the page needs of a member (the stored bytes of its name stay here).
function publicMember(member) {
    const { rawName, ...rest } = member;
    return rest;
}

function archiveOf(id) {
    const archive = archives.get(id);
    if (!archive) throw new Error('no archive is open');
    return archive;
}

const sizeOf = (member) => Math.max(0, member.originalSize);

// Which members go into which zip: each zip below `limit` bytes. A member too large for a zip
// of its own is in none.
function planZips(members, limit) {
    const plan = [];
    let zip = new ZipWriter();
    let part = [];
    const tooLarge = [];
    for (const member of members) {
        const { path } = cleanPath(member.name, member.index);
        if (new ZipWriter().sizeWith(path, sizeOf(member)) > limit) {
            tooLarge.push(member);
            continue;
        }
        if (zip.sizeWith(path, sizeOf(member)) > limit) {
            plan.push(part);
            zip = new ZipWriter();
            part = [];
        }
        zip.add(path, 0, 0, sizeOf(member), []);
        part.push(member);
    }
    if (part.length || !plan.length) plan.push(part);
    return { plan, tooLarge };
}

const ops = {
    async open({ id, file, offset, codepage }) {
        archives.get(id)?.close();
        archives.delete(id);
        const archive = await openArchive(file, { offset, codepage });
        archives.set(id, archive);
        postMessage({ op: 'opened', id, info: archive.info, members: archive.members.map(publicMember) });
    },

    close({ id }) {
        archives.get(id)?.close();
        archives.delete(id);
    },

    // The results go to the page in batches, a few a second: one message per member would keep
    // the page's thread busy with messages for an archive of many members.
    check({ id }) {
        const archive = archiveOf(id);
        const members = archive.members;
        const total = members.reduce((sum, m) => sum + sizeOf(m), 0);
        let before = 0;
        let results = [];
        let sent = performance.now();
        for (const member of members) {
            const problem = archive.check(member.index, {
                onProgress: (done) => progress(`Checking ${member.name}`, before + done, total),
            });
            before += sizeOf(member);
            results.push([member.index, problem]);
            const now = performance.now();
            if (now - sent > 100) {
                postMessage({ op: 'checked', id, results });
                progress(`Checking ${member.name}`, before, total);
                results = [];
                sent = now;
            }
        }
        postMessage({ op: 'checked', id, results });
    },

    save({ id, index }) {
        const archive = archiveOf(id);
        const member = archive.members[index];
        const { blob } = extractToBlob(archive, index, {
            onProgress: (done, total) => progress(`Saving ${member.name}`, done, total),
        });
        postMessage({ op: 'saved', blob, name: saveName(member.name, index), left: [], renamed: [] });
    },

    // Zip `part` (from 1) of the members: one zip, or several when one would reach the size this
    // browser saves. The zip is read back here, then handed over as an address of this worker's
    // (so that it is gone with the worker: the page ends this worker before it asks for the next
    // zip, and the browser has room for it).
    async zip({ id, name, limit, part = 1 }) {
        const archive = archiveOf(id);
        const members = archive.members;
        const { plan, tooLarge } = planZips(members, Math.min(limit ?? FileLimit, FileLimit));
        const left = part > 1 ? [] : tooLarge.map((m) => ({
            name: m.name, tooLarge: true,
            problem: `${m.originalSize.toLocaleString('en-US')} bytes: save it on its own`,
        }));
        const these = plan[part - 1] ?? [];
        const total = these.reduce((sum, m) => sum + sizeOf(m), 0);
        const zip = new ZipWriter();
        const renamed = [];
        let before = 0;
        for (const member of these) {
            try {
                const { parts, crc } = extractParts(archive, member, {
                    crc: true,
                    onProgress: (done) => progress(`Packing ${member.name}`, before + done, total),
                });
                const { path, reason } = cleanPath(member.name, member.index, member.unsafeReason);
                const stored = zip.add(path, member.dosDateTime, crc, member.originalSize, parts);
                if (reason || stored !== path) {
                    renamed.push({ name: member.name, path: stored, reason: reason ?? 'a member before it has that name' });
                }
            } catch (error) {
                left.push({ name: member.name, problem: error.message });
            }
            before += sizeOf(member);
        }
        const blob = zip.finish();
        const fileName = plan.length > 1 ? `${name.replace(/\.zip$/i, '')}-${part}.zip` : name;
        await readBack(blob, fileName);
        const url = URL.createObjectURL(blob);
        setTimeout(() => URL.revokeObjectURL(url), 60_000);
        postMessage({ op: 'saved', url, size: blob.size, name: fileName, part, parts: plan.length,
                      count: zip.count, left, renamed });
    },

    // The first `limit` bytes of a member, whether they read as text, the text in `codepage`,
    // and the SHA-256 of the whole member.
    async preview({ id, index, codepage, limit }) {
        const archive = archiveOf(id);
        const member = archive.members[index];
        const head = new Uint8Array(Math.min(limit, sizeOf(member)));
        let at = 0;
        let sha256 = null;
        let problem = null;
        let unhashed = null;
        const take = (slice) => {
            if (at < head.length) {
                const part = slice.subarray(0, head.length - at);
                head.set(part, at);
                at += part.length;
            }
        };
        const onProgress = (done, total) => progress(`Reading ${member.name}`, done, total);
        try {
            sha256 = await archive.extractSlices(index, take, { sha256: true, reuse: true, onProgress });
        } catch (error) {
            if (error instanceof ArchiveError) {
                problem = error.message;
            } else {
                // The member too large to hash whole here, or no Web Crypto: the head alone.
                unhashed = error.message;
                at = 0;
                try {
                    archive.extractSlices(index, take, { reuse: true, onProgress });
                } catch (again) {
                    problem = again.message;
                }
            }
        }
        const bytes = head.subarray(0, at);
        const text = looksLikeText(bytes) ? await toUtf8(bytes, codepage) : null;
        postMessage({ op: 'preview', id, index, size: sizeOf(member), bytes, text, sha256, problem,
                      unhashed });
    },
};

// Text when no byte is a zero and at most one in a hundred is a control other than tab, line
// feed, form feed, carriage return and the end-of-file mark of DOS.
function looksLikeText(bytes) {
    let controls = 0;
    for (const b of bytes) {
        if (b === 0) return false;
        if (b < 0x20 && b !== 9 && b !== 10 && b !== 12 && b !== 13 && b !== 26) ++controls;
    }
    return controls * 100 <= bytes.length;
}

Promise.all([libraryVersion(), codePages()]).then(
    ([version, pages]) => postMessage({ op: 'version', version, pages }),
    (error) => postMessage({ op: 'broken', message: error.message }));

onmessage = async ({ data }) => {
    // The first progress of every request is shown, however soon the one before ended.
    lastProgress = 0;
    try {
        await ops[data.op](data);
        postMessage({ op: data.op, done: true });
    } catch (error) {
        postMessage({ op: 'failed', request: data.op, message: error.message, done: true,
                      notKept: error instanceof NotKept });
    }
};

// SPDX-License-Identifier: MIT
// The page's worker: holds the open archive and does the long work (checks, extraction, the
// zip) off the page's thread.
//
// Requests: {op: 'open', file}, {op: 'check'}, {op: 'save', index}, {op: 'zip', name}.
// Answers:  {op: 'opened', info, members} | {op: 'progress', done, total, label}
//           | {op: 'checked', index, problem} | {op: 'saved', blob, name, left}
//           | {op: 'failed', message}; every answer to a request ends with done: true.
import { libraryVersion, openArchive } from './quorvane.js';
import { ZipWriter, safePath, saveName } from './zip.js';

let archive = null;

// Gathers a member's output into a Blob a large slice at a time: each slice is copied into a
// Blob of its own as it comes, so that one buffer serves for every slice and the browser can
// move the bytes out of the worker's memory while the rest is still being decoded.
const BlobSlice = 16 << 20;
function extractToBlob(index, options) {
    const blobs = [];
    const crc = archive.extractSlices(index, (slice) => blobs.push(new Blob([slice])),
                                      { ...options, sliceSize: BlobSlice, reuse: true });
    return { blob: new Blob(blobs, { type: 'application/octet-stream' }), crc };
}

let lastProgress = 0;
function progress(label, done, total) {
    const now = performance.now();
    if (done < total && now - lastProgress < 50) return;
    lastProgress = now;
    postMessage({ op: 'progress', label, done, total });
}

function publicMember(member) {
    const { rawName, ...rest } = member;
    return { ...rest, rawName: Array.from(rawName) };
}

const ops = {
    async open({ file }) {
        archive?.close();
        archive = null;
        archive = await openArchive(file);
        postMessage({ op: 'opened', info: archive.info, members: archive.members.map(publicMember) });
    },

    check() {
        const members = archive.members;
        const total = members.reduce((sum, m) => sum + Math.max(0, m.originalSize), 0);
        let before = 0;
        for (const member of members) {
            const problem = archive.check(member.index, {
                onProgress: (done) => progress(`Checking ${member.name}`, before + done, total),
            });
            before += Math.max(0, member.originalSize);
            postMessage({ op: 'checked', index: member.index, problem });
        }
    },

    save({ index }) {
        const member = archive.members[index];
        const { blob } = extractToBlob(index, {
            onProgress: (done, total) => progress(`Saving ${member.name}`, done, total),
        });
        postMessage({ op: 'saved', blob, name: saveName(member.name, index), left: [] });
    },

    zip({ name }) {
        const zip = new ZipWriter();
        const left = [];
        const total = archive.members.reduce((sum, m) => sum + Math.max(0, m.originalSize), 0);
        let before = 0;
        for (const member of archive.members) {
            try {
                const { blob, crc } = extractToBlob(member.index, {
                    crc: true,
                    onProgress: (done) => progress(`Packing ${member.name}`, before + done, total),
                });
                zip.add(safePath(member.name, member.index), member.dosDateTime, crc,
                        member.originalSize, [blob]);
            } catch (error) {
                left.push({ name: member.name, problem: error.message });
            }
            before += Math.max(0, member.originalSize);
        }
        postMessage({ op: 'saved', blob: zip.finish(), name, left });
    },
};

libraryVersion().then((version) => postMessage({ op: 'version', version }),
                      (error) => postMessage({ op: 'broken', message: error.message }));

onmessage = async ({ data }) => {
    try {
        if (data.op !== 'open' && !archive) throw new Error('no archive is open');
        await ops[data.op](data);
        postMessage({ op: data.op, done: true });
    } catch (error) {
        postMessage({ op: 'failed', request: data.op, message: error.message, done: true });
    }
};

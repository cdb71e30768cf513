// SPDX-License-Identifier: MIT
// libquorvane in the browser: a small module around the WebAssembly build of the library.
//
//   import { openArchive } from './quorvane.js';
//   const archive = await openArchive(fileOrArrayBuffer);
//   archive.info;                       // where the archive starts, its front, setup member, warnings
//   archive.members;                    // one record per member, in archive order
//   archive.check(i);                   // null when member i is sound, else what is wrong with it
//   const bytes = archive.extract(i);   // member i as one Uint8Array
//   archive.extractSlices(i, (slice) => ...);  // or in slices, for large members
//   archive.close();
//   codePages();                        // the code pages this build converts names and text in
//   toUtf8(bytes, 437);                 // bytes in a code page as a string
//
// The archive's bytes are read where they are: from the ArrayBuffer as given, or from a Blob
// (a File), which is read into memory once when it is opened; a very large one is read a window
// at a time instead, when the module runs in a worker, where Blobs can be read synchronously.
// The output comes from the module's memory in slices and is copied once, into the caller's
// slices or array (or not at all, where the caller takes each slice at once). Faults carry the library's own message texts, the same as the command-line
// tools print.
import createModule from './qvwasm.js';

// A Blob (a File) up to this size is read once, whole, when it is opened: one read of a Blob
// costs far less than many. A larger one is read a window at a time.
const WholeFileLimit = 512 << 20;
const ReadWindow = 16 << 20;
// Output handed to extractSlices callers at a time.
const SliceSize = 1 << 20;
const LauncherName = '_qvsetup.exe';
// qv_member.status bits of the library.
const MemberLauncherSees = 0x1;
const MemberLauncherPicks = 0x2;
const MemberLauncherReaches = 0x4;

let modulePromise = null;
function loadModule() {
    modulePromise ??= createModule().then((module) => {
        module.readers = new Map();
        module.sinks = new Map();
        return module;
    });
    return modulePromise;
}

export class ArchiveError extends Error {
    constructor(message) {
        super(message);
        this.name = 'ArchiveError';
    }
}

// A synchronous reader of `size` bytes: read(offset, count) gives a Uint8Array of up to count
// bytes (fewer only at the end).
function memoryReader(bytes) {
    return { size: bytes.length, read: (offset, count) => bytes.subarray(offset, offset + count) };
}

function blobReader(blob, readWindow) {
    const reader = new FileReaderSync();
    let start = 0;
    let window = new Uint8Array(0);
    return {
        size: blob.size,
        read(offset, count) {
            if (offset < start || offset + count > start + window.length) {
                const end = Math.min(blob.size, offset + Math.max(count, readWindow));
                window = new Uint8Array(reader.readAsArrayBuffer(blob.slice(offset, end)));
                start = offset;
            }
            return window.subarray(offset - start, offset - start + count);
        },
    };
}

async function readerFor(source, wholeFileLimit, readWindow) {
    if (source instanceof ArrayBuffer) return memoryReader(new Uint8Array(source));
    if (ArrayBuffer.isView(source)) {
        return memoryReader(new Uint8Array(source.buffer, source.byteOffset, source.byteLength));
    }
    if (typeof Blob !== 'undefined' && source instanceof Blob) {
        if (source.size > wholeFileLimit && typeof FileReaderSync !== 'undefined') {
            return blobReader(source, readWindow);
        }
        return memoryReader(new Uint8Array(await source.arrayBuffer()));
    }
    throw new TypeError('openArchive takes an ArrayBuffer, a typed array, a Blob or a File');
}

// What stands in front of the archive, from the first bytes of the file.
export function describeFront(head, archiveOffset) {
    if (archiveOffset === 0) return { kind: 'none', text: 'none: the file is a bare archive' };
    const text = new TextDecoder('latin1').decode(head);
    const isLauncher = text.includes('Quorvane Setup') && text.toLowerCase().includes(LauncherName);
    if (head[0] !== 0x4d || head[1] !== 0x5a) {
        return { kind: 'other', text: `${archiveOffset} bytes that are not a program` };
    }
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const header = head.length >= 0x40 ? view.getUint32(0x3c, true) : 0;
    const signature = header > 0 && header + 6 <= head.length
        ? String.fromCharCode(head[header], head[header + 1]) : '';
    const launcher = (what) => isLauncher ? `the setup launcher for ${what}`
                                          : `a program for ${what}, not the setup launcher`;
    if (signature === 'NE') return { kind: isLauncher ? 'launcher-16' : 'ne', text: launcher('16-bit Windows') };
    if (signature === 'PE' && head[header + 2] === 0 && head[header + 3] === 0) {
        const machine = view.getUint16(header + 4, true);
        if (machine === 0x8664) {
            return { kind: isLauncher ? 'launcher-x86_64' : 'pe', text: launcher('64-bit Windows (x86-64)') };
        }
        if (machine === 0x014c) {
            return { kind: isLauncher ? 'launcher-i686' : 'pe', text: launcher('32-bit Windows (i686)') };
        }
        return { kind: 'pe', text: 'a Windows program for another processor' };
    }
    return { kind: 'mz', text: 'a DOS or Windows program of an unknown kind' };
}

class Archive {
    constructor(module, handle, reader, key) {
        this.module = module;
        this.handle = handle;
        this.reader = reader;
        this.key = key;
        this.members = this.readMembers();
        this.info = this.readInfo();
    }

    readMembers() {
        const m = this.module;
        const count = m._qvweb_count(this.handle);
        const members = [];
        const record = m._qvweb_record();
        for (let i = 0; i < count; ++i) {
            m._qvweb_member(this.handle, i);
            const words = new Int32Array(m.HEAP8.buffer, record, 13);
            const name = m.UTF8ToString(words[8], words[9]);
            const rawName = m.HEAPU8.slice(words[10], words[10] + words[11]);
            members.push({
                index: i,
                name,
                rawName,
                flags: words[0] & 0xff,
                compressed: (words[0] & 1) !== 0,
                dosDateTime: words[1] >>> 0,
                date: formatDosDateTime(words[1] >>> 0),
                originalSize: words[2],
                packedSize: words[3],
                headerOffset: words[4] + words[5] * 0x100000000,
                launcherSees: (words[6] & MemberLauncherSees) !== 0,
                launcherPicks: (words[6] & MemberLauncherPicks) !== 0,
                launcherReaches: (words[6] & MemberLauncherReaches) !== 0,
                problem: words[7] ? m.UTF8ToString(words[7]) : null,
                // Why the library would not extract the member below a folder, or null.
                unsafeReason: words[12] ? m.UTF8ToString(words[12]) : null,
            });
        }
        return members;
    }

    readInfo() {
        const m = this.module;
        const record = m._qvweb_record();
        m._qvweb_info(this.handle);
        const words = new Int32Array(m.HEAP8.buffer, record, 8);
        const offset = words[0] + words[1] * 0x100000000;
        const trailing = words[2] + words[3] * 0x100000000;
        const problem = words[4] ? m.UTF8ToString(words[4]) : null;
        const setupIndex = this.members.findIndex((member) => member.launcherPicks);
        const setup = setupIndex < 0 ? null : this.members[setupIndex];
        const head = this.reader.read(0, Math.min(offset, 1 << 16));
        const warnings = [];
        if (problem) warnings.push(problem);
        if (!setup) warnings.push(`no member is ${LauncherName}: the launcher has nothing to start`);
        if (setup && !setup.launcherReaches) {
            warnings.push(`${setup.name} lies beyond 2 GiB, where the launcher cannot reach it`);
        }
        for (const member of this.members) {
            if (member !== setup && baseName(member.name).toLowerCase() === LauncherName) {
                warnings.push(`${member.name} also matches ${LauncherName}; the launcher takes the first, ${setup.name}`);
            }
        }
        if (trailing > 0) warnings.push(`${trailing} bytes follow the end of the archive`);
        let originalTotal = 0;
        let packedTotal = 0;
        for (const member of this.members) {
            originalTotal += member.originalSize;
            packedTotal += member.packedSize;
        }
        return {
            size: this.reader.size,
            offset,
            front: describeFront(head, offset),
            count: this.members.length,
            originalTotal,
            packedTotal,
            setupIndex,
            trailingBytes: trailing,
            problem,
            warnings,
        };
    }

    // null when member `index` decodes soundly, else the library's text for its fault.
    check(index, { onProgress } = {}) {
        return this.run(index, 0, 0, null, onProgress);
    }

    // Member `index` in slices of `sliceSize` bytes (the last one shorter): onSlice(Uint8Array)
    // for each, in order. Each slice is the caller's to keep, or with `reuse` only valid until
    // onSlice returns: then one buffer serves for all slices, which spares the cost of fresh
    // memory for every slice (a caller that copies them anyway, into a Blob say, wants this).
    // Returns the CRC-32 of the whole member when `crc` is true. With `sha256` it returns a
    // Promise of the member's SHA-256 as 64 hexadecimal digits ({crc, sha256} when both are asked
    // for), from the browser's Web Crypto, which hashes the member whole: its bytes are gathered
    // for that. Throws ArchiveError with the library's text when the member is damaged; the
    // slices handed out until then are only part of the member.
    extractSlices(index, onSlice, { onProgress, crc = false, sha256 = false,
                                    sliceSize = SliceSize, reuse = false } = {}) {
        const whole = sha256 ? new Uint8Array(Math.max(0, this.members[index]?.originalSize ?? 0)) : null;
        let at = 0;
        const fault = this.run(index, crc ? 1 : 0, whole ? sliceSize || SliceSize : sliceSize, (view) => {
            if (whole) {
                whole.set(view, at);
                at += view.length;
            }
            onSlice(reuse ? view : view.slice());
        }, onProgress);
        if (fault) throw new ArchiveError(fault);
        const crcValue = this.module._qvweb_crc() >>> 0;
        if (!whole) return crc ? crcValue : undefined;
        return sha256Hex(whole.subarray(0, at)).then((digest) => (crc ? { crc: crcValue, sha256: digest } : digest));
    }

    // Member `index` as one Uint8Array of its OriginalSize bytes.
    extract(index, { onProgress } = {}) {
        const output = new Uint8Array(Math.max(0, this.members[index]?.originalSize ?? 0));
        let at = 0;
        const fault = this.run(index, 0, SliceSize, (view) => {
            output.set(view, at);
            at += view.length;
        }, onProgress);
        if (fault) throw new ArchiveError(fault);
        return output;
    }

    // Decodes member `index`, handing its output in slices of `sliceSize` bytes to onSlice, each
    // a view of the module's memory valid only during the call; with sliceSize 0 the output is
    // only counted. `crc`: 1 to keep the CRC-32. Returns null, or the text of the member's fault.
    run(index, crc, sliceSize, onSlice, onProgress) {
        if (!this.handle) throw new Error('the archive is closed');
        if (!(index >= 0 && index < this.members.length)) throw new RangeError(`no member ${index}`);
        if (!(sliceSize >= 0)) throw new RangeError(`no slices of ${sliceSize} bytes`);
        const m = this.module;
        const total = this.members[index].originalSize;
        m.sinks.set(this.key, {
            onSlice: (pointer, length) => onSlice(m.HEAPU8.subarray(pointer, pointer + length)),
            onProgress: onProgress ? (produced) => onProgress(produced, total) : null,
        });
        m.sinkError = null;
        try {
            const fault = m._qvweb_extract(this.handle, index, sliceSize, crc);
            if (m.sinkError) throw m.sinkError;
            return fault ? m.UTF8ToString(fault) : null;
        } finally {
            m.sinks.delete(this.key);
            m.sinkError = null;
        }
    }

    close() {
        if (!this.handle) return;
        this.module._qvweb_close(this.handle);
        this.module.readers.delete(this.key);
        this.handle = 0;
    }
}

let nextKey = 1;

// The version of the library inside, "MAJOR.MINOR.PATCH".
export async function libraryVersion() {
    const module = await loadModule();
    return module.UTF8ToString(module._qvweb_version());
}

// Opens the archive in `source` (ArrayBuffer, typed array, Blob or File), found at byte 0 or
// behind an installer's launcher, or at `offset` when given, or with offset 'auto' wherever it
// is, behind a front of any length (the library's search), its names read in `codepage` (1252
// unless given). A Blob of up to `wholeFileLimit` bytes is read into memory at once; in a worker
// a larger one is read `readWindow` bytes at a time. Throws ArchiveError with the library's text
// when the file holds no archive.
export async function openArchive(source, { offset, codepage = 0, wholeFileLimit = WholeFileLimit,
                                            readWindow = ReadWindow } = {}) {
    const module = await loadModule();
    const reader = await readerFor(source, wholeFileLimit, readWindow);
    const key = nextKey++;
    module.readers.set(key, reader);
    const at = offset === 'auto' ? -2 : offset ?? -1;
    if (!(typeof at === 'number' && at >= -2)) throw new RangeError(`no archive offset ${offset}`);
    const handle = module._qvweb_open(key, reader.size, at, codepage);
    if (!handle) {
        module.readers.delete(key);
        throw new ArchiveError(module.UTF8ToString(module._qvweb_error()));
    }
    return new Archive(module, handle, reader, key);
}

// The SHA-256 of `bytes` as 64 hexadecimal digits, by Web Crypto (a page served over https or
// from localhost has it).
async function sha256Hex(bytes) {
    if (!globalThis.crypto?.subtle) throw new Error('SHA-256 needs a page served over https or from localhost');
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

function baseName(name) {
    return name.slice(name.lastIndexOf('\\') + 1);
}

// The code pages of stored names this build can convert, by number, 1252 (the default) first:
// those of the list that the library's conversion has in this build.
export const KnownCodePages = [1252, 437, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869, 874, 932, 936, 949, 950, 1250, 1251, 1253, 1254, 1255, 1256, 1257, 1258, 20866, 21866];
export async function codePages() {
    const module = await loadModule();
    return KnownCodePages.filter((page) => module._qvweb_codepage_supported(page));
}

// `bytes` (a Uint8Array) read in `codepage` (as stored names are, by the library's conversion),
// as a string. Throws ArchiveError for a code page this build does not have.
export async function toUtf8(bytes, codepage = 1252) {
    const module = await loadModule();
    const at = module._malloc(Math.max(1, bytes.length));
    try {
        module.HEAPU8.set(bytes, at);
        const text = module._qvweb_to_utf8(codepage, at, bytes.length);
        if (!text) throw new ArchiveError(module.UTF8ToString(module._qvweb_error()));
        return module.UTF8ToString(text);
    } finally {
        module._free(at);
    }
}

// A DOS packed date and time as "YYYY-MM-DD HH:MM:SS", its fields as stored.
export function formatDosDateTime(stamp) {
    const date = stamp >>> 16;
    const time = stamp & 0xffff;
    const two = (n) => String(n).padStart(2, '0');
    return `${1980 + (date >>> 9)}-${two((date >>> 5) & 15)}-${two(date & 31)} ` +
           `${two(time >>> 11)}:${two((time >>> 5) & 63)}:${two((time & 31) * 2)}`;
}

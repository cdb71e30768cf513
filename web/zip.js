// SPDX-License-Identifier: MIT
// A store-only zip writer: members go in as they are (method 0), each with the CRC-32 its caller
// computed while producing it. The result is a Blob made of the caller's own slices, so the
// members are never copied into one buffer. Past 4 GiB of output or 65535 members the archive
// gets the zip64 records; below that it is a plain zip that every unzipper reads.

const LocalHeader = 0x04034b50;
const CentralHeader = 0x02014b50;
const EndOfCentral = 0x06054b50;
const Zip64EndOfCentral = 0x06064b50;
const Zip64Locator = 0x07064b50;
const Zip64Extra = 0x0001;
const Utf8Names = 0x0800;  // general purpose flag bit 11: names are UTF-8
const Version = 20;        // 2.0: stored members, folders
const Version64 = 45;      // 4.5: zip64
const Max16 = 0xffff;
const Max32 = 0xffffffff;

function bytes(size) {
    const buffer = new Uint8Array(size);
    return { buffer, view: new DataView(buffer.buffer) };
}

function setU64(view, at, value) {
    view.setUint32(at, value % 0x100000000, true);
    view.setUint32(at + 4, Math.floor(value / 0x100000000), true);
}

// Names Windows keeps for its devices, with any extension: a file called so cannot be made.
const DeviceName = /^(con|prn|aux|nul|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3]|conin\$|conout\$)(\..*)?$/i;
// Characters no Windows file name holds, the controls among them.
const NotInWindowsNames = /[\u0000-\u001f<>:"|?*]/g;

// The path a member gets inside the zip (and, by its last part, as a saved file), with the
// reason when it is not the stored name as it is, for the places that name the change: the path
// a zip must hold for an unzipper on Windows to put the file below its folder, where qvarc's
// extraction refuses the member. Backslashes become slashes; drive letters in front ("C:", also
// repeated), empty, "." and ".." parts are dropped; a character Windows refuses in a name (a
// stream's ":", "<>"|?*" and controls) becomes "_", as do dots and blanks at the end of a part,
// which Windows would drop; a part that is a device name ("CON", "aux.txt") gets a "_" in front.
// A name with nothing left becomes "member-N". The reason is the library's (`libraryReason`,
// the text qvarc's extraction refuses the member with) where it has one, else the page's own.
export function cleanPath(storedName, index, libraryReason = null) {
    const reasons = [];
    let rest = storedName;
    if (/^([A-Za-z]:)+/.test(rest)) {
        reasons.push('the name starts with a drive letter');
        rest = rest.replace(/^([A-Za-z]:)+/, '');
    }
    else if (/^[\\/]/.test(rest)) reasons.push('the name is an absolute path');
    if (storedName === '') reasons.push('the member has no name');
    const parts = [];
    for (const part of rest.split(/[\\/]/)) {
        if (part === '' || part === '.' || part === '..') {
            if (part && !reasons.includes(`the name has a "${part}" part`)) {
                reasons.push(`the name has a "${part}" part`);
            }
            continue;
        }
        let clean = part.replace(NotInWindowsNames, '_');
        if (clean !== part) {
            reasons.push(part.includes(':') ? 'the name holds a ":"'
                                            : 'the name holds a character Windows refuses');
        }
        if (/[. ]$/.test(clean)) {
            reasons.push('a part of the name ends in a dot or a blank');
            clean = clean.replace(/[. ]+$/, (tail) => '_'.repeat(tail.length));
        }
        if (DeviceName.test(clean.replace(/ +(?=\.|$)/, ''))) {
            reasons.push(`"${part}" is the name of a Windows device`);
            clean = `_${clean}`;
        }
        parts.push(clean);
    }
    if (storedName.includes('/') && !reasons.length) reasons.push('the name holds a "/"');
    const path = parts.length ? parts.join('/') : `member-${index + 1}`;
    return { path, reason: libraryReason ?? ([...new Set(reasons)].join('; ') || null) };
}

export function safePath(storedName, index) {
    return cleanPath(storedName, index).path;
}

// The file name for saving one member: the last part of its clean path.
export function saveName(storedName, index) {
    const parts = safePath(storedName, index).split('/');
    return parts[parts.length - 1];
}

// The largest file this browser saves: Chromium reads and downloads no Blob of 2 GiB or more.
export const FileLimit = 2 ** 31 - 1;

// A file is saved only when the browser can read it whole: it reads and downloads no Blob of
// 2 GiB or more, and one it could not keep (its memory for files is full) fails when read. The
// end of the file is read back before it is handed over.
export async function readBack(blob, name) {
    if (blob.size > FileLimit) {
        throw new Error(`${name} would be ${blob.size.toLocaleString('en-US')} bytes, more than this browser saves in one file`);
    }
    try {
        const tail = await blob.slice(Math.max(0, blob.size - 64)).arrayBuffer();
        if (tail.byteLength !== Math.min(64, blob.size)) throw new Error('it is shorter than made');
    } catch (error) {
        const why = error.name === 'Error' ? error.message : error.name;
        throw new NotKept(`the browser could not read ${name} back (${why})`);
    }
}

export class NotKept extends Error {}

// Byte parts are gathered into Blobs of about this size: a Blob costs the browser a round trip
// of its own, so one for each of 100 000 small members (and each header) took minutes.
const Batch = 16 << 20;

export class ZipWriter {
    constructor() {
        this.parts = [];
        this.pending = [];
        this.pendingSize = 0;
        this.central = [];
        this.offset = 0;
        this.centralSize = 0;
        this.names = new Set();
    }

    // The bytes the finished zip would have with one more member of `size` bytes at `path`
    // (an upper bound: it counts the zip64 records whether they are needed or not).
    sizeWith(path, size) {
        const name = new TextEncoder().encode(path).length + 8;  // room for " (N)"
        return this.offset + 30 + name + size + this.centralSize + 46 + name + 12 + 76 + 22;
    }

    get count() {
        return this.central.length;
    }

    // Appends parts of the zip: Blobs as they are, bytes (Uint8Array, ArrayBuffer) gathered
    // into a Blob of their own once they come to Batch bytes.
    push(...parts) {
        for (const part of parts) {
            if (part instanceof Blob) {
                this.flush();
                this.parts.push(part);
                continue;
            }
            this.pending.push(part);
            this.pendingSize += part.byteLength;
            if (this.pendingSize >= Batch) this.flush();
        }
    }

    flush() {
        if (!this.pending.length) return;
        this.parts.push(new Blob(this.pending));
        this.pending = [];
        this.pendingSize = 0;
    }

    // A name not used before in this zip: a second "A/B.TXT" becomes "A/B (2).TXT".
    uniqueName(name) {
        let candidate = name;
        for (let n = 2; this.names.has(candidate.toLowerCase()); ++n) {
            const dot = name.lastIndexOf('.');
            const slash = name.lastIndexOf('/');
            candidate = dot > slash + 1 ? `${name.slice(0, dot)} (${n})${name.slice(dot)}`
                                        : `${name} (${n})`;
        }
        this.names.add(candidate.toLowerCase());
        return candidate;
    }

    // Adds a member of `size` bytes given as Blob parts (Uint8Array, ArrayBuffer or Blob; the
    // zip keeps the byte arrays given, which the caller then leaves alone), with its DOS
    // date-time and CRC-32. Returns the name it got in the zip.
    add(path, dosDateTime, crc32, size, data) {
        const name = new TextEncoder().encode(this.uniqueName(path));
        const far = this.offset > Max32;
        const local = bytes(30 + name.length);
        const v = local.view;
        v.setUint32(0, LocalHeader, true);
        v.setUint16(4, Version, true);
        v.setUint16(6, Utf8Names, true);
        v.setUint16(8, 0, true);  // stored
        v.setUint16(10, dosDateTime & Max16, true);
        v.setUint16(12, dosDateTime >>> 16, true);
        v.setUint32(14, crc32 >>> 0, true);
        v.setUint32(18, size, true);
        v.setUint32(22, size, true);
        v.setUint16(26, name.length, true);
        v.setUint16(28, 0, true);
        local.buffer.set(name, 30);
        this.central.push({ name, dosDateTime, crc32, size, offset: this.offset, far });
        this.centralSize += 46 + name.length + (far ? 12 : 0);
        this.push(local.buffer, ...data);
        this.offset += local.buffer.length + size;
        return new TextDecoder().decode(name);
    }

    // The finished zip.
    finish() {
        const start = this.offset;
        let centralSize = 0;
        for (const entry of this.central) {
            const extra = entry.far ? 12 : 0;
            const record = bytes(46 + entry.name.length + extra);
            const v = record.view;
            v.setUint32(0, CentralHeader, true);
            v.setUint16(4, entry.far ? Version64 : Version, true);
            v.setUint16(6, entry.far ? Version64 : Version, true);
            v.setUint16(8, Utf8Names, true);
            v.setUint16(10, 0, true);
            v.setUint16(12, entry.dosDateTime & Max16, true);
            v.setUint16(14, entry.dosDateTime >>> 16, true);
            v.setUint32(16, entry.crc32 >>> 0, true);
            v.setUint32(20, entry.size, true);
            v.setUint32(24, entry.size, true);
            v.setUint16(28, entry.name.length, true);
            v.setUint16(30, extra, true);
            v.setUint32(42, entry.far ? Max32 : entry.offset, true);
            record.buffer.set(entry.name, 46);
            if (entry.far) {
                const at = 46 + entry.name.length;
                v.setUint16(at, Zip64Extra, true);
                v.setUint16(at + 2, 8, true);
                setU64(v, at + 4, entry.offset);
            }
            this.push(record.buffer);
            centralSize += record.buffer.length;
        }
        const count = this.central.length;
        const zip64 = count >= Max16 || start > Max32 || centralSize > Max32;
        if (zip64) {
            const end64 = bytes(56 + 20);
            const v = end64.view;
            v.setUint32(0, Zip64EndOfCentral, true);
            setU64(v, 4, 44);  // size of the rest of this record
            v.setUint16(12, Version64, true);
            v.setUint16(14, Version64, true);
            setU64(v, 24, count);
            setU64(v, 32, count);
            setU64(v, 40, centralSize);
            setU64(v, 48, start);
            v.setUint32(56, Zip64Locator, true);
            setU64(v, 64, start + centralSize);
            v.setUint32(72, 1, true);  // disks in all
            this.push(end64.buffer);
        }
        const end = bytes(22);
        const v = end.view;
        v.setUint32(0, EndOfCentral, true);
        v.setUint16(8, Math.min(count, Max16), true);
        v.setUint16(10, Math.min(count, Max16), true);
        v.setUint32(12, Math.min(centralSize, Max32), true);
        v.setUint32(16, Math.min(start, Max32), true);
        this.push(end.buffer);
        this.flush();
        return new Blob(this.parts, { type: 'application/zip' });
    }
}

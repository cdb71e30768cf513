// SPDX-License-Identifier: MIT
// The page: takes files from the chooser or a drop, shows what the worker finds in each, and
// saves members as downloads made in the browser. The files never leave this device.
//
// An archive of many members is shown as a window of its table: only the rows in view (and a
// few around them) are in the document, between two spacers as tall as the rows left out.
import { FileLimit, readBack } from './zip.js';

const $ = (id) => document.getElementById(id);

const CodePageNames = {
    437: 'DOS, United States', 737: 'DOS, Greek', 775: 'DOS, Baltic', 850: 'DOS, Western Europe',
    852: 'DOS, Central Europe', 855: 'DOS, Cyrillic (IBM)', 857: 'DOS, Turkish',
    860: 'DOS, Portuguese', 861: 'DOS, Icelandic', 862: 'DOS, Hebrew',
    863: 'DOS, Canadian French', 864: 'DOS, Arabic', 865: 'DOS, Nordic', 866: 'DOS, Cyrillic',
    869: 'DOS, Modern Greek', 874: 'Thai', 932: 'Japanese', 936: 'Simplified Chinese',
    949: 'Korean', 950: 'Traditional Chinese', 1250: 'Windows, Central Europe',
    1251: 'Windows, Cyrillic', 1252: 'Windows, Western', 1253: 'Windows, Greek',
    1254: 'Windows, Turkish', 1255: 'Windows, Hebrew', 1256: 'Windows, Arabic',
    1257: 'Windows, Baltic', 1258: 'Windows, Vietnamese', 20866: 'KOI8-R', 21866: 'KOI8-U',
};
// Rows kept in the document at least, and beyond the visible ones on either side.
const MinRows = 100;
const Overscan = 30;
const PreviewBytes = 64 << 10;

const state = {
    files: [],
    opened: 0,        // counts the openings: work for an earlier one changes nothing on the page
    archives: [],     // one per file shown, in the order chosen
    busy: false,
    cancels: 0,       // counts the clicks on Cancel: work of several requests stops at the next
    filter: '',
    group: false,
};

// ---- the worker ------------------------------------------------------------------------------

let worker = null;
let workerGeneration = 0;
let pending = null;  // {resolve, reject, onData} of the request in flight
let queue = Promise.resolve();

function startWorker() {
    worker = new Worker('worker.js', { type: 'module' });
    worker.onmessage = ({ data }) => {
        if (data.op === 'version') {
            $('version').textContent = `Library ${data.version}.`;
            showCodePages(data.pages);
            return;
        }
        if (data.op === 'broken') {
            showError(`The page could not start its decoder: ${data.message}`);
            return;
        }
        if (data.op === 'progress') {
            showProgress(data.label, data.done, data.total);
            return;
        }
        if (!pending) return;
        if (data.op === 'failed') {
            const { reject } = pending;
            pending = null;
            reject(Object.assign(new Error(data.message), { notKept: data.notKept }));
        } else if (data.done) {
            const { resolve } = pending;
            pending = null;
            resolve();
        } else {
            pending.onData(data);
        }
    };
    worker.onerror = (event) => {
        event.preventDefault();
        if (pending) {
            const { reject } = pending;
            pending = null;
            reject(new Error(event.message || 'the decoder stopped'));
        }
    };
}

// Sends one request; the requests run one after another. onData sees the answers before the
// last one.
function request(message, onData = () => {}) {
    // A request still waiting when its worker is replaced is cancelled with it.
    const generation = workerGeneration;
    const run = () => new Promise((resolve, reject) => {
        if (generation !== workerGeneration) {
            reject(new Error('cancelled'));
            return;
        }
        pending = { resolve, reject, onData };
        worker.postMessage(message);
    });
    const result = queue.then(run, run);
    queue = result.catch(() => {});
    return result;
}

// The worker is busy in one long call that no message can reach: it is stopped, and a new one
// takes its place.
function restartWorker() {
    worker.terminate();
    ++workerGeneration;
    if (pending) {
        const { reject } = pending;
        pending = null;
        reject(new Error('cancelled'));
    }
    queue = Promise.resolve();
    startWorker();
}

// A new worker in place of the one there, with the files opened again.
function freshWorker() {
    restartWorker();
    for (const a of state.archives) request(openMessage(a)).catch(() => {});
}

// Cancel: the new worker opens the files again.
function cancel() {
    ++state.cancels;
    freshWorker();
}

// ---- showing things --------------------------------------------------------------------------

const bytes = (n) => Number(n).toLocaleString('en-US');
const plural = (n, one, many = `${one}s`) => `${bytes(n)} ${n === 1 ? one : many}`;

function human(n) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB'];
    let value = n;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        ++unit;
    }
    return unit === 0 ? `${n} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

function showError(text) {
    $('error').textContent = text;
    $('error').hidden = !text;
}

function say(text) {
    $('status').textContent = text;
}

function showProgress(label, done, total) {
    $('work').hidden = false;
    $('progress-label').textContent = label;
    $('progress').max = Math.max(total, 1);
    $('progress').value = done;
    const percent = total > 0 ? Math.floor((done / total) * 100) : 100;
    $('progress').setAttribute('aria-valuetext', `${percent} %`);
}

function setBusy(busy, label = '') {
    state.busy = busy;
    $('work').hidden = !busy;
    if (busy) showProgress(label, 0, 1);
    for (const button of document.querySelectorAll('#archives tbody button.member, #archives .tools button')) {
        button.disabled = busy;
    }
}

function showCodePages(pages) {
    const select = $('codepage');
    const chosen = select.value;
    select.replaceChildren(...pages.map((page) => element('option', {
        value: String(page), textContent: `${page}: ${CodePageNames[page] ?? 'code page'}`,
    })));
    select.value = pages.includes(Number(chosen)) ? chosen : String(pages[0] ?? 1252);
}

function element(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props);
    for (const child of children) node.append(child);
    return node;
}

function row(term, ...value) {
    return [element('dt', { textContent: term }), element('dd', {}, ...value)];
}

function download(blob, name) {
    const url = URL.createObjectURL(blob);
    downloadFrom(url, name);
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function downloadFrom(url, name) {
    const link = element('a', { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- one archive -----------------------------------------------------------------------------

const memberName = (m) => m.name || `member ${m.index + 1}`;

function setupText(a) {
    const { info, members } = a;
    if (info.setupIndex < 0) return 'none: no member is _qvsetup.exe';
    const setup = members[info.setupIndex];
    let text = `${setup.name} (member ${info.setupIndex + 1})`;
    text += setup.launcherReaches ? ', within the launcher\'s reach' : ', beyond the launcher\'s reach';
    const problem = a.problems[setup.index];
    if (problem !== undefined) text += problem ? `; damaged: ${problem}` : '; sound';
    return text;
}

function statusText(a, index) {
    const problem = a.problems[index];
    if (problem === undefined) return state.busy ? 'checking…' : 'not checked';
    return problem === null ? 'ok' : problem;
}

// Makes the section of an opened archive and puts it on the page.
function addSection(a) {
    const section = $('archive-template').content.firstElementChild.cloneNode(true);
    const headingId = `archive-${a.id}-heading`;
    section.id = `archive-${a.id}`;
    section.setAttribute('aria-labelledby', headingId);
    const heading = section.querySelector('.archive-heading');
    heading.id = headingId;
    heading.textContent = a.file.name;
    const warningsId = `archive-${a.id}-warnings`;
    section.querySelector('.warnings-heading').id = warningsId;
    section.querySelector('.warnings').setAttribute('aria-labelledby', warningsId);
    a.section = section;
    a.box = section.querySelector('.table-box');
    a.table = section.querySelector('table');
    a.body = a.table.tBodies[0];
    a.caption = a.table.caption;
    a.caption.id = `archive-${a.id}-caption`;
    a.rows = new Map();
    a.top = spacer();
    a.bottom = spacer();
    a.body.append(a.top, a.bottom);
    a.heights = { member: 0, folder: 0 };

    section.querySelector('.save-all').addEventListener('click', () => saveAll(a));
    section.querySelector('.export-csv').addEventListener('click', () => exportListing(a, 'csv'));
    section.querySelector('.export-json').addEventListener('click', () => exportListing(a, 'json'));
    for (const th of a.table.tHead.rows[0].cells) {
        const button = th.querySelector('button.sort');
        if (button) button.addEventListener('click', () => sortBy(a, th.dataset.key));
    }
    a.box.addEventListener('scroll', () => scheduleRender(a));
    a.body.addEventListener('click', (event) => {
        const button = event.target.closest('button');
        const tr = button?.closest('tr');
        if (!tr) return;
        if (button.classList.contains('folder')) toggleFolder(a, tr.dataset.folder);
        else if (button.classList.contains('save')) saveMember(a, Number(tr.dataset.index));
        else if (button.classList.contains('preview')) preview(a, Number(tr.dataset.index));
    });
    renderInfo(a);
    $('archives').append(section);
    $('find').hidden = false;
    updateView(a);
}

function spacer() {
    const tr = element('tr', { className: 'spacer' }, element('td', { colSpan: 7 }));
    tr.setAttribute('aria-hidden', 'true');
    return tr;
}

function renderInfo(a) {
    const { info, file } = a;
    a.section.querySelector('.info').replaceChildren(
        ...row('File', `${file.name}, ${bytes(info.size)} bytes`),
        ...row('Front', info.front.text),
        ...row('Archive', `from byte ${bytes(info.offset)}`),
        ...row('Members', `${info.count}: ${human(info.originalTotal)} in all, ` +
                          `${human(info.packedTotal)} packed`),
        ...row('Setup member', element('span', { className: 'setup-member', textContent: setupText(a) })),
        ...row('Behind the archive', info.problem ? 'unknown: the archive is damaged'
                                                  : `${bytes(info.trailingBytes)} bytes`));
    a.section.querySelector('.warnings').replaceChildren(
        ...info.warnings.map((text) => element('li', { textContent: text })));
    a.section.querySelector('.warnings-box').hidden = info.warnings.length === 0;
}

// ---- sorting, filtering, grouping ---------------------------------------------------------------

const Columns = {
    name: { label: 'Name', compare: (a, i, j) => cmp(a.lower[i], a.lower[j]) || cmp(a.members[i].name, a.members[j].name) },
    size: { label: 'Size', compare: (a, i, j) => a.members[i].originalSize - a.members[j].originalSize },
    packed: { label: 'Packed', compare: (a, i, j) => a.members[i].packedSize - a.members[j].packedSize },
    date: { label: 'Date', compare: (a, i, j) => a.members[i].dosDateTime - a.members[j].dosDateTime },
    method: { label: 'Method', compare: (a, i, j) => Number(a.members[i].compressed) - Number(a.members[j].compressed) },
    status: { label: 'Status', compare: (a, i, j) => statusRank(a, i) - statusRank(a, j) || cmp(a.problems[i] ?? '', a.problems[j] ?? '') },
};
const cmp = (x, y) => (x < y ? -1 : x > y ? 1 : 0);
const statusRank = (a, i) => (a.problems[i] === null ? 0 : a.problems[i] === undefined ? 2 : 1);

// A header's button goes from ascending to descending and back to archive order.
function sortBy(a, key) {
    if (a.sort.key !== key) a.sort = { key, dir: 'ascending' };
    else if (a.sort.dir === 'ascending') a.sort = { key, dir: 'descending' };
    else a.sort = { key: null, dir: null };
    a.order = null;
    updateView(a);
}

// The members in the chosen order (archive order unless sorted), kept until the order changes.
function ordered(a) {
    if (a.order) return a.order;
    const order = Array.from(a.members, (m) => m.index);
    const { key, dir } = a.sort;
    if (key) {
        const compare = Columns[key].compare;
        const sign = dir === 'descending' ? -1 : 1;
        order.sort((i, j) => sign * compare(a, i, j) || i - j);
    }
    a.order = order;
    return order;
}

const folderOf = (name) => {
    const cut = Math.max(name.lastIndexOf('\\'), name.lastIndexOf('/'));
    return cut < 0 ? '' : name.slice(0, cut);
};

// What the table shows: member indexes, and with grouping a {folder, count} before each folder's
// members (which a collapsed folder leaves out).
function computeView(a) {
    const query = state.filter.toLowerCase();
    let shown = ordered(a);
    if (query) shown = shown.filter((i) => a.lower[i].includes(query));
    a.matching = shown.length;
    if (!state.group) return shown;
    const folders = new Map();
    for (const i of shown) {
        const folder = a.folders[i];
        let list = folders.get(folder);
        if (!list) folders.set(folder, list = []);
        list.push(i);
    }
    const names = [...folders.keys()].sort((x, y) => cmp(x.toLowerCase(), y.toLowerCase()) || cmp(x, y));
    const view = [];
    for (const folder of names) {
        const list = folders.get(folder);
        view.push({ folder, count: list.length });
        if (!a.collapsed.has(folder)) for (const i of list) view.push(i);
    }
    return view;
}

function toggleFolder(a, folder) {
    if (a.collapsed.has(folder)) a.collapsed.delete(folder);
    else a.collapsed.add(folder);
    updateView(a);
    a.rows.get(`f:${folder}`)?.querySelector('button')?.focus();
}

function updateView(a) {
    a.view = computeView(a);
    a.offsets = null;
    for (const th of a.table.tHead.rows[0].cells) {
        if (!th.dataset.key) continue;
        if (th.dataset.key === a.sort.key) th.setAttribute('aria-sort', a.sort.dir);
        else th.removeAttribute('aria-sort');
    }
    a.table.setAttribute('aria-rowcount', String(a.view.length + 1));
    const count = a.members.length;
    const order = a.sort.key ? `sorted by ${Columns[a.sort.key].label.toLowerCase()}, ${a.sort.dir}`
                             : 'in archive order';
    const shown = state.filter ? `${bytes(a.matching)} of ${plural(count, 'member')} match "${state.filter}"`
                               : plural(count, 'member');
    a.caption.textContent = `${shown}, ${order}${state.group ? ', by folder' : ''}`;
    renderWindow(a);
}

// ---- the window of rows ----------------------------------------------------------------------

// Where each entry of the view starts, from the measured heights of a member's and a folder's row.
function offsets(a) {
    if (a.offsets) return a.offsets;
    const memberHeight = a.heights.member || 40;
    const folderHeight = a.heights.folder || memberHeight;
    const at = new Float64Array(a.view.length + 1);
    for (let k = 0; k < a.view.length; ++k) {
        at[k + 1] = at[k] + (typeof a.view[k] === 'number' ? memberHeight : folderHeight);
    }
    a.offsets = at;
    return at;
}

// The first entry whose row ends below `y`.
function entryAt(at, y) {
    let low = 0;
    let high = at.length - 1;
    while (low < high) {
        const mid = (low + high) >> 1;
        if (at[mid + 1] <= y) low = mid + 1;
        else high = mid;
    }
    return low;
}

function scheduleRender(a) {
    if (a.frame) return;
    a.frame = requestAnimationFrame(() => {
        a.frame = 0;
        renderWindow(a);
    });
}

function renderWindow(a) {
    const at = offsets(a);
    const n = a.view.length;
    const bodyTop = a.body.getBoundingClientRect().top - a.box.getBoundingClientRect().top + a.box.scrollTop;
    const top = Math.max(0, a.box.scrollTop - bodyTop);
    const bottom = top + a.box.clientHeight;
    let start = Math.max(0, entryAt(at, top) - Overscan);
    let end = Math.min(n, entryAt(at, bottom) + 1 + Overscan);
    if (end - start < MinRows) {
        end = Math.min(n, start + MinRows);
        start = Math.max(0, end - MinRows);
    }
    const rows = new Map();
    const wanted = [];
    for (let k = start; k < end; ++k) {
        const entry = a.view[k];
        const key = typeof entry === 'number' ? entry : `f:${entry.folder}`;
        const tr = a.rows.get(key) ?? (typeof entry === 'number' ? memberRow(a, entry) : folderRow(a, entry));
        if (typeof entry !== 'number') updateFolderRow(a, tr, entry);
        tr.setAttribute('aria-rowindex', String(k + 2));
        rows.set(key, tr);
        wanted.push(tr);
    }
    for (const [key, tr] of a.rows) if (!rows.has(key)) tr.remove();
    a.rows = rows;
    // The rows between the spacers, in order; rows already in place stay (and keep the focus).
    let before = a.top;
    for (const tr of wanted) {
        if (before.nextSibling !== tr) before.after(tr);
        before = tr;
    }
    a.top.style.height = `${at[start]}px`;
    a.bottom.style.height = `${at[n] - at[end]}px`;
    measure(a, wanted);
}

// The heights of the rows as laid out; the window is laid out again when they differ from the
// ones it was computed with (the first time, and when the width changes the layout).
function measure(a, wanted) {
    const member = wanted.find((tr) => tr.dataset.index !== undefined);
    const folder = wanted.find((tr) => tr.dataset.folder !== undefined);
    const heightOf = (tr) => {
        const style = getComputedStyle(tr);
        return tr.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
    };
    const heights = { member: member ? heightOf(member) : a.heights.member,
                      folder: folder ? heightOf(folder) : a.heights.folder };
    if (Math.abs(heights.member - a.heights.member) > 0.5 || Math.abs(heights.folder - a.heights.folder) > 0.5) {
        a.heights = heights;
        a.offsets = null;
        scheduleRender(a);
    }
}

function cell(label, text, className = '') {
    const node = element('td', { textContent: text, className });
    node.dataset.label = label;
    return node;
}

function memberRow(a, index) {
    const member = a.members[index];
    const name = cell('Name', member.name || '(no name)', 'name');
    name.title = member.name;
    if (member.launcherPicks) {
        name.append(element('span', { className: 'badge', textContent: 'setup',
                                      title: 'the member the launcher starts' }));
    }
    const save = element('button', { type: 'button', className: 'link member save', textContent: 'Save',
                                     disabled: state.busy });
    save.setAttribute('aria-label', `Save ${memberName(member)}`);
    const look = element('button', { type: 'button', className: 'link member preview', textContent: 'Preview',
                                     disabled: state.busy });
    look.setAttribute('aria-label', `Preview ${memberName(member)}`);
    const status = cell('Status', '', 'status');
    const tr = element('tr', {},
        name,
        cell('Size', bytes(member.originalSize), 'number'),
        cell('Packed', bytes(member.packedSize), 'number'),
        cell('Date', member.date, 'date'),
        cell('Method', member.compressed ? 'compressed' : 'stored'),
        status,
        element('td', { className: 'actions' }, save, look));
    tr.dataset.index = index;
    updateStatusCell(a, status, index);
    return tr;
}

function updateStatusCell(a, td, index) {
    const problem = a.problems[index];
    const text = statusText(a, index);
    if (td.textContent !== text) td.textContent = text;
    td.title = text;
    td.className = `status ${problem === undefined ? 'status-wait' : problem === null ? 'status-ok' : 'status-bad'}`;
}

function folderRow(a, entry) {
    const twisty = element('span', { className: 'twisty' });
    twisty.setAttribute('aria-hidden', 'true');
    const button = element('button', { type: 'button', className: 'link folder' }, twisty,
                           element('span', { className: 'folder-name' }));
    const tr = element('tr', { className: 'folder-row' }, element('td', { colSpan: 7 }, button));
    tr.dataset.folder = entry.folder;
    return tr;
}

function updateFolderRow(a, tr, entry) {
    const button = tr.querySelector('button');
    const open = !a.collapsed.has(entry.folder);
    const text = `${entry.folder || '(top folder)'}: ${plural(entry.count, 'member')}`;
    const label = button.querySelector('.folder-name');
    if (label.textContent !== text) label.textContent = text;
    button.querySelector('.twisty').textContent = open ? '\u25BE ' : '\u25B8 ';
    button.setAttribute('aria-expanded', String(open));
}

// After results of a check: the rendered rows' status cells and the setup member's line.
function refreshStatuses(a) {
    for (const [key, tr] of a.rows) {
        if (typeof key === 'number') updateStatusCell(a, tr.querySelector('td.status'), key);
    }
    a.section.querySelector('.setup-member').textContent = setupText(a);
    if (a.sort.key === 'status') a.order = null;
}

// ---- what the user does ----------------------------------------------------------------------

// The "Archive offset" field: 'auto' (or nothing) searches the file, else the byte.
function chosenOffset() {
    const text = $('offset').value.trim();
    if (text === '' || text.toLowerCase() === 'auto') return 'auto';
    const value = /^0x[0-9a-f]+$/i.test(text) ? parseInt(text, 16) : /^[0-9]+$/.test(text) ? Number(text) : NaN;
    if (!Number.isSafeInteger(value)) {
        throw new Error(`Archive offset: "${text}" is neither "auto" nor a number of bytes`);
    }
    return value;
}

const chosenCodePage = () => Number($('codepage').value) || 1252;

function openMessage(a) {
    return { op: 'open', id: a.id, file: a.file, offset: a.offset, codepage: a.codepage };
}

let nextId = 1;

async function openFiles(files) {
    // Work on the files before is of no use any more.
    if (state.busy) restartWorker();
    const opened = ++state.opened;
    const current = () => opened === state.opened;
    for (const a of state.archives) request({ op: 'close', id: a.id }).catch(() => {});
    state.files = files;
    state.archives = [];
    $('archives').replaceChildren();
    $('find').hidden = true;
    showError('');
    let offset;
    try {
        offset = chosenOffset();
    } catch (error) {
        say('');
        showError(error.message);
        return;
    }
    const codepage = chosenCodePage();
    const errors = [];
    setBusy(true, `Opening ${files[0].name}`);
    for (const file of files) {
        say(`Opening ${file.name}…`);
        const a = { id: nextId++, file, offset, codepage };
        try {
            await request(openMessage(a), (data) => {
                if (data.op !== 'opened' || !current()) return;
                a.info = data.info;
                a.members = data.members;
            });
        } catch (error) {
            if (!current()) return;
            errors.push(`${file.name}: ${error.message}`);
            showError(errors.join('\n'));
            continue;
        }
        if (!current()) return;
        a.problems = new Array(a.members.length);
        a.lower = a.members.map((m) => m.name.toLowerCase());
        a.folders = a.members.map((m) => folderOf(m.name));
        a.sort = { key: null, dir: null };
        a.collapsed = new Set();
        state.archives.push(a);
        addSection(a);
    }
    if (!state.archives.length) {
        setBusy(false);
        say('');
        return;
    }
    await checkAll(opened);
}

async function checkAll(opened) {
    const current = () => opened === state.opened;
    const archives = state.archives;
    const count = archives.reduce((sum, a) => sum + a.members.length, 0);
    setBusy(true, 'Checking');
    say(`Checking ${plural(count, 'member')}…`);
    try {
        for (const a of archives) {
            await request({ op: 'check', id: a.id }, (data) => {
                if (data.op !== 'checked' || !current()) return;
                for (const [index, problem] of data.results) a.problems[index] = problem;
                refreshStatuses(a);
            });
            if (!current()) return;
        }
        let bad = 0;
        for (const a of archives) for (const p of a.problems) if (p) ++bad;
        const files = archives.length > 1 ? ` ${archives.length} files` : '';
        say(bad ? `Checked${files}: ${bad} of ${count} damaged.` : `Checked${files}: all ${count} sound.`);
    } catch (error) {
        if (!current()) return;
        say(error.message === 'cancelled' ? 'Check cancelled.' : '');
        if (error.message !== 'cancelled') showError(error.message);
    } finally {
        if (current()) {
            setBusy(false);
            for (const a of archives) refreshStatuses(a);
        }
    }
}

// Saves `what`: `produce(current, results)` makes the files and hands them to the browser,
// adding to `results` what is said of each ({name, left, renamed}).
async function saveFiles(what, produce) {
    const { opened } = state;
    const current = () => opened === state.opened;
    setBusy(true, `Saving ${what}`);
    showError('');
    say(`Saving ${what}…`);
    const results = [];
    try {
        // The time from the request to the finished file is kept as the measure "qv-save".
        performance.mark('qv-save-start');
        await produce(current, results);
        performance.measure('qv-save', 'qv-save-start');
        if (!current()) return;
        say(savedText(results));
        showLeft(results);
    } catch (error) {
        if (!current()) return;
        const saved = results.length ? `${savedText(results)} ` : '';
        say(error.message === 'cancelled' ? `${saved}Cancelled.` : saved.trim());
        if (error.message !== 'cancelled') showError(`${what} could not be saved: ${error.message}`);
    } finally {
        if (current()) setBusy(false);
    }
}

function savedText(results) {
    const names = results.map((r) => r.name);
    let text = names.length > 1
        ? `Saved ${names.length} zips, each below 2 GiB, the most this browser saves in one file: ${names.join(', ')}.`
        : `Saved ${names[0]}.`;
    const renamed = results.flatMap((r) => r.renamed);
    if (renamed.length) {
        const listed = renamed.slice(0, 10).map((r) => `${r.name} as ${r.path} (${r.reason})`);
        if (renamed.length > 10) listed.push(`and ${renamed.length - 10} more`);
        text += ` ${plural(renamed.length, 'name')} changed for Windows: ${listed.join('; ')}.`;
    }
    return text;
}

function showLeft(results) {
    const left = results.flatMap((r) => r.left);
    const where = results.length > 1 ? 'the zips' : results[0].name;
    const lines = [];
    for (const [tooLarge, why] of [[false, 'damaged'], [true, 'too large for a zip this browser can save']]) {
        const these = left.filter((m) => Boolean(m.tooLarge) === tooLarge);
        if (!these.length) continue;
        const listed = these.slice(0, 20).map((m) => `${m.name} (${m.problem})`);
        if (these.length > 20) listed.push(`and ${these.length - 20} more`);
        lines.push(`Left out of ${where}, ${why}: ${listed.join('; ')}`);
    }
    if (lines.length) showError(lines.join('\n'));
}

function saveMember(a, index) {
    return saveFiles(memberName(a.members[index]), async (current, results) => {
        let saved = null;
        await request({ op: 'save', id: a.id, index }, (data) => {
            if (data.op === 'saved') saved = data;
        });
        await readBack(saved.blob, saved.name);
        if (!current()) return;
        download(saved.blob, saved.name);
        results.push({ name: saved.name, left: saved.left, renamed: saved.renamed });
    });
}

const baseName = (a) => a.file.name.replace(/\.[^.]*$/, '') || 'archive';

// The zip limit can be lowered, to try a split without gigabytes: ?zip-limit=BYTES.
function zipLimit() {
    const asked = Number(new URLSearchParams(location.search).get('zip-limit'));
    return asked > 0 ? Math.min(asked, FileLimit) : FileLimit;
}

// The zips one after another, each made by a worker of its own: the browser holds only so much
// in files made by a page (2 GB in a window that keeps nothing on disk), and a worker's files are
// gone with it. A zip the browser could not keep is made again after a pause, a few times, while
// the one before is still being written to disk.
function saveAll(a) {
    const name = `${baseName(a)}.zip`;
    return saveFiles(`all members as ${name}`, async (current, results) => {
        const { cancels } = state;
        const go = () => {
            if (cancels !== state.cancels) throw new Error('cancelled');
            return current();
        };
        let parts = 1;
        for (let part = 1; part <= parts && go(); ++part) {
            let made = null;
            for (let attempt = 1; !made && go(); ++attempt) {
                try {
                    await request({ op: 'zip', id: a.id, name, limit: zipLimit(), part }, (data) => {
                        if (data.op === 'saved') made = data;
                    });
                } catch (error) {
                    if (!error.notKept || attempt >= 5 || !go()) throw error;
                    await sleep(1000 * attempt);
                    if (go()) freshWorker();
                }
            }
            if (!go()) return;
            parts = made.parts;
            downloadFrom(made.url, made.name);
            results.push({ name: made.name, left: made.left, renamed: made.renamed });
            if (part < parts) {
                // The download has its hold on the file before the worker that made it ends.
                await sleep(200);
                if (go()) freshWorker();
            }
        }
    });
}

// The listing, a line (CSV) or an entry (JSON) per member in archive order.
function listing(a) {
    return a.members.map((m) => ({
        index: m.index + 1,
        name: m.name,
        size: m.originalSize,
        packed: m.packedSize,
        date: m.date,
        method: m.compressed ? 'compressed' : 'stored',
        status: a.problems[m.index] === undefined ? 'not checked' : a.problems[m.index] ?? 'ok',
        setup: m.launcherPicks,
        header_offset: m.headerOffset,
    }));
}

// A field of the CSV. Text that a spreadsheet would run as a formula (it starts with =, +, -, @,
// a tab or a CR) gets an apostrophe in front, which spreadsheets take as "text" and do not show;
// the JSON export keeps every name as it is.
function csvField(value) {
    let text = String(value);
    if (typeof value === 'string' && /^[=+\-@\t\r]/.test(text)) text = `'${text}`;
    return /[",\r\n]|^\s|\s$/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

async function exportListing(a, kind) {
    const entries = listing(a);
    let text;
    if (kind === 'csv') {
        const keys = Object.keys(entries[0] ?? { index: 0, name: 0, size: 0, packed: 0, date: 0, method: 0,
                                                 status: 0, setup: 0, header_offset: 0 });
        text = [keys.join(','), ...entries.map((e) => keys.map((k) => csvField(e[k])).join(','))].join('\r\n') + '\r\n';
    } else {
        text = entries.length ? `[\n${entries.map((e) => JSON.stringify(e)).join(',\n')}\n]\n` : '[]\n';
    }
    const name = `${baseName(a)}.${kind}`;
    const blob = new Blob([text], { type: kind === 'csv' ? 'text/csv' : 'application/json' });
    try {
        await readBack(blob, name);
        download(blob, name);
        say(`Saved ${name}: ${plural(entries.length, 'member')}.`);
    } catch (error) {
        showError(`${name} could not be saved: ${error.message}`);
    }
}

// ---- the preview -----------------------------------------------------------------------------

function hexLines(data) {
    const lines = [];
    for (let at = 0; at < data.length; at += 16) {
        const part = data.subarray(at, at + 16);
        const hex = Array.from(part, (b) => b.toString(16).padStart(2, '0')).join(' ');
        const chars = Array.from(part, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
        lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${chars}`);
    }
    return lines;
}

async function preview(a, index) {
    const { opened } = state;
    const member = a.members[index];
    const codepage = chosenCodePage();
    setBusy(true, `Reading ${memberName(member)}`);
    showError('');
    let result = null;
    try {
        await request({ op: 'preview', id: a.id, index, codepage, limit: PreviewBytes }, (data) => {
            if (data.op === 'preview') result = data;
        });
    } catch (error) {
        if (opened === state.opened && error.message !== 'cancelled') {
            showError(`${memberName(member)} could not be read: ${error.message}`);
        }
        if (opened === state.opened) say(error.message === 'cancelled' ? 'Cancelled.' : '');
        return;
    } finally {
        if (opened === state.opened) setBusy(false);
    }
    if (opened !== state.opened) return;
    const { bytes: data, text, sha256, problem, unhashed, size } = result;
    const part = data.length < size ? `the first ${bytes(data.length)} of ${bytes(size)} bytes`
                                    : `all ${plural(size, 'byte')}`;
    $('preview-heading').textContent = `Preview of ${memberName(member)}`;
    $('preview-info').replaceChildren(
        ...row('Size', `${bytes(size)} bytes`),
        ...row('SHA-256', element('code', { className: 'sha256', textContent: sha256 ?? (problem ? 'none: the member is damaged' : `none: ${unhashed}`) })),
        ...(problem ? row('Damaged', problem) : []),
        ...row('Shown', text !== null ? `${part} as text in code page ${codepage}, a line for each line break`
                                      : `${part} in hexadecimal`));
    const body = $('preview-body');
    body.className = text !== null ? 'text' : 'hex';
    body.textContent = text !== null ? text.split(/\r\n|\r|\n/).join('\n') : hexLines(data).join('\n');
    $('preview').showModal();
}

// ---- start -----------------------------------------------------------------------------------

function filesOf(list) {
    return [...(list ?? [])];
}

startWorker();
$('file').addEventListener('change', (event) => {
    const files = filesOf(event.target.files);
    if (files.length) openFiles(files);
});
$('cancel').addEventListener('click', cancel);
$('preview-close').addEventListener('click', () => $('preview').close());
for (const id of ['codepage', 'offset']) {
    $(id).addEventListener('change', () => {
        if (state.files.length) openFiles(state.files);
    });
}
$('filter').addEventListener('input', (event) => {
    state.filter = event.target.value;
    for (const a of state.archives) updateView(a);
});
$('group').addEventListener('change', (event) => {
    state.group = event.target.checked;
    for (const a of state.archives) updateView(a);
});
window.addEventListener('resize', () => {
    for (const a of state.archives) scheduleRender(a);
});

const drop = $('drop');
for (const name of ['dragenter', 'dragover']) {
    document.addEventListener(name, (event) => {
        event.preventDefault();
        drop.classList.add('over');
    });
}
for (const name of ['dragleave', 'drop']) {
    document.addEventListener(name, () => drop.classList.remove('over'));
}
document.addEventListener('drop', (event) => {
    event.preventDefault();
    const files = filesOf(event.dataTransfer?.files);
    if (files.length) openFiles(files);
});

// The page's files are kept by a service worker, so it opens again without a network.
if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').catch(() => {
        $('offline').textContent = '';
    });
} else {
    $('offline').textContent = '';
}

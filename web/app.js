// SPDX-License-Identifier: MIT
// The page: takes a file from the chooser or a drop, shows what the worker finds in it, and
// saves members as downloads made in the browser. The file never leaves this device.

const $ = (id) => document.getElementById(id);

const state = {
    file: null,
    opened: 0,  // counts the files opened: work for an earlier one changes nothing on the page
    info: null,
    members: [],
    problems: new Map(),  // member index -> null (sound) or the fault text
    busy: false,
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
            reject(new Error(data.message));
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

// Cancel: the new worker opens the file again.
function cancel() {
    restartWorker();
    if (state.file) request({ op: 'open', file: state.file }).catch(() => {});
}

// ---- showing things --------------------------------------------------------------------------

const bytes = (n) => Number(n).toLocaleString('en-US');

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
    for (const button of document.querySelectorAll('#members button, #save-all')) {
        button.disabled = busy;
    }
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

function setupText() {
    const { info, members } = state;
    if (info.setupIndex < 0) return 'none: no member is _qvsetup.exe';
    const setup = members[info.setupIndex];
    let text = `${setup.name} (member ${info.setupIndex + 1})`;
    text += setup.launcherReaches ? ', within the launcher\'s reach' : ', beyond the launcher\'s reach';
    if (state.problems.has(setup.index)) {
        const problem = state.problems.get(setup.index);
        text += problem ? `; damaged: ${problem}` : '; sound';
    }
    return text;
}

function renderInfo() {
    const { info, file } = state;
    $('file-name').textContent = file.name;
    const list = $('info');
    list.replaceChildren(
        ...row('File', `${file.name}, ${bytes(info.size)} bytes`),
        ...row('Front', info.front.text),
        ...row('Archive', `from byte ${bytes(info.offset)}`),
        ...row('Members', `${info.count}: ${human(info.originalTotal)} in all, ` +
                          `${human(info.packedTotal)} packed`),
        ...row('Setup member', element('span', { id: 'setup-member', textContent: setupText() })),
        ...row('Behind the archive', info.problem ? 'unknown: the archive is damaged'
                                                  : `${bytes(info.trailingBytes)} bytes`));
    const warnings = $('warnings');
    warnings.replaceChildren(...info.warnings.map((text) => element('li', { textContent: text })));
    $('warnings-box').hidden = info.warnings.length === 0;
    $('about').hidden = false;
}

function statusCell(index) {
    const cell = element('td', { className: 'status' });
    cell.dataset.label = 'Status';
    if (!state.problems.has(index)) {
        cell.classList.add('status-wait');
        cell.textContent = state.busy ? 'checking…' : 'not checked';
    } else if (state.problems.get(index) === null) {
        cell.classList.add('status-ok');
        cell.textContent = 'ok';
    } else {
        cell.classList.add('status-bad');
        cell.textContent = state.problems.get(index);
    }
    return cell;
}

function cell(label, text, className = '') {
    const node = element('td', { textContent: text, className });
    node.dataset.label = label;
    return node;
}

function renderMembers() {
    const body = $('members').tBodies[0];
    body.replaceChildren(...state.members.map((member) => {
        const name = cell('Name', member.name || '(no name)', 'name');
        if (member.launcherPicks) {
            name.append(element('span', { className: 'badge', textContent: 'setup',
                                          title: 'the member the launcher starts' }));
        }
        const save = element('button', { type: 'button', className: 'link', textContent: 'Save',
                                         disabled: state.busy });
        save.setAttribute('aria-label', `Save ${member.name || `member ${member.index + 1}`}`);
        save.addEventListener('click', () => saveMember(member.index));
        const tr = element('tr', {},
            name,
            cell('Size', bytes(member.originalSize), 'number'),
            cell('Packed', bytes(member.packedSize), 'number'),
            cell('Date', member.date, 'date'),
            cell('Method', member.compressed ? 'compressed' : 'stored'),
            statusCell(member.index),
            element('td', {}, save));
        tr.dataset.index = member.index;
        return tr;
    }));
    const count = state.members.length;
    $('members-caption').textContent = `${count} member${count === 1 ? '' : 's'} in archive order`;
    $('members-section').hidden = false;
}

function updateStatus(index) {
    const tr = $('members').tBodies[0].rows[index];
    if (tr) tr.replaceChild(statusCell(index), tr.querySelector('td.status'));
    $('setup-member').textContent = setupText();
}

function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = element('a', { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// ---- what the user does ----------------------------------------------------------------------

async function openFile(file) {
    // Work on the file before is of no use any more.
    if (state.busy) restartWorker();
    const opened = ++state.opened;
    state.file = file;
    state.info = null;
    state.members = [];
    state.problems = new Map();
    showError('');
    $('about').hidden = true;
    $('members-section').hidden = true;
    say(`Opening ${file.name}…`);
    setBusy(true, `Opening ${file.name}`);
    try {
        await request({ op: 'open', file }, (data) => {
            if (data.op === 'opened' && opened === state.opened) {
                state.info = data.info;
                state.members = data.members;
            }
        });
    } catch (error) {
        if (opened !== state.opened) return;
        setBusy(false);
        say('');
        showError(`${file.name}: ${error.message}`);
        return;
    }
    if (opened !== state.opened) return;
    renderInfo();
    renderMembers();
    await checkAll();
}

async function checkAll() {
    const { opened } = state;
    const current = () => opened === state.opened;
    setBusy(true, 'Checking');
    say(`Checking ${state.members.length} member${state.members.length === 1 ? '' : 's'}…`);
    renderMembers();
    try {
        await request({ op: 'check' }, (data) => {
            if (data.op !== 'checked' || !current()) return;
            state.problems.set(data.index, data.problem);
            updateStatus(data.index);
        });
        if (!current()) return;
        const bad = [...state.problems.values()].filter((p) => p !== null).length;
        say(bad ? `Checked: ${bad} of ${state.members.length} damaged.`
                : `Checked: all ${state.members.length} sound.`);
    } catch (error) {
        if (!current()) return;
        say(error.message === 'cancelled' ? 'Check cancelled.' : '');
        if (error.message !== 'cancelled') showError(error.message);
    } finally {
        if (current()) {
            setBusy(false);
            renderMembers();
        }
    }
}

async function save(message, what) {
    const { opened } = state;
    const current = () => opened === state.opened;
    setBusy(true, `Saving ${what}`);
    showError('');
    say(`Saving ${what}…`);
    let result = null;
    try {
        // The time from the request to the finished file is kept as the measure "qv-save".
        performance.mark('qv-save-start');
        await request(message, (data) => {
            if (data.op === 'saved') result = data;
        });
        performance.measure('qv-save', 'qv-save-start');
        if (!current()) return;
        download(result.blob, result.name);
        const left = result.left.map((m) => `${m.name} (${m.problem})`);
        say(`Saved ${result.name}.`);
        if (left.length) showError(`Left out of ${result.name}, damaged: ${left.join('; ')}`);
    } catch (error) {
        if (!current()) return;
        say(error.message === 'cancelled' ? 'Cancelled.' : '');
        if (error.message !== 'cancelled') showError(`${what} could not be saved: ${error.message}`);
    } finally {
        if (current()) setBusy(false);
    }
}

function saveMember(index) {
    const member = state.members[index];
    return save({ op: 'save', index }, member.name || `member ${index + 1}`);
}

function saveAll() {
    const base = state.file.name.replace(/\.[^.]*$/, '') || 'archive';
    return save({ op: 'zip', name: `${base}.zip` }, `all members as ${base}.zip`);
}

// ---- start -----------------------------------------------------------------------------------

startWorker();
$('file').addEventListener('change', (event) => {
    const file = event.target.files[0];
    if (file) openFile(file);
});
$('save-all').addEventListener('click', saveAll);
$('cancel').addEventListener('click', cancel);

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
    const file = event.dataTransfer?.files[0];
    if (file) openFile(file);
});

// The page's files are kept by a service worker, so it opens again without a network.
if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').catch(() => {
        $('offline').textContent = '';
    });
} else {
    $('offline').textContent = '';
}

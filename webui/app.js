// The web interface's script: fills the page's views from the developer API
// (version 2) and from the interface's actions ("/gui/?action=..."). Folder
// names, paths, device and user names come from other devices, so every
// value goes into the page as text (textContent), never as HTML. In a
// browser the page speaks HTTP: the session's token is fetched once per page
// load; a call refused as an invalid request fetches a new token and is
// tried once more. Inside a desktop window the same calls go through the
// window's script object (window.qvsync), without token or network, and core
// events arrive through its callback. A window the program opened for one
// task (an error, sharing a folder) shows only that task.
'use strict';

(function () {
  const API = '/api/v2';
  const ACTIVITY_POLL_MS = 2000;
  const EVENT_RETRY_MS = 5000;
  const VIEWS = ['terms', 'folders', 'folder', 'settings', 'device', 'devices', 'links', 'notifications', 'preferences',
    'error'];
  // Views that show what other devices change; the forms of the others
  // are left alone while the user types.
  const LIVE_VIEWS = ['folders', 'folder', 'devices', 'links', 'notifications'];

  let token = null;
  let tokenReady = null;
  let view = null;
  let folderId = null;
  let keysShown = false;
  let firstListDrawn = false;
  // What an error window shows: {code, folder, file}.
  let shownError = null;
  // The folder a share window was opened for, chosen once the list is drawn.
  let shareFolder = null;
  // Until the user agrees to the user terms the page shows only them: the
  // device refuses nearly every action before that.
  let termsPending = false;

  // The desktop window's script object; null in a browser.
  const desk = window.qvsync && typeof window.qvsync.callapi === 'function' ? window.qvsync : null;
  // The route table's method indexes, for calls through the window.
  const METHOD_INDEX = { GET: 0, HEAD: 1, DELETE: 3, POST: 4, PUT: 5, PATCH: 6 };
  // The global function the window calls with each core event.
  const EVENT_FUNCTION = 'qvsyncPageEvent';
  // What the error windows the program opens say, by code.
  const ERROR_TEXTS = {
    5: 'Only the folder\'s owner can share it.',
    400: 'Only one folder at a time may be selected to share.',
    401: 'The folder does not exist.',
    403: 'A folder still waiting for its key can\'t be shared.',
    406: 'None of the devices online has this file now. It will arrive when one of them is back.',
    407: 'The folder holding this file is disconnected.',
    408: 'The folder holding this file is paused. The file will arrive when it runs again.',
    409: 'The folder holding this file synchronises every file. The file will arrive with the others.',
    410: 'This file is not in a synchronised folder.',
    603: 'One of your devices runs a version that can\'t work with this one. Update it.',
  };

  const $ = (id) => document.getElementById(id);

  // An element with its text or child elements; attributes only as
  // properties, so no value is ever read as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const child of children) {
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function say(text, isError) {
    const m = $('message');
    m.textContent = text || '';
    m.className = isError ? 'error' : '';
  }

  // ---- requests ----

  function query(params) {
    const parts = [];
    for (const [k, v] of Object.entries(params || {})) {
      if (v === undefined || v === null) continue;
      parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
    }
    return parts.join('&');
  }

  // A call through the window's object, answered as the HTTP requests are
  // ({http, json}). The reply carries no HTTP status: an API answer tells
  // success by "status" 0 and an unknown route by its "error" number; an
  // action's reply is its dictionary.
  async function callWindow(type, action, params, isRoute) {
    const text = await desk.callapi({ type: type, action: action, params: JSON.stringify(params || {}) });
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (e) {
      json = null;
    }
    let http = json ? 200 : 500;
    if (json && isRoute && json.status !== 0) http = typeof json.error === 'number' ? json.error : 400;
    return { http: http, json: json };
  }

  // An action's parameters as the form body would carry them: texts.
  function formValues(params) {
    const out = {};
    for (const [k, v] of Object.entries(params || {})) {
      if (v !== undefined && v !== null) out[k] = String(v);
    }
    return out;
  }

  async function fetchToken() {
    const r = await fetch(API + '/token', { cache: 'no-store', credentials: 'same-origin' });
    const body = await r.json();
    token = body && body.data ? body.data.token : null;
  }

  // A reading request: the answer's JSON ({status, data, message}) and the
  // HTTP status.
  async function get(path, params) {
    if (desk) return callWindow(METHOD_INDEX.GET, API + path, params, true);
    const q = query(params);
    const r = await fetch(API + path + (q ? '?' + q : ''), { cache: 'no-store', credentials: 'same-origin' });
    return { http: r.status, json: await readJson(r) };
  }

  // A changing request: the parameters as a JSON body, the token in the
  // query. The invalid-request answer (400, not JSON) means the token
  // was not accepted: a new one is fetched and the call made once more.
  async function change(method, path, params) {
    if (desk) return callWindow(METHOD_INDEX[method], API + path, params, true);
    for (let attempt = 0; attempt < 2; attempt++) {
      if (tokenReady === null || attempt > 0) tokenReady = fetchToken();
      await tokenReady;
      const r = await fetch(API + path + '?' + query({ token: token }), {
        method: method,
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(params || {}),
      });
      const type = r.headers.get('Content-Type') || '';
      if (r.status === 400 && !type.includes('json') && attempt === 0) continue;
      return { http: r.status, json: await readJson(r) };
    }
    return { http: 400, json: null };
  }

  // An action: its name and the token in the query, its parameters as a
  // form body, so that no password stands in an address. The reply is a
  // JSON dictionary that ends with "status".
  async function act(name, params) {
    if (desk) return callWindow(4, name, formValues(params), false);
    for (let attempt = 0; attempt < 2; attempt++) {
      if (tokenReady === null || attempt > 0) tokenReady = fetchToken();
      await tokenReady;
      const body = new FormData();
      for (const [k, v] of Object.entries(params || {})) {
        if (v !== undefined && v !== null) body.append(k, String(v));
      }
      const r = await fetch('/gui/?' + query({ action: name, token: token }), {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        body: body,
      });
      const type = r.headers.get('Content-Type') || '';
      if (r.status === 400 && !type.includes('json') && attempt === 0) continue;
      return { http: r.status, json: await readJson(r) };
    }
    return { http: 400, json: null };
  }

  async function readJson(r) {
    if (r.status === 204) return {};
    const text = await r.text();
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  // True when the answer is a success; otherwise its message is shown.
  function succeeded(answer, what) {
    if (answer.http < 400 && answer.json && (answer.json.status === 0 || answer.http === 204)) return true;
    const message = answer.json && answer.json.message ? answer.json.message : 'HTTP ' + answer.http;
    say(what + ': ' + message, true);
    return false;
  }

  // True when the action succeeded; otherwise its error is shown. A refused
  // request answers "error" as text; a refusal of the core, an error code
  // with its "message", at the top or inside "value".
  function actionDone(answer, what) {
    const j = answer.json;
    const inner = j && j.value && typeof j.value === 'object' && !Array.isArray(j.value) ? j.value : {};
    let problem = null;
    if (!j) problem = 'HTTP ' + answer.http;
    else if (typeof j.error === 'string') problem = j.error;
    else if (j.error) problem = j.message || 'error ' + j.error;
    else if (inner.error) problem = inner.message || 'error ' + inner.error;
    else if (answer.http >= 400) problem = 'HTTP ' + answer.http;
    if (problem === null) return true;
    say(what + ': ' + problem, true);
    return false;
  }

  // ---- formatting ----

  function bytes(n) {
    const units = ['B', 'kB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (u === 0 ? String(v) : v.toFixed(1)) + ' ' + units[u];
  }

  function speed(n) {
    return bytes(n) + '/s';
  }

  function duration(seconds) {
    const s = Number(seconds) || 0;
    if (s <= 0) return '';
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.round(s / 60) + ' min';
    return Math.round(s / 3600) + ' h';
  }

  function progress(percent, eta) {
    const left = duration(eta);
    return percent + '%' + (left ? ', ' + left + ' left' : '');
  }

  function when(seconds) {
    return seconds ? new Date(seconds * 1000).toLocaleString() : 'never';
  }

  function yesNo(b) {
    return b ? 'yes' : 'no';
  }

  // What this device may do with a folder, from the key it holds.
  const KEY_KINDS = { 1: 'read-write', 2: 'read-only', 3: 'waiting for its key', 4: 'encrypted' };
  function accessText(f) {
    if (f.ismanaged) return f.accessname || 'managed';
    return KEY_KINDS[f.secrettype] || (f.iswritable ? 'read-write' : 'read-only');
  }
  const KIND_TEXTS = {
    'read-write': 'This device holds the read-write key: it may change the folder.',
    'read-only': 'This device holds a read-only key: it receives the folder and changes nothing in it.',
    'encrypted': 'This device holds the encrypted key: it keeps the files for the others and cannot read them.',
    'waiting for its key': 'This device is waiting for the folder\'s key.',
  };

  // What a folder's error code means to its user.
  const FOLDER_ERRORS = {
    100: 'The folder\'s directory can\'t be found: it was moved or deleted.',
    101: 'This device may not read or write the folder\'s directory.',
    102: 'The disk is full: files wait until there is room again.',
    103: 'The folder\'s service files (".sync") are missing or damaged: add the folder again.',
    105: 'The directory already holds files.',
    106: 'The directory already holds files that the folder would overwrite.',
    108: 'The directory lies outside where folders may be placed.',
    110: 'The folder\'s database can\'t be used.',
    111: 'Access to this folder was taken back.',
    201: 'The folder\'s key is not valid.',
  };
  function folderErrorText(code) {
    return FOLDER_ERRORS[code] || 'The folder stopped with error ' + code + '.';
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // What the folder is doing, in a few words.
  function folderStatus(f) {
    if (f.paused) return 'paused';
    if (f.error) return 'error';
    if (f.has_key === false) return f.status;
    if (f.indexing) return 'indexing';
    const failed = (f.file_errors || []).length;
    if (failed) return 'problem with ' + plural(failed, 'file', 'files');
    const online = (f.peers || []).filter((p) => p.isonline);
    const refused = online.filter((p) => p.error);
    if (refused.length) return 'problem with ' + plural(refused.length, 'peer', 'peers');
    const busy = online.filter((p) => p.downdiff || p.updiff);
    if (busy.length || f.down_status < 100 || f.up_status < 100 || f.down_speed > 0 || f.up_speed > 0) {
      const n = busy.length || online.length;
      return n ? 'syncing with ' + plural(n, 'peer', 'peers') : 'syncing';
    }
    return online.length ? 'up to date' : 'up to date, no peer online';
  }

  // How a peer is reached: on the local network, directly, through a relay
  // or at an address a tracker gave.
  const ROUTE_TEXTS = { lan: 'LAN', direct: 'direct', relay: 'relay', tracker: 'tracker' };
  function routeText(p) {
    return ROUTE_TEXTS[p.connection] || (p.direct ? 'direct' : 'relay');
  }

  // A cell with the share done as a figure and a bar; `rate`, when given,
  // is kept on the cell in bytes per second.
  function progressCell(className, percent, text, rate) {
    const bar = el('progress', { max: 100, value: Math.max(0, Math.min(100, Number(percent) || 0)) });
    const cell = el('td', { className: className }, el('span', { className: 'figure' }, text), bar);
    if (rate !== undefined) cell.dataset.rate = String(Number(rate) || 0);
    return cell;
  }

  // What is left to move with a peer one way: bytes known to be left, bytes
  // moving with nothing known left, or nothing.
  function peerLeft(left, rate, done, moving, nothing) {
    const text = Number(left) > 0 ? bytes(left) + ' ' + done : Number(rate) > 0 ? moving : nothing;
    return text + (Number(rate) > 0 ? ', ' + speed(rate) : '');
  }

  // A path that may wrap after each "/", as text.
  function pathText(path) {
    const parts = String(path).split('/');
    const out = [];
    parts.forEach((part, i) => {
      if (i > 0) out.push('/', el('wbr'));
      if (part) out.push(part);
    });
    return out;
  }

  // ---- views ----

  // Every figure of the folders' transfers comes from one answer of the
  // folders' activity, drawn at once: the list, the header's totals (the
  // sums of the list's rates) and the open folder's page with its peers.
  // The list is kept drawn on every view, and an answer older than the one
  // drawn is dropped.
  let foldersAsked = 0;
  let foldersDrawn = 0;

  // The folders' activity with its place in the order asked, or null when
  // it failed.
  async function askFolders() {
    const asked = ++foldersAsked;
    const answer = await get('/folders/activity');
    if (!succeeded(answer, 'Folders')) return null;
    return { asked: asked, data: answer.json.data };
  }

  // Draws the list from the answer unless a newer one was drawn; its data.
  function drawAnswer(answer) {
    if (!answer || answer.asked < foldersDrawn) return null;
    foldersDrawn = answer.asked;
    drawFolderList(answer.data);
    return answer.data;
  }

  async function readFolders() {
    return drawAnswer(await askFolders());
  }

  function drawFolderList(data) {
    const body = $('folders').tBodies[0];
    let down = 0;
    let up = 0;
    const rows = data.folders.map((f) => {
      down += Number(f.down_speed) || 0;
      up += Number(f.up_speed) || 0;
      const link = el('a', { href: '#/folder/' + encodeURIComponent(f.id) }, f.name || f.path);
      const downSpeed = el('td', { className: 'down-speed' }, speed(f.down_speed));
      const upSpeed = el('td', { className: 'up-speed' }, speed(f.up_speed));
      downSpeed.dataset.rate = String(Number(f.down_speed) || 0);
      upSpeed.dataset.rate = String(Number(f.up_speed) || 0);
      const row = el('tr', { className: 'folder' },
        el('td', { className: 'name' }, link),
        el('td', { className: 'path', title: f.path }, ...pathText(f.path)),
        el('td', { className: 'access' }, accessText(f)),
        el('td', { className: 'status' }, folderStatus(f)),
        el('td', { className: 'files' }, f.files),
        el('td', { className: 'size' }, bytes(f.size)),
        downSpeed,
        upSpeed,
        progressCell('down-progress', f.down_status, progress(f.down_status, f.down_eta)),
        progressCell('up-progress', f.up_status, progress(f.up_status, f.up_eta)),
        el('td', { className: 'peers' }, (f.peers || []).length));
      row.dataset.id = f.id;
      return row;
    });
    body.replaceChildren(...rows);
    $('no-folders').hidden = rows.length > 0;
    $('folders').hidden = rows.length === 0;
    const totals = $('speeds');
    totals.textContent = 'Down ' + speed(down) + ', up ' + speed(up);
    totals.dataset.down = String(down);
    totals.dataset.up = String(up);
    if (!firstListDrawn) {
      firstListDrawn = true;
      performance.mark('folders-drawn');
    }
  }

  async function drawFolders() {
    await readFolders();
  }

  async function drawFolder() {
    const id = folderId;
    const [answer, hosts] = await Promise.all([
      askFolders(),
      get('/folders/' + encodeURIComponent(id) + '/knownhosts'),
    ]);
    const data = drawAnswer(answer);
    if (id !== folderId || view !== 'folder' || !data) return;
    let f = data.folders.find((record) => String(record.id) === id);
    if (!f) {
      // Named by its share id, or known only to the master folder.
      const one = await get('/folders/' + encodeURIComponent(id) + '/activity');
      if (id !== folderId || view !== 'folder' || !succeeded(one, 'Folder')) return;
      f = one.json.data;
    }
    $('folder-name').textContent = f.name || f.path;
    $('folder-path').textContent = f.path || '';
    $('folder-status').textContent = folderStatus(f) + ' | ' + plural(f.files || 0, 'file', 'files') + ', ' +
      bytes(f.size);
    $('folder-down').replaceChildren(...progressCell('', f.down_status,
      'Received ' + progress(f.down_status, f.down_eta) + ', ' + speed(f.down_speed)).childNodes);
    $('folder-up').replaceChildren(...progressCell('', f.up_status,
      'Sent ' + progress(f.up_status, f.up_eta) + ', ' + speed(f.up_speed)).childNodes);
    $('folder-down').dataset.rate = String(Number(f.down_speed) || 0);
    $('folder-up').dataset.rate = String(Number(f.up_speed) || 0);
    $('folder-pause').hidden = !!f.paused;
    $('folder-resume').hidden = !f.paused;

    const kind = accessText(f);
    $('folder-kind').textContent = KIND_TEXTS[kind] || 'Access: ' + kind + '.';

    // The keys enter the page only while asked for, each named by its kind:
    // a device that holds only the encrypted key shows it as such.
    const keys = $('folder-keys');
    const entries = [];
    if (keysShown) {
      if (f.secretkey) entries.push(['Read-write key', f.secretkey, 'rw']);
      if (f.readonlysecret) {
        if (f.secrettype === 4) entries.push(['Encrypted key', f.readonlysecret, 'enc']);
        else entries.push(['Read-only key', f.readonlysecret, 'ro']);
      }
      if (f.encryptedsecret && !entries.some((e) => e[1] === f.encryptedsecret)) {
        entries.push(['Encrypted key', f.encryptedsecret, 'enc']);
      }
    }
    keys.replaceChildren(...entries.flatMap(([label, value, name]) => {
      const copy = el('button', { type: 'button', className: 'copy' }, 'Copy');
      copy.dataset.key = name;
      copy.addEventListener('click', () => copyText(value, label));
      return [el('dt', null, label), el('dd', { className: 'key' }, el('span', { className: 'value' }, value), copy)];
    }));
    keys.hidden = !keysShown;
    $('show-keys').textContent = keysShown ? 'Hide keys' : 'Show keys';

    const problems = [];
    if (f.error) problems.push([f.path, folderErrorText(f.error)]);
    for (const e of f.file_errors || []) {
      // The disk work's text names its step ("cannot make the link: …").
      problems.push([e.path, e.kind === 'disk' ? e.error : 'could not be downloaded here: ' + e.error]);
    }
    if (f.locked_files) {
      problems.push([f.path, plural(f.locked_files, 'file is', 'files are') + ' in use by another program and wait.']);
    }
    // While the folder is paused here nothing moves with its peers.
    $('peers').tBodies[0].replaceChildren(...(f.peers || []).map((p) => {
      if (p.error) problems.push([p.name, p.error_str || 'error ' + p.error]);
      const row = el('tr', { className: 'peer' },
        el('td', { className: 'name' }, p.name),
        el('td', { className: 'online' }, p.isonline ? (f.paused ? 'paused' : 'yes') : 'no'),
        el('td', { className: 'address' }, p.address || ''),
        el('td', { className: 'connection' }, p.isonline ? routeText(p) : ''),
        el('td', { className: 'transport' }, p.isonline ? p.transport || '' : ''),
        progressCell('receiving', p.down_status,
          peerLeft(p.downdiff, p.down_speed, 'to receive', 'receiving', 'nothing to receive'), p.down_speed),
        progressCell('sending', p.up_status,
          peerLeft(p.updiff, p.up_speed, 'to send', 'sending', 'nothing to send'), p.up_speed),
        el('td', { className: 'lastsync' }, when(p.lastsynctime)));
      row.dataset.id = p.id;
      return row;
    }));
    $('problems').replaceChildren(...problems.map(([where, text]) => el('li', { className: 'problem' },
      el('span', { className: 'where' }, where), ': ', el('span', { className: 'text' }, text))));
    $('problems-view').hidden = problems.length === 0;
    if (succeeded(hosts, 'Known hosts')) {
      $('hosts').replaceChildren(...hosts.json.data.hosts.map((h) => {
        const remove = el('button', { type: 'button', className: 'remove-host' }, 'Remove');
        remove.addEventListener('click', () => removeHost(h.id));
        return el('li', { className: 'host' }, el('span', null, h.host + ':' + h.port), ' ', remove);
      }));
    }
  }

  async function drawSettings() {
    const [answer, local] = await Promise.all([get('/client/settings'),
      act('advancedsettings', { name: 'rate_limit_local_peers' })]);
    if (!succeeded(answer, 'Settings')) return;
    if (actionDone(local, 'Local peers') && local.json.value) $('set-ratelocal').checked = !!local.json.value.value;
    const s = answer.json.data;
    $('set-devicename').value = s.devicename;
    $('set-listeningport').value = s.listeningport;
    $('set-dlrate').value = s.dlrate;
    $('set-ulrate').value = s.ulrate;
    $('set-portmapping').checked = !!s.portmapping;
  }

  async function drawDevice() {
    const [client, settings] = await Promise.all([get('/client'), get('/client/settings')]);
    if (!succeeded(client, 'Device')) return;
    const c = client.json.data;
    const facts = [
      ['Device name', settings.json && settings.json.data ? settings.json.data.devicename : ''],
      ['Device id', c.peerid],
      ['System', c.os],
      ['Computer', c.hostname],
      ['User', c.username],
      ['Language', c.language],
      ['Download', speed(c.downspeed)],
      ['Upload', speed(c.upspeed)],
      ['Paused', yesNo(c.paused)],
    ];
    if (c.version) facts.push(['Newer version', String(c.version) + ' ' + (c.versionmessage || '')]);
    $('device').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', null, k), el('dd', null, v)]));
  }

  // ---- views on the actions ----

  async function drawDevices() {
    const [me, devices] = await Promise.all([act('useridentity'), act('getmfdevices')]);
    if (view !== 'devices' || !actionDone(me, 'Identity') || !actionDone(devices, 'Devices')) return;
    const id = me.json.value;
    $('identity').textContent = id && id.username ? 'You are ' + id.username + '.' : 'This device has no identity yet.';
    $('devices').tBodies[0].replaceChildren(...(devices.json.value || []).map((d) => el('tr', { className: 'device' },
      el('td', { className: 'name' }, d.name + (d.self ? ' (this device)' : '')),
      el('td', { className: 'online' }, yesNo(d.online)),
      el('td', null, d.syncversion),
      el('td', null, d.ipaddress))));
  }

  // The device link holds the key of the user's devices: it enters the page
  // only while asked for.
  async function toggleDeviceLink() {
    const shown = $('device-link');
    if (!shown.hidden) {
      shown.textContent = '';
      shown.hidden = true;
      $('show-device-link').textContent = 'Show the device link';
      return;
    }
    const answer = await act('connectdevicelink');
    if (!actionDone(answer, 'Device link')) return;
    if (!answer.json.value) {
      say('Device link: this device has none to give', true);
      return;
    }
    shown.textContent = answer.json.value;
    shown.hidden = false;
    $('show-device-link').textContent = 'Hide the device link';
  }

  async function applyDeviceLink(event) {
    event.preventDefault();
    const answer = await act('applyconnectdevicelink', { link: $('device-link-text').value.trim() });
    if (!actionDone(answer, 'Join')) return;
    $('apply-device-link').reset();
    say('This device is joining your devices.');
    drawDevices();
  }

  function accessName(level) {
    return { 2: 'read only', 3: 'read and write', 4: 'owner' }[level] || String(level);
  }

  async function drawLinks() {
    const [folders, requests] = await Promise.all([act('getsyncfolders'), act('getpendingrequests')]);
    if (view !== 'links' || !actionDone(folders, 'Folders') || !actionDone(requests, 'Requests')) return;
    // Folders of the user's other devices, not on this one, have no path.
    const list = (folders.json.folders || []).filter((f) => f.path);
    const names = new Map(list.map((f) => [String(f.folderid), f.name || f.path]));
    const select = $('link-folder');
    const key = JSON.stringify([...names]);
    // Rebuilt only when the folders changed, so an open choice stays open.
    if (select.dataset.key !== key) {
      const chosen = select.value;
      select.replaceChildren(...[...names].map(([id, name]) => el('option', { value: id }, name)));
      if (names.has(chosen)) select.value = chosen;
      select.dataset.key = key;
    }
    if (shareFolder !== null && names.has(shareFolder)) {
      select.value = shareFolder;
      shareFolder = null;
    }
    const rows = (requests.json.value || []).map((r) => {
      const who = r.user_identity || {};
      const approve = el('button', { type: 'button', className: 'approve' }, 'Approve');
      approve.addEventListener('click', () => decide(r, r.access_level, 'Approved.'));
      const reject = el('button', { type: 'button', className: 'reject' }, 'Reject');
      reject.addEventListener('click', () => decide(r, 1, 'Rejected.'));
      return el('tr', { className: 'request' },
        el('td', { className: 'user' }, who.username || ''),
        el('td', null, r.ip || ''),
        el('td', { className: 'folder' }, names.get(String(r.id)) || ''),
        el('td', { className: 'access' }, accessName(r.access_level)),
        el('td', null, approve, ' ', reject));
    });
    $('requests').tBodies[0].replaceChildren(...rows);
    $('no-requests').hidden = rows.length > 0;
  }

  // Approving grants the access asked for; rejecting grants none (1).
  async function decide(request, status, done) {
    const who = request.user_identity || {};
    const answer = await act('setrequeststatus', { folderid: request.id, fingerprint: who.fingerprint, status: status });
    if (actionDone(answer, 'Request')) say(done);
    drawLinks();
  }

  async function makeLink(event) {
    event.preventDefault();
    const answer = await act('getsynclink', {
      folderid: $('link-folder').value,
      permissions: $('link-access').value,
      timelimit: Math.round(Number($('link-days').value) * 86400),
      askapproval: $('link-approval').checked ? 2 : 0,
      linktype: 'qvsync',
    });
    if (!actionDone(answer, 'Link')) return;
    $('made-link').textContent = answer.json.value;
    $('made-link').hidden = false;
    say('Link made: send it to the person you share the folder with.');
  }

  async function addLink(event) {
    event.preventDefault();
    const answer = await act('addlink', { link: $('add-link-text').value.trim(), path: $('add-link-path').value });
    if (!actionDone(answer, 'Add link')) return;
    $('add-link').reset();
    say('Folder added.');
  }

  function notificationText(n) {
    const d = n.data || {};
    return d.text || d.message || d.title || n.type;
  }

  async function drawNotifications() {
    const [notes, history] = await Promise.all([act('getnotifications'), act('history', { length: 100 })]);
    if (view !== 'notifications' || !actionDone(notes, 'Notifications') || !actionDone(history, 'History')) return;
    const items = (notes.json.value || []).map((n) => {
      const dismiss = el('button', { type: 'button', className: 'dismiss' }, 'Dismiss');
      dismiss.addEventListener('click', () => dismissNotification(n.id));
      const item = el('li', { className: 'notification' },
        el('span', { className: 'when' }, when(n.date)), ' ',
        el('span', { className: 'text' }, notificationText(n)), ' ', dismiss);
      item.dataset.id = n.id;
      return item;
    });
    $('notifications').replaceChildren(...items);
    $('no-notifications').hidden = items.length > 0;
    $('history').tBodies[0].replaceChildren(...(history.json.value || []).map((h) => el('tr', { className: 'event' },
      el('td', { className: 'when' }, when(h.time)),
      el('td', { className: 'msg' }, h.msg))));
  }

  async function dismissNotification(id) {
    if (actionDone(await act('deletenotification', { id: id }), 'Dismiss')) say('Notification dismissed.');
    drawNotifications();
  }

  async function drawCredentials() {
    const answer = await act('credentials');
    if (!actionDone(answer, 'Log-in')) return;
    $('credentials').reset();
    $('cred-username').value = answer.json.value.username;
    $('cred-oldpwd').placeholder = answer.json.value.haspassword ? '' : 'none is set';
  }

  // The proxy's password is never read back: the page learns only whether
  // one is kept, and sends one only when a new one was typed.
  async function drawProxy() {
    const answer = await act('proxysettings');
    if (!actionDone(answer, 'Proxy')) return;
    const p = answer.json.value;
    $('proxy-type').value = String(p.type);
    $('proxy-addr').value = p.addr;
    $('proxy-port').value = p.port;
    $('proxy-auth').checked = !!p.need_auth;
    $('proxy-username').value = p.username;
    $('proxy-password').value = '';
    $('proxy-password').placeholder = p.has_password ? 'kept; type a new one to change it' : 'none';
    $('proxy-resolve').checked = !!p.proxy_resolve_hostnames;
  }

  async function drawAdvanced() {
    const answer = await act('advancedsettings');
    if (!actionDone(answer, 'Advanced settings')) return;
    $('advanced-settings').tBodies[0].replaceChildren(...(answer.json.value || []).map((s) => {
      const boolean = s.type === 'boolean';
      const input = el('input', boolean ? { type: 'checkbox', checked: !!s.value } : { value: String(s.value) });
      input.className = 'setting';
      input.dataset.name = s.name;
      input.dataset.was = boolean ? String(!!s.value) : String(s.value);
      const row = el('tr', { className: 'advanced' },
        el('td', { className: 'name' }, s.name), el('td', null, input), el('td', null, String(s.default_value)));
      row.dataset.name = s.name;
      return row;
    }));
  }

  function drawPreferences() {
    return Promise.all([drawCredentials(), drawProxy(), drawAdvanced()]);
  }

  async function saveCredentials(event) {
    event.preventDefault();
    const answer = await act('setcredentials', {
      username: $('cred-username').value,
      oldpwd: $('cred-oldpwd').value,
      newpwd: $('cred-newpwd').value,
    });
    if (actionDone(answer, 'Log-in')) {
      await drawCredentials();
      say('Log-in changed.');
    }
  }

  async function saveProxy(event) {
    event.preventDefault();
    const params = {
      type: $('proxy-type').value,
      addr: $('proxy-addr').value,
      port: $('proxy-port').value,
      need_auth: $('proxy-auth').checked,
      username: $('proxy-username').value,
      proxy_resolve_hostnames: $('proxy-resolve').checked,
    };
    if ($('proxy-password').value) params.password = $('proxy-password').value;
    if (actionDone(await act('setproxysettings', params), 'Proxy')) {
      await drawProxy();
      say('Proxy saved.');
    }
  }

  // Only the values changed on the page are sent.
  async function saveAdvanced(event) {
    event.preventDefault();
    const params = {};
    for (const input of document.querySelectorAll('#advanced-settings input.setting')) {
      const now = input.type === 'checkbox' ? String(input.checked) : input.value;
      if (now !== input.dataset.was) params[input.dataset.name] = now;
    }
    if (Object.keys(params).length === 0) {
      say('Nothing changed.');
      return;
    }
    if (actionDone(await act('setadvancedsettings', params), 'Advanced settings')) {
      await drawAdvanced();
      say('Advanced settings saved.');
    }
  }

  function redraw() {
    if (view === 'folders') return drawFolders();
    if (view === 'folder') return drawFolder();
    if (view === 'settings') return drawSettings();
    if (view === 'device') return drawDevice();
    if (view === 'devices') return drawDevices();
    if (view === 'links') return drawLinks();
    if (view === 'notifications') return drawNotifications();
    if (view === 'preferences') return drawPreferences();
    if (view === 'error') return drawError();
    return Promise.resolve();
  }

  function route() {
    if (termsPending) {
      view = 'terms';
      for (const name of VIEWS) $(name + '-view').hidden = name !== view;
      return;
    }
    const hash = location.hash || '#/';
    const folder = /^#\/folder\/(.+)$/.exec(hash);
    let next = 'folders';
    if (folder) {
      next = 'folder';
      const id = decodeURIComponent(folder[1]);
      if (id !== folderId) keysShown = false;
      folderId = id;
    } else if (hash === '#/settings') {
      next = 'settings';
    } else if (hash === '#/error' && shownError) {
      next = 'error';
    } else if (VIEWS.includes(hash.slice(2)) && hash !== '#/folder') {
      next = hash.slice(2);
    }
    view = next;
    for (const name of VIEWS) $(name + '-view').hidden = name !== view;
    // An action that moved the page says what it did on the page it moved to.
    say(carried);
    carried = '';
    redraw();
  }

  // The answer of an action that moves the page, shown once the page has
  // moved (a route change clears the message of the page it leaves).
  let carried = '';
  function sayAfterMove(hash, text) {
    if (location.hash === hash || (hash === '#/' && !location.hash)) {
      say(text);
      return;
    }
    carried = text;
    location.hash = hash;
  }

  // ---- actions ----

  async function pauseAll(paused) {
    if (succeeded(await change('PATCH', '/client', { paused: paused }), paused ? 'Pause all' : 'Resume all')) {
      say(paused ? 'Every folder is paused.' : 'Every folder runs again.');
      redraw();
    }
  }

  // A key copied for the user; where the clipboard is not offered the
  // text is selected for copying by hand.
  async function copyText(text, label) {
    try {
      await navigator.clipboard.writeText(text);
      say(label + ' copied.');
    } catch (e) {
      say(label + ': the clipboard is not available here; copy it from the page.', true);
    }
  }

  // The add form asks for a key or link only for a folder of another device.
  function chooseAddKind(join) {
    $('add-new').checked = !join;
    $('add-join').checked = join;
    $('add-secret-label').hidden = !join;
    $('add-secret').required = join;
  }

  // A new folder gets a new read-write key from the device; a folder of
  // another device is joined with its key or, for a link, through the link.
  async function addFolder(event) {
    event.preventDefault();
    const path = $('add-path').value;
    const force = $('add-force').checked;
    const given = $('add-join').checked ? $('add-secret').value.trim() : '';
    let done = false;
    if (/^(qvsync|https?):\/\//i.test(given)) {
      done = actionDone(await act('addlink', { link: given, path: path, force: force || undefined }), 'Add folder');
    } else {
      const params = { path: path };
      if (given) params.secret = given;
      if (force) params.force = true;
      done = succeeded(await change('POST', '/folders', params), 'Add folder');
    }
    if (done) {
      say('Folder added.');
      $('add-folder').reset();
      chooseAddKind(false);
      drawFolders();
    }
  }

  async function suggestPath() {
    const name = $('add-name').value.trim() || 'New folder';
    const answer = await change('POST', '/client/suggestedfolderpath', { foldername: name });
    if (succeeded(answer, 'Suggested path')) $('add-path').value = answer.json.data.path;
  }


  async function pauseFolder(paused) {
    const answer = await change('PATCH', '/folders/' + encodeURIComponent(folderId), { paused: paused });
    if (succeeded(answer, paused ? 'Pause' : 'Resume')) drawFolder();
  }

  async function addHost(event) {
    event.preventDefault();
    const params = { host: $('host-name').value.trim(), port: Number($('host-port').value) };
    const folder = '/folders/' + encodeURIComponent(folderId);
    const answer = await change('POST', folder + '/knownhosts', params);
    // A folder asks its known hosts only while their use is on, and a new
    // folder starts with it off: a host added here is meant to be asked.
    if (succeeded(answer, 'Add host') && succeeded(await change('PATCH', folder, { usehosts: true }), 'Use known hosts')) {
      $('add-host').reset();
      drawFolder();
    }
  }

  async function removeHost(index) {
    const path = '/folders/' + encodeURIComponent(folderId) + '/knownhosts/' + encodeURIComponent(index);
    if (succeeded(await change('DELETE', path, {}), 'Remove host')) drawFolder();
  }

  async function removeFolder(event) {
    event.preventDefault();
    const deleteFiles = $('remove-files').checked;
    if (deleteFiles && !window.confirm('Remove this folder and delete its files from this device?')) return;
    const answer = await change('DELETE', '/folders/' + encodeURIComponent(folderId), { deletedirectory: deleteFiles });
    if (succeeded(answer, 'Remove folder')) {
      $('remove-folder').reset();
      sayAfterMove('#/', 'Folder removed.');
    }
  }

  async function saveSettings(event) {
    event.preventDefault();
    const params = {
      devicename: $('set-devicename').value,
      listeningport: Number($('set-listeningport').value),
      dlrate: Number($('set-dlrate').value),
      ulrate: Number($('set-ulrate').value),
      portmapping: $('set-portmapping').checked,
    };
    if (succeeded(await change('PATCH', '/client/settings', params), 'Settings') &&
        actionDone(await act('setadvancedsettings', { rate_limit_local_peers: $('set-ratelocal').checked }),
          'Local peers')) {
      say('Settings saved.');
      drawSettings();
    }
  }

  // ---- keeping up to date ----

  // Long polls the event queue; every answer with events redraws the view.
  async function followEvents() {
    let id = null;
    for (;;) {
      try {
        const answer = await get('/events', id === null ? {} : { id: id });
        if (answer.http === 200 && answer.json && answer.json.data) {
          id = answer.json.data.id;
          if ((answer.json.data.events || []).length > 0) redraw();
          continue;
        }
      } catch (e) {
        // The daemon went away or the network failed: try again later.
      }
      await new Promise((resolve) => setTimeout(resolve, EVENT_RETRY_MS));
    }
  }

  // Inside the desktop window the core's events come to a global function
  // the page names: any of them redraws the view (once for a burst), and a
  // few move the page: the preferences asked for outside the page (11), a
  // link handed to the application (4), a path to share (42) and folders
  // dropped on the window (2) fill the forms that take them.
  function followWindowEvents() {
    let redrawing = false;
    window[EVENT_FUNCTION] = function (id, text) {
      let value = null;
      try {
        value = JSON.parse(text).value;
      } catch (e) {
        value = null;
      }
      if (id === 11) {
        location.hash = '#/preferences';
      } else if (id === 4 && typeof value === 'string') {
        location.hash = '#/links';
        $('add-link-text').value = value;
      } else if ((id === 42 && typeof value === 'string') || (id === 2 && Array.isArray(value) && value.length)) {
        location.hash = '#/';
        $('add-path').value = Array.isArray(value) ? String(value[0]) : value;
      }
      if (!redrawing) {
        redrawing = true;
        setTimeout(() => {
          redrawing = false;
          redraw();
        }, 0);
      }
      return true;
    };
    return desk.setcallback({ functionname: EVENT_FUNCTION });
  }

  function drawError() {
    const e = shownError;
    $('error-title').textContent = 'Error ' + e.code;
    $('error-text').textContent = ERROR_TEXTS[e.code] || 'The request could not be carried out.';
    $('error-folder').textContent = e.folder;
    $('error-file').textContent = e.file;
    $('error-folder').hidden = $('error-folder-label').hidden = !e.folder;
    $('error-file').hidden = $('error-file-label').hidden = !e.file;
    return Promise.resolve();
  }

  // A window the program opened for one task says which in its parameter,
  // a JSON object whose "route" is "error/<code>" (with "folder" and
  // "file") or "share/<folder id>". That window shows only its task.
  function openWindowRoute() {
    let p = null;
    try {
      p = desk && typeof desk.parameter === 'string' && desk.parameter ? JSON.parse(desk.parameter) : null;
    } catch (e) {
      p = null;
    }
    const r = p && typeof p.route === 'string' ? /^(error|share)\/(\d+)$/.exec(p.route) : null;
    if (!r) return;
    document.body.classList.add('single');
    if (r[1] === 'error') {
      shownError = {
        code: Number(r[2]),
        folder: typeof p.folder === 'string' ? p.folder : '',
        file: typeof p.file === 'string' ? p.file : '',
      };
      location.hash = '#/error';
    } else {
      shareFolder = r[2];
      location.hash = '#/links';
    }
  }

  // The live views are redrawn; on the others the header's totals (and the
  // list behind them) are kept current.
  function pollActivity() {
    setInterval(() => {
      if (LIVE_VIEWS.includes(view)) redraw();
      if (view !== 'folders' && view !== 'folder') readFolders();
    }, ACTIVITY_POLL_MS);
  }

  // ---- the user terms ----

  // The device's answer on the user terms: its "value" dictionary, or null
  // when it gave none.
  async function termsState() {
    const answer = await act('licenseagreed');
    const v = answer.json && answer.json.value;
    return v && typeof v === 'object' ? v : null;
  }

  function showTerms(state) {
    termsPending = true;
    document.body.classList.add('terms');
    // The addresses are the device's own, never a peer's.
    const links = { 'terms-eula': state.eulaurl, 'terms-tos': state.tosurl, 'terms-privacy': state.privacypolicyurl };
    for (const [id, url] of Object.entries(links)) {
      const ok = typeof url === 'string' && /^https:\/\//.test(url);
      $(id).href = ok ? url : '';
      $(id).parentNode.hidden = !ok;
    }
    route();
  }

  async function agreeToTerms() {
    const answer = await act('setlicenseagreed', { value: true });
    const j = answer.json;
    const inner = j && j.value && typeof j.value === 'object' ? j.value : {};
    // Agreed meanwhile (another page, another window): the state says so.
    const state = await termsState();
    if (state && state.licenseagreed) {
      termsPending = false;
      document.body.classList.remove('terms');
      begin();
      say('Thank you. Add a folder to start.');
      return;
    }
    if (!actionDone(answer, 'User terms')) return;
    say('User terms: ' + (inner.message || 'the device did not take the answer'), true);
  }

  // Inside the desktop window the program ends when the terms are declined;
  // in a browser the device keeps running and does nothing until they are
  // agreed to.
  async function declineTerms() {
    await act('setlicenseagreed', { value: false });
    say('You did not agree to the user terms: this device syncs nothing until you do.', true);
  }

  // The views, the event feed and the polling, once the terms are agreed.
  let begun = false;
  function begin() {
    if (begun) return;
    begun = true;
    openWindowRoute();
    route();
    if (desk) followWindowEvents();
    else followEvents();
    pollActivity();
  }

  async function start() {
    $('pause-all').addEventListener('click', () => pauseAll(true));
    $('resume-all').addEventListener('click', () => pauseAll(false));
    $('add-folder').addEventListener('submit', addFolder);
    $('suggest-path').addEventListener('click', suggestPath);
    $('add-new').addEventListener('change', () => chooseAddKind(false));
    $('add-join').addEventListener('change', () => chooseAddKind(true));
    $('start-new').addEventListener('click', () => {
      chooseAddKind(false);
      $('add-path').focus();
    });
    $('start-join').addEventListener('click', () => {
      chooseAddKind(true);
      $('add-secret').focus();
    });
    $('folder-pause').addEventListener('click', () => pauseFolder(true));
    $('folder-resume').addEventListener('click', () => pauseFolder(false));
    $('show-keys').addEventListener('click', () => {
      keysShown = !keysShown;
      drawFolder();
    });
    $('add-host').addEventListener('submit', addHost);
    $('remove-folder').addEventListener('submit', removeFolder);
    $('settings').addEventListener('submit', saveSettings);
    $('show-device-link').addEventListener('click', toggleDeviceLink);
    $('apply-device-link').addEventListener('submit', applyDeviceLink);
    $('make-link').addEventListener('submit', makeLink);
    $('add-link').addEventListener('submit', addLink);
    $('credentials').addEventListener('submit', saveCredentials);
    $('proxy').addEventListener('submit', saveProxy);
    $('advanced').addEventListener('submit', saveAdvanced);
    $('error-close').addEventListener('click', () => desk && desk.closewindow());
    $('terms-agree').addEventListener('click', agreeToTerms);
    $('terms-decline').addEventListener('click', declineTerms);
    window.addEventListener('hashchange', route);
    // A request that got no answer at all says so instead of doing nothing.
    window.addEventListener('unhandledrejection', (event) => say('No answer from the device: ' + event.reason, true));
    // The log is a download from the web port, which a window does not reach.
    if (desk) $('log-link').hidden = true;
    if (!desk) tokenReady = fetchToken().catch(() => {});
    const state = await termsState();
    // A device that gives no answer on the terms is an older one: go on.
    if (state && state.licenseagreed === false) showTerms(state);
    else begin();
  }

  start();
})();

// The web interface's script: reads the developer API (version 2) and fills
// the page's views. Folder names, paths and device names come from other
// devices, so every value from the API goes into the page as text
// (textContent), never as HTML. The session's token is fetched once per page
// load; a changing call refused as an invalid request fetches a new token
// and is tried once more.
'use strict';

(function () {
  const API = '/api/v2';
  const ACTIVITY_POLL_MS = 2000;
  const EVENT_RETRY_MS = 5000;

  let token = null;
  let tokenReady = null;
  let view = null;
  let folderId = null;
  let keysShown = false;
  let firstListDrawn = false;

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

  async function fetchToken() {
    const r = await fetch(API + '/token', { cache: 'no-store', credentials: 'same-origin' });
    const body = await r.json();
    token = body && body.data ? body.data.token : null;
  }

  // A reading request: the answer's JSON ({status, data, message}) and the
  // HTTP status.
  async function get(path, params) {
    const q = query(params);
    const r = await fetch(API + path + (q ? '?' + q : ''), { cache: 'no-store', credentials: 'same-origin' });
    return { http: r.status, json: await readJson(r) };
  }

  // A changing request: the parameters as a JSON body, the token in the
  // query. The invalid-request answer (plain text, 400) means the token
  // was not accepted: a new one is fetched and the call made once more.
  async function change(method, path, params) {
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
      if (r.status === 400 && type.startsWith('text/plain') && attempt === 0) continue;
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

  // ---- views ----

  async function drawFolders() {
    const answer = await get('/folders/activity');
    if (!succeeded(answer, 'Folders')) return;
    const data = answer.json.data;
    const body = $('folders').tBodies[0];
    const rows = data.folders.map((f) => {
      const link = el('a', { href: '#/folder/' + encodeURIComponent(f.id) }, f.name || f.path);
      const row = el('tr', { className: 'folder' },
        el('td', { className: 'name' }, link),
        el('td', { className: 'path' }, f.path),
        el('td', { className: 'status' }, f.paused ? 'paused' : f.status),
        el('td', { className: 'files' }, f.files),
        el('td', { className: 'size' }, bytes(f.size)),
        el('td', { className: 'down-speed' }, speed(f.down_speed)),
        el('td', { className: 'up-speed' }, speed(f.up_speed)),
        el('td', { className: 'down-progress' }, progress(f.down_status, f.down_eta)),
        el('td', { className: 'up-progress' }, progress(f.up_status, f.up_eta)),
        el('td', { className: 'peers' }, (f.peers || []).length));
      row.dataset.id = f.id;
      return row;
    });
    body.replaceChildren(...rows);
    $('no-folders').hidden = rows.length > 0;
    $('speeds').textContent = 'Down ' + speed(data.speed.downspeed) + ', up ' + speed(data.speed.upspeed);
    if (!firstListDrawn) {
      firstListDrawn = true;
      performance.mark('folders-drawn');
    }
  }

  async function drawFolder() {
    const id = folderId;
    const [activity, peers, hosts] = await Promise.all([
      get('/folders/' + encodeURIComponent(id) + '/activity'),
      get('/folders/' + encodeURIComponent(id) + '/peers'),
      get('/folders/' + encodeURIComponent(id) + '/knownhosts'),
    ]);
    if (id !== folderId || view !== 'folder') return;
    if (!succeeded(activity, 'Folder')) return;
    const f = activity.json.data;
    $('folder-name').textContent = f.name || f.path;
    $('folder-path').textContent = f.path;
    $('folder-status').textContent = (f.paused ? 'paused' : f.status) + ' | ' + f.files + ' files, ' +
      bytes(f.size) + ' | received ' + progress(f.down_status, f.down_eta) + ' | sent ' +
      progress(f.up_status, f.up_eta);
    $('folder-pause').hidden = !!f.paused;
    $('folder-resume').hidden = !f.paused;

    // The keys enter the page only while asked for.
    const keys = $('folder-keys');
    const entries = [];
    if (keysShown) {
      if (f.secretkey) entries.push(['Read-write key', f.secretkey]);
      if (f.readonlysecret) entries.push(['Read-only key', f.readonlysecret]);
      if (f.encryptedsecret) entries.push(['Encrypted-folder key', f.encryptedsecret]);
    }
    keys.replaceChildren(...entries.flatMap(([label, value]) =>
      [el('dt', null, label), el('dd', { className: 'key' }, value)]));
    keys.hidden = !keysShown;
    $('show-keys').textContent = keysShown ? 'Hide keys' : 'Show keys';

    if (succeeded(peers, 'Peers')) {
      const list = peers.json.data.peers || [];
      $('peers').tBodies[0].replaceChildren(...list.map((p) => el('tr', { className: 'peer' },
        el('td', { className: 'name' }, p.name),
        el('td', { className: 'online' }, yesNo(p.isonline)),
        el('td', { className: 'direct' }, yesNo(p.direct)),
        el('td', { className: 'lastsync' }, when(p.lastsynctime)),
        el('td', { className: 'upfiles' }, p.upfiles),
        el('td', { className: 'downfiles' }, p.downfiles))));
    }
    if (succeeded(hosts, 'Known hosts')) {
      $('hosts').replaceChildren(...hosts.json.data.hosts.map((h) => {
        const remove = el('button', { type: 'button', className: 'remove-host' }, 'Remove');
        remove.addEventListener('click', () => removeHost(h.id));
        return el('li', { className: 'host' }, el('span', null, h.host + ':' + h.port), ' ', remove);
      }));
    }
  }

  async function drawSettings() {
    const answer = await get('/client/settings');
    if (!succeeded(answer, 'Settings')) return;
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

  function redraw() {
    if (view === 'folders') return drawFolders();
    if (view === 'folder') return drawFolder();
    if (view === 'settings') return drawSettings();
    if (view === 'device') return drawDevice();
    return Promise.resolve();
  }

  function route() {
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
    } else if (hash === '#/device') {
      next = 'device';
    }
    view = next;
    for (const name of ['folders', 'folder', 'settings', 'device']) $(name + '-view').hidden = name !== view;
    say('');
    redraw();
  }

  // ---- actions ----

  async function pauseAll(paused) {
    if (succeeded(await change('PATCH', '/client', { paused: paused }), paused ? 'Pause all' : 'Resume all')) {
      say(paused ? 'Every folder is paused.' : 'Every folder runs again.');
      redraw();
    }
  }

  async function addFolder(event) {
    event.preventDefault();
    const params = { path: $('add-path').value };
    const secret = $('add-secret').value.trim();
    if (secret) params.secret = secret;
    if ($('add-force').checked) params.force = true;
    if (succeeded(await change('POST', '/folders', params), 'Add folder')) {
      say('Folder added.');
      $('add-folder').reset();
      drawFolders();
    }
  }

  async function suggestPath() {
    const name = $('add-name').value.trim() || 'New folder';
    const answer = await change('POST', '/client/suggestedfolderpath', { foldername: name });
    if (succeeded(answer, 'Suggested path')) $('add-path').value = answer.json.data.path;
  }

  async function generateSecret() {
    const answer = await change('POST', '/secret', {});
    if (succeeded(answer, 'New key')) $('add-secret').value = answer.json.data.secret;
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
      location.hash = '#/';
      say('Folder removed.');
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
    if (succeeded(await change('PATCH', '/client/settings', params), 'Settings')) {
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

  function pollActivity() {
    setInterval(() => {
      if (view === 'folders' || view === 'folder') redraw();
    }, ACTIVITY_POLL_MS);
  }

  function start() {
    $('pause-all').addEventListener('click', () => pauseAll(true));
    $('resume-all').addEventListener('click', () => pauseAll(false));
    $('add-folder').addEventListener('submit', addFolder);
    $('suggest-path').addEventListener('click', suggestPath);
    $('generate-secret').addEventListener('click', generateSecret);
    $('folder-pause').addEventListener('click', () => pauseFolder(true));
    $('folder-resume').addEventListener('click', () => pauseFolder(false));
    $('show-keys').addEventListener('click', () => {
      keysShown = !keysShown;
      drawFolder();
    });
    $('add-host').addEventListener('submit', addHost);
    $('remove-folder').addEventListener('submit', removeFolder);
    $('settings').addEventListener('submit', saveSettings);
    window.addEventListener('hashchange', route);
    tokenReady = fetchToken().catch(() => {});
    route();
    followEvents();
    pollActivity();
  }

  start();
})();

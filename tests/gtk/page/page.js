// Fills the test page: the folder list from the "getsyncfolders" action, the
// names of the page's qvsync object, and every event the window delivers.
'use strict';
window.received = [];

function onWindowEvent(id, text) {
  window.received.push([id, text]);
  const line = document.createElement('div');
  line.textContent = id + ' ' + text;
  document.getElementById('events').append(line);
  return true;
}

(async function () {
  document.getElementById('members').textContent = Object.keys(window.qvsync).join(' ');
  const reply = JSON.parse(await qvsync.callapi({ type: 4, action: 'getsyncfolders', params: '{}' }));
  const body = document.querySelector('#folders tbody');
  for (const f of reply.folders || []) {
    const row = document.createElement('tr');
    for (const text of [f.name, f.path]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    body.append(row);
  }
  await qvsync.setcallback({ functionname: 'onWindowEvent' });
  document.title = 'ready ' + (reply.folders || []).length;
})();

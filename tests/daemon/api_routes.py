#!/usr/bin/env python3
"""The developer API's route families asked by a Python client (standard
library only) of daemon A of a pair sharing one folder: files, known hosts
and peers, people, keys and links, the device and its settings (with the
newest version an update check found), and the advanced settings.

The client keeps its session in a cookie jar and sends the session's token
(GET /api/v2/token) with every changing request. Each row of the table is a
request and what its answer must hold; rows run in order (some change what
later rows read). Every failing row is printed; the exit status is 1 when
any failed.

  api_routes.py --port P --peer-port Q --update-port U --user U --password W
"""

import argparse
import base64
import http.cookiejar
import http.server
import json
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

NEWEST = 33751100
NEWEST_URL = 'https://example.invalid/download'
NEWEST_MESSAGE = 'A newer version'


class Client:
    """One API client: basic credentials, a cookie jar, the session's token."""

    def __init__(self, port, user, password):
        self.base = 'http://127.0.0.1:%d' % port
        jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        self.auth = 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()
        self.token = None

    def ask(self, method, path, body=None):
        """(HTTP status, the answer as JSON or None when it has no body)."""
        if method != 'GET':
            if self.token is None:
                self.token = self.ask('GET', '/api/v2/token')[1]['data']['token']
            path += ('&' if '?' in path else '?') + 'token=' + self.token
        headers = {'Authorization': self.auth}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers['Content-Type'] = 'application/json'
        elif method != 'GET':
            data = b''  # a changing request states its length
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with self.opener.open(request, timeout=60) as r:
                status, text = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        return status, json.loads(text) if text else None


def update_server(port):
    """A loopback update service that names the newest version."""
    reply = ('d5:u.msg%d:%s5:u.url%d:%s5:u.veri%dee' %
             (len(NEWEST_MESSAGE), NEWEST_MESSAGE, len(NEWEST_URL), NEWEST_URL, NEWEST)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200 if self.path.startswith('/cfu.php?') else 404)
            self.send_header('Content-Length', str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(('127.0.0.1', port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def eventually(step, seconds=60):
    """The first true answer of `step`, asked every 0.2 s; None at the end."""
    end = time.time() + seconds
    while True:
        got = step()
        if got or time.time() > end:
            return got
        time.sleep(0.2)


def file_id(path, alphabet=base64.urlsafe_b64encode):
    # A path segment reaches its handler as it stands: a "+" of the standard
    # alphabet goes as it is (percent-encoded it would not decode).
    return urllib.parse.quote(alphabet(path.encode()).decode().rstrip('='), safe='+')


# Checks of an answer: each takes the JSON answer and says whether it holds.
def data_is(expected):
    return lambda a: a['data'] == expected


def error_is(code, message=None):
    return lambda a: a['status'] == 2 and a['error'] == code and message in (None, a['message'])


def names(record):
    return [m['name'] for m in record.get('members', [])]


def main():
    args = argparse.ArgumentParser()
    for name in ('port', 'peer-port', 'update-port'):
        args.add_argument('--' + name, type=int, required=True)
    args.add_argument('--user', required=True)
    args.add_argument('--password', required=True)
    opt = args.parse_args()

    server = update_server(opt.update_port)
    a = Client(opt.port, opt.user, opt.password)
    b = Client(opt.peer_port, opt.user, opt.password)
    fid = a.ask('GET', '/api/v2/folders')[1]['data']['folders'][0]['id']
    peer = b.ask('GET', '/api/v2/client')[1]['data']['peerid']
    folder = '/api/v2/folders/%s' % fid
    files = folder + '/files'
    odd = file_id('/x>?')  # its two alphabets differ
    made = {}  # the key a row makes, for the rows after it

    def peers_online():
        status, answer = a.ask('GET', folder + '/peers')
        listed = answer['data']['peers'] if status == 200 else []
        return len(listed) == 1 and listed[0]['isonline']

    waits = [('the peer is online', peers_online)]

    rows = [
        # files
        ('files: the tree', 'GET', files, None, 200,
         lambda a: names(a['data']) == ['docs', 'x>?'] and names(a['data']['members'][0]) == ['a.txt']),
        ('files: one level below a path', 'GET', files + '?path=docs&subfolders=false', None, 200,
         lambda a: names(a['data']) == ['a.txt'] and 'members' not in a['data']['members'][0]),
        ('files: an id in the URL-safe alphabet', 'GET', files + '/' + odd, None, 200,
         lambda a: a['data']['name'] == 'x>?' and a['data']['relpath'] == 'x>?'),
        ('files: the same id in the standard alphabet', 'GET',
         files + '/' + file_id('/x>?', base64.standard_b64encode), None, 200,
         lambda a: a['data']['name'] == 'x>?'),
        ('files: an unknown id', 'GET', files + '/' + file_id('/none'), None, 404, error_is(9)),
        ('files: PUT needs "download"', 'PUT', files + '/' + odd, None, 400,
         error_is(7, "command requires 'download' parameter")),
        ('files: no selection in a folder that keeps every file', 'PUT', files + '/' + odd,
         {'download': True}, 400, error_is(8, "invalid value submitted for 'download' parameter")),
        ('files: locked files', 'GET', folder + '/lockedfiles?limit=0', None, 200,
         data_is({'count': 0, 'locked_files': []})),
        # known hosts
        ('known hosts: a new host', 'POST', folder + '/knownhosts', {'host': 'example.org', 'port': 5000}, 201,
         lambda a: a['status'] == 0),
        ('known hosts: the same host again', 'POST', folder + '/knownhosts',
         {'host': 'example.org', 'port': 5000}, 400, error_is(10)),
        ('known hosts: a port out of range', 'POST', folder + '/knownhosts', {'host': 'h', 'port': 70000}, 400,
         error_is(8, "invalid value submitted for 'port' parameter")),
        ('known hosts: listed with their places', 'GET', folder + '/knownhosts', None, 200,
         lambda a: [(h['id'], h['host'], h['port']) for h in a['data']['hosts']][1:] == [(1, 'example.org', 5000)]),
        ('known hosts: cleared', 'DELETE', folder + '/knownhosts', None, 204, lambda a: a is None),
        ('known hosts: none left', 'GET', folder + '/knownhosts', None, 200, data_is({'hosts': []})),
        # peers
        ('peers: the other device, online and direct', 'GET', folder + '/peers', None, 200,
         lambda a: [(p['id'], p['isonline'], p['direct']) for p in a['data']['peers']] == [(peer, True, True)]),
        ('peers: one by its Base32 id', 'GET', folder + '/peers/' + peer, None, 200,
         lambda a: a['data']['id'] == peer),
        ('peers: an id nobody has', 'GET', folder + '/peers/' + '0' * 40, None, 404,
         error_is(9, 'Could not find peer by ID.')),
        # people
        ('people: no owner', 'GET', '/api/v2/owner', None, 404,
         error_is(9, 'Owner not associated with this installation')),
        ('people: no identity database', 'GET', '/api/v2/users', None, 400, error_is(205, 'Identity is not created')),
        ('people: no access requests', 'GET', '/api/v2/accessrequests', None, 200, data_is({'requests': []})),
        ('people: an answer to no request', 'PATCH', folder + '/accessrequests/' + peer, {'status': 2}, 404,
         error_is(9)),
        # keys and links
        ('keys: a new key of the second kind', 'POST', '/api/v2/secret', {'type': 1}, 200,
         lambda a: made.update(a['data']) or made['secret'].startswith('D') and made['rosecret'] != made['secret']),
        ('keys: a key checked', 'POST', '/api/v2/secret', lambda: {'secret': made['secret']}, 200,
         lambda a: a['data'] == made),
        ('keys: its read-only form checked', 'POST', '/api/v2/secret', lambda: {'secret': made['rosecret']}, 200,
         lambda a: (a['data']['secret'], a['data']['rosecret']) == (made['rosecret'], made['rosecret'])),
        ('links: a web link needs a link server', 'POST', folder + '/link', {'timelimit': 3600, 'permissions': 3},
         400, error_is(2, "No share link server is set: only a 'qvsync' link can be made.")),
        ('links: garbage is no link', 'POST', '/api/v2/link/parse', {'link': 'garbage'}, 400,
         error_is(8, "invalid value submitted for 'link' parameter")),
        # the device and its settings
        ('client: the device with the newest version', 'GET', '/api/v2/client', None, 200,
         lambda a: (a['data']['os'], a['data']['version'], a['data']['url'], a['data']['versionmessage'])
         == ('linux', NEWEST, NEWEST_URL, NEWEST_MESSAGE)),
        ('client: new versions hidden', 'PATCH', '/api/v2/client/settings', {'display_new_version': False}, 200,
         lambda a: a['status'] == 0),
        ('client: the device without version fields', 'GET', '/api/v2/client', None, 200,
         lambda a: not {'version', 'url', 'versionmessage'} & set(a['data']) and a['data']['os'] == 'linux'),
        ('settings: a negative rate', 'PATCH', '/api/v2/client/settings', {'dlrate': -1}, 400,
         error_is(8, "invalid value submitted for 'dlrate' parameter")),
        ('settings: read back', 'GET', '/api/v2/client/settings', None, 200,
         lambda a: a['data']['display_new_version'] is False and a['data']['dlrate'] == 0),
        ('settings: a proxy password is stored, never answered', 'PATCH', '/api/v2/client/settings/proxy',
         {'password': 'pw-not-answered', 'port': 1080}, 200,
         lambda a: a['data']['password'] == '' and a['data']['port'] == 1080),
        ('settings: the default sync level', 'GET', '/api/v2/client/defaultsynclevel', None, 200,
         data_is({'synclevel': -1, 'description': 'none'})),
        # advanced settings
        ('advanced: one', 'GET', '/api/v2/client/settings/advanced/log_size', None, 200,
         data_is({'log_size': {'default_value': '100', 'value': '100'}})),
        ('advanced: one value out of range stores nothing', 'PATCH', '/api/v2/client/settings/advanced',
         {'log_size': 200, 'external_port': 80}, 400,
         lambda a: a['error'] == 8 and json.loads(a['message']) == {'external_port': 'range error',
                                                                    'log_size': 'acceptable'}),
        ('advanced: all of them, unchanged', 'GET', '/api/v2/client/settings/advanced', None, 200,
         lambda a: a['data']['log_size']['value'] == '100' and len(a['data']) > 10),
        ('advanced: a change', 'PATCH', '/api/v2/client/settings/advanced', {'log_size': 300}, 200,
         data_is({'log_size': 300})),
    ]

    failed = 0
    for what, step in waits:
        if not eventually(step):
            print('FAILED %s' % what)
            failed += 1
    # Before an update check the device record knows no version and names
    # the update service; the check asks the loopback service, and the
    # record shows its reply once it came.
    before = a.ask('GET', '/api/v2/client')[1]['data']
    service = 'http://127.0.0.1:%d/cfu.php' % opt.update_port
    if (before.get('version'), before.get('url'), before.get('versionmessage')) != (0, service, ''):
        print('FAILED no version before a check: %s' % before)
        failed += 1
    status, answer = a.ask('POST', '/api/v2/client/update')
    if status != 202 or not eventually(lambda: a.ask('GET', '/api/v2/client')[1]['data'].get('version')):
        print('FAILED update check: %d %s' % (status, answer))
        failed += 1
    for what, method, path, body, code, check in rows:
        status, answer = a.ask(method, path, body() if callable(body) else body)
        try:
            good = status == code and check(answer)
        except (KeyError, IndexError, TypeError, ValueError) as e:
            good = False
            answer = '%s (%r)' % (answer, e)
        if not good:
            print('FAILED %s: %s %s -> %d %s' % (what, method, path, status, answer))
            failed += 1
    server.shutdown()
    print('%d of %d rows failed' % (failed, len(rows) + len(waits) + 2))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

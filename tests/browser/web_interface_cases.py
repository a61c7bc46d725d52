#!/usr/bin/env python3
"""The web interface in headless Chromium against real daemons, one case
per run: web_interface_cases.py CASE BUILD_FOLDER.

  login         no credentials and wrong ones get 401 and no page; the right
                ones get the folder list
  terms         a device whose configuration does not agree to the user
                terms (and whose user declined them in its window before)
                shows only the terms: declining keeps it idle and running,
                agreeing opens the folder list for good
  kinds         the first run tells what a folder key is and offers the two
                ways in; a folder joined with a pasted read-only key is
                listed as read-only and its page shows no read-write key; a
                new folder is read-write and its keys are copied
  progress      a large file arriving (at a limited rate): the folder's bar
                reads less than 100 while it arrives, rises, never drops,
                and reads 100 once the file is whole
  transfer      both sides of one rate-limited transfer (two folders):
                each side's bar rises, never drops and reads 100 only once
                the file is whole; on every sample the list and the
                folder's page agree, the header's rates are the sums of the
                rows', the folder's the sums of its peer's, the peer's bars
                are the folder's and a peer says it has nothing to send (or
                receive) only while nothing moves; the sender's row tells
                what is left to send; a peer of a folder paused here is
                shown paused
  key_kinds     devices holding a read-write, a read-only and an encrypted
                key: the list names each folder's access, its page says
                what the key lets the device do and names each key shown by
                its kind (the encrypted one as encrypted)
  problems      a peer whose clock runs two hours ahead is refused: the
                folder's page shows the problem with the peer's name and
                the list says so; both go once the clocks agree again
  add_folder    a folder added with a key another daemon made and that
                daemon as known host: its keys are shown only on request,
                its peer comes online with its address and how it is
                reached (LAN over loopback), a file added there is counted
                here and the progress reaches done
  file_error    a file that cannot be written on the receiving side shows
                as a problem on its folder (and in the list) with its path
                and text; the problem goes once the file is removed where it
                came from
  disk_problems what B cannot do on disk for A's changes: a link in a
                folder that refuses writes, a folder on a volume with no
                room, a deletion in that refusing folder; the activity
                route lists each path with its cause, the folder's page and
                the list show them; after a restart while the causes last
                they are listed again; once the causes go the retry makes
                everything, nothing is listed and the folder is up to date
  settings      a changed device name, rate and the switch that limits
                local peers too survive a reload, also when the page's
                session was lost; a listening port the API
                refuses shows its message and changes nothing
  pause_remove  pause all and resume all; removing a folder without deleting
                its files keeps its directory, and the list it moves to says
                it was removed
  narrow        in a window 960 pixels wide the folder list shows every
                column within the window and wraps a deep path over a few
                lines
  text_only     a folder path and a peer's name holding markup and quotes
                are shown as text and run nothing
  csrf          a page of another loopback port, opened while the browser
                holds the credentials, adds, removes and reads nothing
  walk          three daemons, Alice's (A), Bob's (B) and one of no one (C),
                through the pages on the interface's actions: A adds a
                folder and makes a read-only link that asks for approval;
                B adds it and waits; A approves and B receives the files; C
                applies the device link A's devices page shows and becomes
                Alice's second device; a notification is dismissed and the
                history read; a setting is saved and a port out of range is
                refused with its message"""
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support as bs  # noqa: E402


def by_id(driver, element_id):
    return driver.find_element("id", element_id)


def click_fresh(driver, selector):
    """Clicks what `selector` finds, finding it anew when the page redrew it
    between the look-up and the click (the folder's page redraws as its
    record refreshes)."""
    from selenium.common.exceptions import StaleElementReferenceException

    def attempt():
        try:
            driver.find_element("css selector", selector).click()
            return True
        except StaleElementReferenceException:
            return False

    bs.wait_until("a click on " + selector, attempt)


def script(driver, text, *args):
    return driver.execute_script(text, *args)


def navigation_status(driver):
    return script(driver, "return performance.getEntriesByType('navigation')[0].responseStatus")


def open_page(driver, daemon, fragment=""):
    driver.get(daemon.url + "/gui/" + fragment)


def folder_rows(driver):
    """The folder list as the page shows it: one dictionary per row."""
    return script(driver, """
        return Array.from(document.querySelectorAll('#folders tbody tr.folder')).map(r => ({
          id: r.dataset.id, name: r.querySelector('.name').textContent,
          path: r.querySelector('.path').textContent, status: r.querySelector('.status').textContent,
          access: r.querySelector('.access').textContent,
          files: r.querySelector('.files').textContent,
          down: r.querySelector('.down-progress').textContent}));""")


def message(driver):
    return by_id(driver, "message").text


def fill(driver, element_id, value):
    field = by_id(driver, element_id)
    field.clear()
    field.send_keys(str(value))


def add_folder(daemon, path, **params):
    answer = daemon.api.request("POST", "/folders", dict(path=path, **params))
    assert answer.get("status") == 0, answer
    return answer["data"]


def quiet_folder(daemon, folder_id):
    """The folder looks for peers only among its known hosts."""
    answer = daemon.api.request("PATCH", f"/folders/{folder_id}",
                                {"searchlan": False, "relay": False, "usetracker": False})
    assert answer.get("status") == 0, answer


# ---- the cases ----

def case_login(run):
    a = run.daemon("a")
    driver = run.browser()
    for user, password in ((None, None), (bs.USER, "wrong")):
        bs.send_credentials(driver, user, password)
        open_page(driver, a)
        assert navigation_status(driver) == 401, navigation_status(driver)
        assert script(driver, "return document.getElementById('folders')") is None
        run.screens.take(driver, "refused" if user is None else "wrong-password")
    bs.send_credentials(driver)
    open_page(driver, a)
    assert navigation_status(driver) == 200
    bs.wait_until("the empty folder list",
                  lambda: by_id(driver, "folders-view").is_displayed() and by_id(driver, "no-folders").is_displayed())
    run.screens.take(driver, "folders")


TERMS_REFUSAL = '"error": "Need to agree with the user terms"'


def case_terms(run):
    a = run.daemon("a")
    assert a.stop() == 0
    a.forget_terms_agreement()
    a.start(leave_out=["agree_to_EULA"])
    refused = a.api.act("getsyncfolders")
    assert TERMS_REFUSAL in refused.get("text", ""), refused

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a, "#/settings")
    bs.wait_until("the terms", lambda: by_id(driver, "terms-view").is_displayed())
    assert not by_id(driver, "settings-view").is_displayed()
    assert not driver.find_element("css selector", "nav").is_displayed()
    links = script(driver, "return Array.from(document.querySelectorAll('#terms-links a')).map(a => a.href)")
    assert len(links) == 3 and all(link.startswith("https://") for link in links), links
    run.screens.take(driver, "terms")

    by_id(driver, "terms-decline").click()
    bs.wait_until("the answer to the decline", lambda: message(driver).startswith("You did not agree"))
    assert a.process.poll() is None
    assert by_id(driver, "terms-view").is_displayed()
    assert TERMS_REFUSAL in a.api.act("getsyncfolders").get("text", "")
    run.screens.take(driver, "declined")

    by_id(driver, "terms-agree").click()
    bs.wait_until("the page after the terms", lambda: by_id(driver, "settings-view").is_displayed())
    assert driver.find_element("css selector", "nav").is_displayed()
    assert "folders" in a.api.act("getsyncfolders"), "the actions still refused"
    run.screens.take(driver, "agreed")
    # The agreement is kept: a new page and a new start go straight in.
    assert a.stop() == 0
    a.start()
    open_page(driver, a)
    bs.wait_until("the folder list", lambda: by_id(driver, "folders-view").is_displayed())
    assert not by_id(driver, "terms-view").is_displayed()


def case_add_folder(run):
    a = run.daemon("a")
    b = run.daemon("b")
    os.makedirs(os.path.join(b.dir, "shared"))
    key = b.api.request("POST", "/secret", {})["data"]["secret"]
    b_folder = add_folder(b, os.path.join(b.dir, "shared"), secret=key)
    quiet_folder(b, b_folder["id"])

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a)
    bs.wait_until("the folder list", lambda: by_id(driver, "no-folders").is_displayed())
    here = os.path.join(a.dir, "shared")
    by_id(driver, "add-join").click()
    fill(driver, "add-path", here)
    fill(driver, "add-secret", key)
    run.screens.take(driver, "add-form")
    by_id(driver, "add-submit").click()
    rows = bs.wait_until("the new folder's row", lambda: folder_rows(driver))
    assert rows[0]["path"] == here, rows
    run.screens.take(driver, "folders")

    # The folder's view: the other daemon as known host, then online.
    # In the page's own turn: the list is redrawn every two seconds.
    script(driver, "document.querySelector('#folders tr.folder .name a').click()")
    bs.wait_until("the folder view", lambda: by_id(driver, "folder-name").text == "shared")
    # Its keys reach the page only on request.
    assert key not in driver.page_source
    by_id(driver, "show-keys").click()
    bs.wait_until("the keys", lambda: key in by_id(driver, "folder-keys").text)
    run.screens.take(driver, "keys")
    by_id(driver, "show-keys").click()
    bs.wait_until("the keys gone", lambda: key not in driver.page_source)
    fill(driver, "host-name", "127.0.0.1")
    fill(driver, "host-port", b.peer_port)
    driver.find_element("css selector", "#add-host button[type=submit]").click()
    # Only the known host can lead to the other device.
    bs.wait_until("the host in use", lambda: next(
        f for f in a.api.folders() if f["path"] == here)["usehosts"])
    quiet_folder(a, rows[0]["id"])
    bs.wait_until("the known host", lambda: script(
        driver, "return Array.from(document.querySelectorAll('#hosts li')).map(l => l.textContent).join()"
    ).startswith(f"127.0.0.1:{b.peer_port}"))
    # Loopback counts as the local network; the address is the connection's
    # far end as the API gives it.
    peer = bs.wait_until("the other device online with its address and kind", lambda: script(driver, """
        const r = Array.from(document.querySelectorAll('#peers tr.peer')).find(r =>
          r.querySelector('.name').textContent === 'b' && r.querySelector('.online').textContent === 'yes' &&
          r.querySelector('.address').textContent !== '');
        return r && {address: r.querySelector('.address').textContent,
                     kind: r.querySelector('.connection').textContent,
                     transport: r.querySelector('.transport').textContent};"""))
    listed = a.api.get(f"/folders/{rows[0]['id']}/peers")["data"]["peers"]
    assert peer["address"].startswith("127.0.0.1:") and peer["kind"] == "LAN", peer
    assert peer["transport"] in ("TCP", "zRT", "zRT2"), peer
    assert [(p["address"], p["connection"]) for p in listed if p["isonline"]] == [(peer["address"], "lan")], listed
    run.screens.take(driver, "peers")

    # A file added on the other side is counted here and fetched.
    with open(os.path.join(b.dir, "shared", "note.txt"), "w") as f:
        f.write("from b\n" * 1000)
    open_page(driver, a, "#/")
    bs.wait_until("the file counted and its download done", lambda: any(
        r["files"] == "1" and r["down"].startswith("100%") for r in folder_rows(driver)))
    with open(os.path.join(here, "note.txt")) as f:
        assert f.read() == "from b\n" * 1000
    run.screens.take(driver, "synced")


def visible_keys(driver):
    """The folder page's keys as shown: label -> key text."""
    return script(driver, """
        const out = {};
        for (const dt of document.querySelectorAll('#folder-keys dt'))
          out[dt.textContent] = dt.nextElementSibling.querySelector('.value').textContent;
        return out;""")


def case_kinds(run):
    a = run.daemon("a")
    driver = run.browser()
    bs.send_credentials(driver)
    driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": a.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    open_page(driver, a)
    bs.wait_until("the first-run help", lambda: by_id(driver, "no-folders").is_displayed())
    assert "folder key" in by_id(driver, "no-folders").text
    # The two ways in, each a button.
    assert by_id(driver, "start-new").is_displayed() and by_id(driver, "start-join").is_displayed()
    assert not by_id(driver, "add-secret").is_displayed()
    run.screens.take(driver, "first-run")
    by_id(driver, "start-new").click()
    assert by_id(driver, "add-new").is_selected() and not by_id(driver, "add-secret").is_displayed()

    keys = a.api.request("POST", "/secret", {})["data"]
    joined = os.path.join(a.dir, "joined")
    by_id(driver, "start-join").click()
    bs.wait_until("the key field", lambda: by_id(driver, "add-secret").is_displayed())
    fill(driver, "add-secret", keys["rosecret"])
    fill(driver, "add-path", joined)
    run.screens.take(driver, "join-form")
    by_id(driver, "add-submit").click()
    row = bs.wait_until("the joined folder", lambda: next(
        (r for r in folder_rows(driver) if r["path"] == joined), None))
    assert row["access"] == "read-only", row

    made = os.path.join(a.dir, "made")
    assert by_id(driver, "add-new").is_selected() and not by_id(driver, "add-secret").is_displayed()
    fill(driver, "add-path", made)
    by_id(driver, "add-submit").click()
    new = bs.wait_until("the new folder", lambda: next((r for r in folder_rows(driver) if r["path"] == made), None))
    assert new["access"] == "read-write", new
    run.screens.take(driver, "kinds")

    open_page(driver, a, "#/folder/" + row["id"])
    bs.wait_until("the read-only folder's page", lambda: "read-only key" in by_id(driver, "folder-kind").text)
    by_id(driver, "show-keys").click()
    shown = bs.wait_until("its keys", lambda: visible_keys(driver))
    assert shown.get("Read-only key") == keys["rosecret"] and "Read-write key" not in shown, shown
    assert keys["secret"] not in driver.page_source
    run.screens.take(driver, "read-only-keys")

    open_page(driver, a, "#/folder/" + new["id"])
    bs.wait_until("the new folder's page", lambda: "read-write key" in by_id(driver, "folder-kind").text)
    by_id(driver, "show-keys").click()
    shown = bs.wait_until("its keys", lambda: visible_keys(driver))
    assert {"Read-write key", "Read-only key"} <= set(shown), shown
    click_fresh(driver, "#folder-keys button.copy[data-key='rw']")
    bs.wait_until("the copy", message_is(driver, "Read-write key copied."))
    copied = driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))")
    assert copied == shown["Read-write key"], copied
    run.screens.take(driver, "read-write-keys")


def case_progress(run):
    a, b = run.daemons_meeting(["a", "b"])
    # Sent at a limited rate (loopback peers too): unlimited, the file could
    # arrive between two of the page's readings and the bar never be seen
    # between 0 and 100. The page reads about every 2 s, less often on a
    # loaded machine: at 1 MiB/s the file spans some twenty seconds.
    answer = a.api.request("PATCH", "/client/settings", {"ulrate": 1024})
    assert answer.get("status") == 0, answer
    assert a.api.act("setadvancedsettings", rate_limit_local_peers="true").get("status") == 200
    source = os.path.join(a.dir, "shared")
    os.makedirs(source)
    size = 20 << 20
    with open(os.path.join(source, "large.bin"), "wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))
    made = add_folder(a, source, force=True)
    bs.wait_until("the file indexed", lambda: a.api.get(f"/folders/{made['id']}/activity")["data"]["files"] == 1)
    target = os.path.join(b.dir, "received")
    arrived = os.path.join(target, "large.bin")

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, b)
    bs.wait_until("the folder list", lambda: by_id(driver, "no-folders").is_displayed())
    add_folder(b, target, secret=made["secretkey"])

    def whole():
        return os.path.isfile(arrived) and os.path.getsize(arrived) == size

    readings = []
    shot = False
    end = time.monotonic() + 600
    while time.monotonic() < end:
        row = next((r for r in folder_rows(driver) if r["path"] == target), None)
        if row and row["down"]:
            percent = int(row["down"].split("%")[0])
            # Read before the file is looked at: 100 must never come first.
            readings.append((percent, whole()))
            if 0 < percent < 100 and not shot:
                run.screens.take(driver, "arriving")
                shot = True
            if percent == 100 and readings[-1][1] and any(p < 100 for p, _ in readings):
                break
        time.sleep(0.25)
    print("readings:", [p for p, _ in readings])
    started = next(i for i, (p, _) in enumerate(readings) if p < 100)
    during = [p for p, _ in readings[started:]]
    assert any(0 < p < 100 for p in during), during
    assert all(x <= y for x, y in zip(during, during[1:])), f"the bar went back: {during}"
    assert all(was_whole for p, was_whole in readings[started:] if p == 100), readings
    assert during[-1] == 100 and whole()
    run.screens.take(driver, "arrived")


# What one page shows of its folders' transfers at one moment: the folder's
# row in the list, the folder's page (its bars and rates), the rates of every
# row of the list and the header's totals, and the folder's peers.
SNAPSHOT = """
    const id = arguments[0];
    const percent = (cell) => cell && cell.querySelector('progress') ? Number(cell.querySelector('progress').value)
                                                                     : null;
    const rate = (node) => node ? Number(node.dataset.rate) : null;
    const row = Array.from(document.querySelectorAll('#folders tr.folder')).find(r => r.dataset.id === id);
    const speeds = document.getElementById('speeds');
    return {
      list: row ? {down: percent(row.querySelector('.down-progress')), up: percent(row.querySelector('.up-progress'))}
                : null,
      page: {down: percent(document.getElementById('folder-down')), up: percent(document.getElementById('folder-up')),
             downRate: rate(document.getElementById('folder-down')), upRate: rate(document.getElementById('folder-up'))},
      rows: Array.from(document.querySelectorAll('#folders tr.folder')).map(r => ({
        down: rate(r.querySelector('.down-speed')), up: rate(r.querySelector('.up-speed'))})),
      header: {down: Number(speeds.dataset.down), up: Number(speeds.dataset.up)},
      peers: Array.from(document.querySelectorAll('#peers tr.peer')).map(r => ({
        online: r.querySelector('.online').textContent,
        receiving: r.querySelector('.receiving .figure').textContent, down: percent(r.querySelector('.receiving')),
        downRate: rate(r.querySelector('.receiving')),
        sending: r.querySelector('.sending .figure').textContent, up: percent(r.querySelector('.sending')),
        upRate: rate(r.querySelector('.sending'))})),
    };"""


def check_snapshot(side, shot):
    """What must hold on one page at any moment: the list and the folder's
    page show the same shares, the header's rates are the sums of the rows',
    the folder's rates the sums of its peers', its one peer's bars are the
    folder's, and a peer that moves nothing one way says so only while
    nothing moves that way."""
    assert shot["list"] is not None, f"{side}: the folder's row is not in the list"
    assert shot["list"]["down"] == shot["page"]["down"] and shot["list"]["up"] == shot["page"]["up"], (side, shot)
    for way in ("down", "up"):
        assert shot["header"][way] == sum(r[way] for r in shot["rows"]), (side, way, shot)
        assert shot["page"][way + "Rate"] == sum(p[way + "Rate"] for p in shot["peers"]), (side, way, shot)
    assert len(shot["peers"]) == 1, (side, shot)
    peer = shot["peers"][0]
    assert (peer["down"], peer["up"]) == (shot["page"]["down"], shot["page"]["up"]), (side, shot)
    if peer["sending"].startswith("nothing to send"):
        assert shot["page"]["upRate"] == 0, (side, "nothing to send while sending", shot)
    if peer["receiving"].startswith("nothing to receive"):
        assert shot["page"]["downRate"] == 0, (side, "nothing to receive while receiving", shot)


def rising_to_the_end(side, readings):
    """The readings (share, whole) of one bar from the transfer's start: one
    between 0 and 100, none dropping, 100 only once the file was whole and
    as the last."""
    started = next((i for i, (p, _) in enumerate(readings) if p < 100), None)
    assert started is not None, f"{side}: the bar never left 100: {readings}"
    during = [p for p, _ in readings[started:]]
    assert any(0 < p < 100 for p in during), f"{side}: the bar never stood between 0 and 100: {during}"
    assert all(x <= y for x, y in zip(during, during[1:])), f"{side}: the bar went back: {during}"
    assert all(whole for p, whole in readings[started:] if p == 100), f"{side}: 100 before the end: {readings}"
    assert during[-1] == 100, f"{side}: the bar did not reach 100: {during}"


def case_transfer(run):
    a, b = run.daemons_meeting(["a", "b"])
    # The sender's rate is limited (loopback peers too) so that the
    # transfer spans many of the pages' readings, which come about every 2 s
    # and less often on a loaded machine: 24 MiB at 1 MiB/s take some twenty
    # seconds (at 4 MiB/s a loaded machine saw three or four readings
    # between 0 and 100).
    answer = a.api.request("PATCH", "/client/settings", {"ulrate": 1024})
    assert answer.get("status") == 0, answer
    assert a.api.act("setadvancedsettings", rate_limit_local_peers="true").get("status") == 200
    sizes = {"one": 20 << 20, "two": 4 << 20}
    made = {}
    for name, size in sizes.items():
        source = os.path.join(a.dir, name)
        os.makedirs(source)
        with open(os.path.join(source, name + ".bin"), "wb") as f:
            for _ in range(size >> 20):
                f.write(os.urandom(1 << 20))
        made[name] = add_folder(a, source, force=True)
        bs.wait_until(name + " indexed",
                      lambda: a.api.get(f"/folders/{made[name]['id']}/activity")["data"]["files"] == 1)
    arrived = os.path.join(b.dir, "one", "one.bin")

    def whole():
        return os.path.isfile(arrived) and os.path.getsize(arrived) == sizes["one"]

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a, "#/folder/" + made["one"]["id"])
    bs.wait_until("the sender's page", lambda: by_id(driver, "folder-name").text == "one")
    sender = driver.current_window_handle
    driver.switch_to.new_window("tab")
    receiver = driver.current_window_handle
    # The credentials go with each tab.
    driver.execute_cdp_cmd("Network.enable", {})
    bs.send_credentials(driver)
    open_page(driver, b)
    bs.wait_until("the receiver's list", lambda: by_id(driver, "no-folders").is_displayed())
    # A change just indexed on the sender has it recount what is left to
    # send, which it does at most every ten seconds: the pieces the
    # receiver reports when they meet must count all the same.
    with open(os.path.join(a.dir, "one", "note.txt"), "w") as f:
        f.write("one more\n")
    bs.wait_until("the change indexed",
                  lambda: a.api.get(f"/folders/{made['one']['id']}/activity")["data"]["files"] == 2)
    joined = {name: add_folder(b, os.path.join(b.dir, name), secret=made[name]["secretkey"]) for name in sizes}
    script(driver, "location.hash = arguments[0]", "#/folder/" + joined["one"]["id"])
    tabs = {"sender": (sender, made["one"]["id"]), "receiver": (receiver, joined["one"]["id"])}

    readings = {"sender": [], "receiver": []}
    sent_figures = []
    shots = set()
    end = time.monotonic() + 300
    while time.monotonic() < end:
        for side, (tab, folder_id) in tabs.items():
            driver.switch_to.window(tab)
            shot = script(driver, SNAPSHOT, folder_id)
            if shot["page"]["down"] is None or not shot["peers"]:
                continue
            check_snapshot(side, shot)
            share = shot["page"]["up" if side == "sender" else "down"]
            # Read before the file is looked at: 100 must never come first.
            readings[side].append((share, whole()))
            if side == "sender":
                sent_figures.append(shot["peers"][0]["sending"])
            if 0 < share < 100 and side not in shots:
                run.screens.take(driver, side)
                shots.add(side)
        if all(r and r[-1][0] == 100 and any(p < 100 for p, _ in r) for r in readings.values()):
            break
        time.sleep(0.3)
    print("sender:", [p for p, _ in readings["sender"]], "\nreceiver:", [p for p, _ in readings["receiver"]])
    print("the sender's row:", sent_figures)
    for side in tabs:
        rising_to_the_end(side, readings[side])
    assert any(figure.split(" ")[1] in ("kB", "MB") and "to send" in figure for figure in sent_figures), sent_figures
    assert whole()

    # The folder paused here: its peer is shown paused, not online.
    driver.switch_to.window(sender)
    click_fresh(driver, "#folder-pause")
    bs.wait_until("the peer shown paused", lambda: texts(driver, "#peers tr.peer .online") == ["paused"])
    run.screens.take(driver, "paused")
    click_fresh(driver, "#folder-resume")
    bs.wait_until("the peer online again", lambda: texts(driver, "#peers tr.peer .online") == ["yes"])


def case_key_kinds(run):
    a = run.daemon("a")
    # Each folder of a key of its own (two kinds of one key would be one
    # folder); per kind the key the device holds, the folder's text and the
    # keys the page shows by name.
    made = {}
    rows = []
    for kind, given, text, shown in (
            ("read-write", "secret", "read-write key: it may change the folder",
             ("secret", "rosecret", "encryptsecret")),
            ("read-only", "rosecret", "read-only key: it receives the folder", (None, "rosecret", "encryptsecret")),
            ("encrypted", "encryptsecret", "encrypted key: it keeps the files for the others and cannot read them",
             (None, None, "encryptsecret"))):
        # A key of the kind that has an encrypted form.
        keys = a.api.request("POST", "/secret", {"type": 1})["data"]
        made[kind] = add_folder(a, os.path.join(a.dir, kind), secret=keys[given])
        names = dict(zip(("Read-write key", "Read-only key", "Encrypted key"), shown))
        rows.append((kind, text, {label: keys[name] for label, name in names.items() if name}))

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a)
    listed = bs.wait_until("the three folders", lambda: len(folder_rows(driver)) == 3 and folder_rows(driver))
    assert {r["path"]: r["access"] for r in listed} == {os.path.join(a.dir, k): k for k, _, _ in rows}, listed
    for kind, text, shown in rows:
        open_page(driver, a, "#/folder/" + made[kind]["id"])
        bs.wait_until(kind + " folder's text", lambda: text in by_id(driver, "folder-kind").text)
        by_id(driver, "show-keys").click()
        got = bs.wait_until(kind + " keys", lambda: visible_keys(driver))
        assert got == shown, (kind, got, shown)
        run.screens.take(driver, kind)


def set_clock(path, seconds_ahead):
    with open(path + ".new", "w") as f:
        f.write(str(seconds_ahead))
    os.rename(path + ".new", path)


def problem_texts(driver):
    return script(driver, """return by('#problems li.problem').map(li => [
        li.querySelector('.where').textContent, li.querySelector('.text').textContent]);
        function by(s) { return Array.from(document.querySelectorAll(s)); }""")


def case_problems(run):
    clock = os.path.join(run.root, "clock")
    set_clock(clock, 0)
    # The daemon follows the clock file only with debug logging on.
    a, b = run.daemons_meeting(["a", "b"], envs={"b": {"QVSYNC_TEST_CLOCK_FILE": clock, "SYNCDEBUGLOG": "10000000"}})
    source = os.path.join(a.dir, "shared")
    os.makedirs(source)
    with open(os.path.join(source, "one.txt"), "w") as f:
        f.write("one\n")
    made = add_folder(a, source, force=True)
    target = os.path.join(b.dir, "received")
    add_folder(b, target, secret=made["secretkey"])
    bs.wait_until("the file on b", lambda: os.path.isfile(os.path.join(target, "one.txt")))

    driver = open_folder_with_peer(run, a, made["id"])

    start = b.log_size()
    set_clock(clock, 7200)
    # Peers compare clocks when they merge: once b has taken its new clock, a
    # change on a starts a merge now, where the next one of peers at rest may
    # be minutes away.
    b.wait_for_log("Test clock: wall clock 7200 seconds ahead", start)
    with open(os.path.join(source, "two.txt"), "w") as f:
        f.write("two\n")
    where, text = bs.wait_until("the peer's problem", lambda: problem_texts(driver) and problem_texts(driver)[0])
    assert where == "b" and "time difference" in text, (where, text)
    run.screens.take(driver, "refused-peer")
    open_page(driver, a)
    bs.wait_until("the list's word", lambda: [r["status"] for r in folder_rows(driver)] == ["problem with 1 peer"])
    run.screens.take(driver, "list")

    set_clock(clock, 0)
    open_page(driver, a, "#/folder/" + made["id"])
    bs.wait_until("the problem gone", lambda: texts(driver, "#peers tr.peer .online") == ["yes"]
                  and not problem_texts(driver) and not by_id(driver, "problems-view").is_displayed(), seconds=120)
    run.screens.take(driver, "cleared")


NOBODY = 65534


def case_file_error(run):
    # B cannot write into one folder of its copy: run as root, B runs as
    # nobody and the folder is root's; otherwise the folder is read-only.
    if os.geteuid() == 0 and not bs.others_may_run(os.path.join(run.build, "qvsync")):
        print("skipped: the build's qvsync cannot be run by another user here")
        sys.exit(bs.SKIP)
    os.chmod(run.root, 0o755)
    a, b = run.daemons_meeting(["a", "b"], users={"b": NOBODY})
    source = os.path.join(a.dir, "shared")
    os.makedirs(os.path.join(source, "closed"))
    with open(os.path.join(source, "one.txt"), "w") as f:
        f.write("one\n")
    made = add_folder(a, source, force=True)
    target = os.path.join(b.dir, "received")
    closed = os.path.join(target, "closed")
    os.makedirs(closed)
    if b.user is not None:
        os.chown(target, b.user, b.user)
    else:
        os.chmod(closed, 0o555)
    joined = add_folder(b, target, secret=made["secretkey"], force=True)
    bs.wait_until("the first file on b", lambda: os.path.isfile(os.path.join(target, "one.txt")))

    driver = open_folder_with_peer(run, b, joined["id"])

    with open(os.path.join(source, "closed", "blocked.txt"), "w") as f:
        f.write("cannot land\n" * 100)
    blocked = os.path.join(closed, "blocked.txt")
    where, text = bs.wait_until("the file's problem", lambda: next(
        (p for p in problem_texts(driver) if p[0] == blocked), None))
    assert text.startswith("could not be downloaded here: "), text
    assert not os.path.exists(blocked)
    run.screens.take(driver, "problem")
    open_page(driver, b)
    bs.wait_until("the list's word", lambda: [r["status"] for r in folder_rows(driver)] == ["problem with 1 file"])
    run.screens.take(driver, "list")

    # The file goes on A: the problem goes on B.
    os.unlink(os.path.join(source, "closed", "blocked.txt"))
    open_page(driver, b, "#/folder/" + joined["id"])
    bs.wait_until("the problem gone", lambda: texts(driver, "#peers tr.peer .online") == ["yes"]
                  and not problem_texts(driver) and not by_id(driver, "problems-view").is_displayed(), seconds=120)
    run.screens.take(driver, "cleared")
    open_page(driver, b)
    bs.wait_until("the list without a problem",
                  lambda: [r["status"] for r in folder_rows(driver)] in (["up to date"], ["syncing with 1 peer"]))


# Mount namespaces and the file-system flag that makes a folder refuse every
# change, even to root.
CLONE_NEWNS = 0x00020000
MS_REMOUNT, MS_REC, MS_PRIVATE = 0x20, 0x4000, 0x40000
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def libc():
    import ctypes
    return ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """Gives this process (and every process it starts from now on) mounts
    of its own, gone when it ends; false where that is not allowed."""
    return libc().unshare(CLONE_NEWNS) == 0 and libc().mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0


def mount_tmpfs(path, options, remount=False):
    import ctypes
    flags = MS_REMOUNT if remount else 0
    if libc().mount(b"tmpfs", path.encode(), b"tmpfs", flags, options.encode()) != 0:
        raise OSError(ctypes.get_errno(), "cannot mount a tmpfs at " + path)


def unmount(path):
    libc().umount2(path.encode(), 2)  # MNT_DETACH


def set_immutable(path, on):
    import fcntl
    import struct
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


def case_disk_problems(run):
    if os.geteuid() != 0 or not private_mounts():
        print("skipped: needs root and a mount namespace of its own")
        sys.exit(bs.SKIP)
    # B retries what failed every two seconds, where a user's device waits
    # thirty.
    a, b = run.daemons_meeting(["a", "b"], extras={"b": {"sync_fix_fs_errors_interval": 2}})
    source = os.path.join(a.dir, "shared")
    for folder in ("frozen", "room"):
        os.makedirs(os.path.join(source, folder))
    with open(os.path.join(source, "frozen", "old.txt"), "w") as f:
        f.write("old\n")
    made = add_folder(a, source, force=True)
    target = os.path.join(b.dir, "received")
    frozen, room = os.path.join(target, "frozen"), os.path.join(target, "room")
    os.makedirs(room)
    try:
        # A volume with room for its own root folder only.
        mount_tmpfs(room, "size=1m,nr_inodes=1")
    except OSError as e:
        print(f"skipped: {e}")
        sys.exit(bs.SKIP)
    try:
        joined = add_folder(b, target, secret=made["secretkey"], force=True)
        bs.wait_until("the file on b", lambda: os.path.isfile(os.path.join(frozen, "old.txt")))
        try:
            set_immutable(frozen, True)
        except OSError as e:
            print(f"skipped: this file system keeps no immutable flag ({e})")
            sys.exit(bs.SKIP)
        driver = open_folder_with_peer(run, b, joined["id"])

        os.symlink("old.txt", os.path.join(source, "frozen", "ln"))
        os.mkdir(os.path.join(source, "room", "made"))
        os.unlink(os.path.join(source, "frozen", "old.txt"))
        causes = {
            os.path.join(frozen, "ln"): "cannot make the link: Operation not permitted",
            os.path.join(room, "made"): "cannot make the folder: No space left on device",
            os.path.join(frozen, "old.txt"): "cannot move the file to the archive: Operation not permitted",
        }

        def listed():
            folder = next(f for f in b.api.get("/folders/activity")["data"]["folders"] if f["id"] == joined["id"])
            return {e["path"]: e["error"] for e in folder["file_errors"]}

        def all_listed():
            now = listed()
            return all(now.get(path) == text for path, text in causes.items())

        def shown(when):
            bs.wait_until(f"the causes listed {when}", all_listed)
            open_page(driver, b, "#/folder/" + joined["id"])
            bs.wait_until(f"the problems on the folder's page {when}", lambda: all(
                [path, text] in problem_texts(driver) for path, text in causes.items()))
            run.screens.take(driver, "problems-" + when.replace(" ", "-"))
            open_page(driver, b)
            bs.wait_until(f"the list's word {when}", lambda: [r["status"] for r in folder_rows(driver)] == [
                "problem with %d files" % len(listed())])

        shown("at first")
        assert os.path.isfile(os.path.join(frozen, "old.txt"))
        assert not os.path.lexists(os.path.join(frozen, "ln"))

        # A restart forgets the list; the first retry finds the causes again.
        assert b.stop() == 0
        b.start()
        shown("after a restart")

        # The causes go: the retry makes everything, and nothing is listed.
        set_immutable(frozen, False)
        mount_tmpfs(room, "nr_inodes=64", remount=True)
        bs.wait_until("the list empty", lambda: listed() == {})
        assert os.readlink(os.path.join(frozen, "ln")) == "old.txt"
        assert os.path.isdir(os.path.join(room, "made"))
        assert not os.path.exists(os.path.join(frozen, "old.txt"))
        open_page(driver, b, "#/folder/" + joined["id"])
        bs.wait_until("no problem on the folder's page",
                      lambda: not problem_texts(driver) and not by_id(driver, "problems-view").is_displayed())
        open_page(driver, b)
        bs.wait_until("the list's word once made", lambda: [r["status"] for r in folder_rows(driver)] == ["up to date"])
        run.screens.take(driver, "cleared")
    finally:
        # The run's folder is removed after the case: nothing of it may
        # refuse that.
        try:
            set_immutable(frozen, False)
        except OSError:
            pass
        unmount(room)


def case_settings(run):
    a = run.daemon("a")
    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a, "#/settings")
    bs.wait_until("the settings", lambda: by_id(driver, "set-devicename").get_attribute("value") == "a")
    port = by_id(driver, "set-listeningport").get_attribute("value")
    fill(driver, "set-devicename", "renamed device")
    fill(driver, "set-dlrate", 512)
    assert not by_id(driver, "set-ratelocal").is_selected()
    by_id(driver, "set-ratelocal").click()
    # The session the page's token belongs to is gone: the save is refused
    # as an invalid request once, and the page takes a new token and saves.
    driver.delete_all_cookies()
    by_id(driver, "settings-save").click()
    bs.wait_until("the saved answer", lambda: message(driver) == "Settings saved.")
    driver.refresh()
    bs.wait_until("the settings after a reload",
                  lambda: by_id(driver, "set-devicename").get_attribute("value") == "renamed device")
    assert by_id(driver, "set-dlrate").get_attribute("value") == "512"
    assert by_id(driver, "set-ratelocal").is_selected()
    assert a.api.act("advancedsettings", name="rate_limit_local_peers")["value"]["value"] is True
    run.screens.take(driver, "saved")

    fill(driver, "set-listeningport", 80)
    fill(driver, "set-devicename", "not saved")
    by_id(driver, "settings-save").click()
    bs.wait_until("the API's message",
                  lambda: "invalid value submitted for 'listeningport' parameter" in message(driver))
    run.screens.take(driver, "refused")
    settings = a.api.get("/client/settings")["data"]
    assert settings["devicename"] == "renamed device" and str(settings["listeningport"]) == port, settings


def case_pause_remove(run):
    a = run.daemon("a")
    paths = [os.path.join(a.dir, name) for name in ("one", "two")]
    for p in paths:
        os.makedirs(p)
        add_folder(a, p)
    with open(os.path.join(paths[1], "kept.txt"), "w") as f:
        f.write("kept")
    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a)
    bs.wait_until("two folders", lambda: len(folder_rows(driver)) == 2)

    for button, paused in (("pause-all", True), ("resume-all", False)):
        by_id(driver, button).click()
        bs.wait_until(button, lambda: all((r["status"] == "paused") == paused for r in folder_rows(driver)))
        assert all(f["paused"] == paused for f in a.api.folders())
        assert a.api.get("/client")["data"]["paused"] == paused
        run.screens.take(driver, button)

    two = next(r for r in folder_rows(driver) if r["path"] == paths[1])
    open_page(driver, a, "#/folder/" + two["id"])
    bs.wait_until("the folder view", lambda: by_id(driver, "folder-name").text == "two")
    assert not by_id(driver, "remove-files").is_selected()
    run.screens.take(driver, "folder")
    by_id(driver, "remove-submit").click()
    bs.wait_until("the list without the folder",
                  lambda: [r["path"] for r in folder_rows(driver)] == [paths[0]])
    assert [f["path"] for f in a.api.folders()] == [paths[0]]
    assert os.path.isfile(os.path.join(paths[1], "kept.txt"))
    # The answer stays in sight on the list the page moved to.
    assert message(driver) == "Folder removed.", message(driver)
    run.screens.take(driver, "removed")


def case_narrow(run):
    a = run.daemon("a")
    # Paths as deep as a user's: the list of the desktop window (960 pixels
    # wide) shows every column and wraps a path over a few lines.
    for name in ("Holiday photos 2024", "work"):
        path = os.path.join(a.dir, "home", "someone", "Documents", "Shared with the family", name)
        os.makedirs(path)
        add_folder(a, path)
    driver = run.browser(window=(960, 800))
    bs.send_credentials(driver)
    open_page(driver, a)
    bs.wait_until("two folders", lambda: len(folder_rows(driver)) == 2)
    layout = script(driver, """
        const peers = document.querySelector('#folders thead th:last-child');
        const lines = Array.from(document.querySelectorAll('#folders td.path')).map(cell => {
          const range = document.createRange();
          range.selectNodeContents(cell);
          return [cell.textContent.length, new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top))).size];
        });
        return {viewport: document.documentElement.clientWidth, page: document.documentElement.scrollWidth,
                peers: peers.textContent, peersRight: peers.getBoundingClientRect().right, lines: lines};""")
    run.screens.take(driver, "960")
    assert layout["peers"] == "Peers" and layout["peersRight"] <= layout["viewport"], layout
    assert layout["page"] <= layout["viewport"], layout
    # A few lines of a dozen characters or more, not a letter a line.
    assert all(1 <= lines <= 8 and length / lines >= 12 for length, lines in layout["lines"]), layout


MARKUP = "q\"'<img src=x onerror=\"window.pwned=1\">"


def case_text_only(run):
    a = run.daemon("a")
    b = run.daemon("b", device_name="b " + MARKUP)
    here = os.path.join(a.dir, MARKUP)
    there = os.path.join(b.dir, "shared")
    os.makedirs(here)
    os.makedirs(there)
    made = add_folder(b, there)
    quiet_folder(b, made["id"])
    folder = add_folder(a, here, secret=made["secretkey"])
    quiet_folder(a, folder["id"])
    answer = a.api.request("POST", f"/folders/{folder['id']}/knownhosts", {"host": "127.0.0.1", "port": b.peer_port})
    assert answer.get("status") == 0, answer
    answer = a.api.request("PATCH", f"/folders/{folder['id']}", {"usehosts": True})
    assert answer.get("status") == 0, answer

    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, a)
    rows = bs.wait_until("the folder row", lambda: folder_rows(driver))
    assert rows[0]["path"] == here and rows[0]["name"] == MARKUP, rows
    run.screens.take(driver, "folders")
    open_page(driver, a, "#/folder/" + folder["id"])
    bs.wait_until("the peer's name as text", lambda: script(
        driver, "return Array.from(document.querySelectorAll('#peers .name')).map(n => n.textContent)"
    ) == ["b " + MARKUP])
    assert by_id(driver, "folder-path").text == here
    run.screens.take(driver, "peers")
    # Nothing of the names became an element or ran.
    assert script(driver, "return document.querySelectorAll('main img').length") == 0
    assert script(driver, "return window.pwned") is None


CSRF_PAGE = """<!DOCTYPE html>
<html><body>
<iframe name="sink"></iframe>
<iframe name="sink2"></iframe>
<form id="f" method="POST" action="{url}/api/v2/folders" target="sink">
  <input name="path" value="{path}">
</form>
<form id="g" method="POST" enctype="multipart/form-data" action="{url}/gui/?action=addsyncfolder" target="sink2">
  <input name="path" value="{path}">
</form>
<script>
  window.done = 0;
  function steal(data) {{ window.stolen = data; }}
  for (const frame of document.querySelectorAll('iframe')) frame.onload = () => window.done++;
  document.getElementById('f').submit();
  document.getElementById('g').submit();
  const img = new Image();
  img.onload = img.onerror = () => window.done++;
  img.src = '{url}/api?method=remove_folder&id={fid}&from_all=0';
  const s = document.createElement('script');
  s.onload = s.onerror = () => window.done++;
  s.src = '{url}/api?method=get_folders&callback=steal';
  document.body.append(s);
</script>
</body></html>
"""


def case_csrf(run):
    a = run.daemon("a")
    kept = os.path.join(a.dir, "kept")
    os.makedirs(kept)
    folder = add_folder(a, kept)
    target = os.path.join(a.dir, "planted")
    os.makedirs(target)

    page = CSRF_PAGE.format(url=a.url, path=target, fid=folder["id"])

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        driver = run.browser()
        bs.send_credentials(driver)
        # The browser has used the interface: it holds its session cookie.
        open_page(driver, a)
        bs.wait_until("the folder list", lambda: len(folder_rows(driver)) == 1)
        driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
        bs.wait_until("the four requests", lambda: script(driver, "return window.done") == 4)
        run.screens.take(driver, "other-site")
        # Both posts got past the log-in (the browser sent the credentials
        # and the session's cookie): only the missing token refused them.
        # The interface's answers may not be framed, so a frame shows either
        # that refusal or the browser's own page for a refused frame, never
        # anything of the interface.
        for sink in ("sink", "sink2"):
            driver.switch_to.frame(sink)
            text = driver.find_element("tag name", "body").text
            driver.switch_to.default_content()
            assert "invalid request" in text or "refused to connect" in text or text.strip() == "", (sink, text)
        assert script(driver, "return window.stolen") is None
        assert [f["path"] for f in a.api.folders()] == [kept]
    finally:
        server.shutdown()
        server.server_close()


# ---- the walk over the interface's actions ----

# The walk clicks and fills through the page itself (a script's click, a
# value and its input event): in three walks of about thirty, keys or a
# click sent by chromedriver just after a page load never reached the page
# (no reload, no request), which is no fault of the page.

def tap(driver, selector):
    script(driver, "document.querySelector(arguments[0]).click()", selector)


def put(driver, selector, value):
    script(driver, """const f = document.querySelector(arguments[0]);
        f.value = arguments[1];
        f.dispatchEvent(new Event('input', {bubbles: true}));""", selector, str(value))
    assert driver.find_element("css selector", selector).get_attribute("value") == str(value)

def show(driver, daemon, view):
    """Opens a view of the daemon's page (a fresh page load: a new token)."""
    open_page(driver, daemon, "#/" + view)
    bs.wait_until(view, lambda: by_id(driver, view + "-view").is_displayed())


def texts(driver, selector):
    return script(driver, "return Array.from(document.querySelectorAll(arguments[0])).map(n => n.textContent)",
                  selector)


def open_folder_with_peer(run, daemon, folder_id):
    """A browser logged in to `daemon`'s page of the folder, once its one
    peer shows online and the folder shows no problem."""
    driver = run.browser()
    bs.send_credentials(driver)
    open_page(driver, daemon, "#/folder/" + folder_id)
    bs.wait_until("the peer online", lambda: texts(driver, "#peers tr.peer .online") == ["yes"])
    assert not by_id(driver, "problems-view").is_displayed()
    return driver


def message_is(driver, text):
    return lambda: message(driver) == text


def walk_make_folder(run, driver, a):
    """A's folder with one file, added through the page and listed with
    its file."""
    here = os.path.join(a.dir, "shared")
    os.makedirs(here)
    with open(os.path.join(here, "hello.txt"), "w") as f:
        f.write("hello from Alice\n")
    show(driver, a, "folders")
    put(driver, "#add-path", here)
    tap(driver, "#add-force")
    tap(driver, "#add-submit")
    bs.wait_until("the folder with its file", lambda: any(
        r["path"] == here and r["files"] == "1" for r in folder_rows(driver)))
    run.screens.take(driver, "2-a-folder")
    return here


def walk_make_link(run, driver, a):
    show(driver, a, "links")
    bs.wait_until("the folder to share", lambda: texts(driver, "#link-folder option") == ["shared"])
    assert by_id(driver, "link-access").get_attribute("value") == "2"
    assert by_id(driver, "link-approval").is_selected()
    tap(driver, "#make-link-submit")
    link = bs.wait_until("the link", lambda: by_id(driver, "made-link").text.startswith("qvsync://")
                         and by_id(driver, "made-link").text)
    run.screens.take(driver, "3-a-link")
    return link


def walk_add_link(run, driver, b, link):
    there = os.path.join(b.dir, "received")
    show(driver, b, "links")
    put(driver, "#add-link-text", link)
    put(driver, "#add-link-path", there)
    tap(driver, "#add-link-submit")
    bs.wait_until("the link added", message_is(driver, "Folder added."))
    show(driver, b, "folders")
    bs.wait_until("the folder pending", lambda: any(
        r["path"] == there and r["status"] == "Pending receipt of master secret" for r in folder_rows(driver)))
    run.screens.take(driver, "4-b-pending")
    assert not os.path.exists(os.path.join(there, "hello.txt"))
    return there


def walk_approve(run, driver, a, b, there):
    show(driver, a, "links")
    row = bs.wait_until("Bob's request", lambda: script(driver, """
        const r = document.querySelector('#requests tr.request');
        return r && [r.querySelector('.user').textContent, r.querySelector('.folder').textContent,
                     r.querySelector('.access').textContent];"""))
    assert row == ["bob", "shared", "read only"], row
    run.screens.take(driver, "5-a-request")
    tap(driver, "#requests tr.request .approve")
    bs.wait_until("the approval", message_is(driver, "Approved."))
    bs.wait_until("no request left", lambda: by_id(driver, "no-requests").is_displayed())
    show(driver, b, "folders")
    bs.wait_until("the folder synced on B", lambda: any(
        r["path"] == there and r["files"] == "1" and r["down"].startswith("100%") for r in folder_rows(driver)))
    with open(os.path.join(there, "hello.txt")) as f:
        assert f.read() == "hello from Alice\n"
    run.screens.take(driver, "5-b-synced")


def walk_join_device(run, driver, a, c):
    show(driver, a, "devices")
    bs.wait_until("Alice's identity", lambda: by_id(driver, "identity").text == "You are alice.")
    assert "qvsync://" not in driver.page_source
    tap(driver, "#show-device-link")
    link = bs.wait_until("the device link", lambda: by_id(driver, "device-link").text.startswith("qvsync://")
                         and by_id(driver, "device-link").text)
    run.screens.take(driver, "6-a-device-link")
    show(driver, c, "devices")
    bs.wait_until("C without identity", lambda: by_id(driver, "identity").text == "This device has no identity yet.")
    put(driver, "#device-link-text", link)
    tap(driver, "#apply-device-link-submit")
    bs.wait_until("the join started", message_is(driver, "This device is joining your devices."))
    # The polled view follows the join: Alice's identity and both devices.
    bs.wait_until("C as Alice's device", lambda: by_id(driver, "identity").text == "You are alice."
                  and sorted(texts(driver, "#devices tr.device .name")) == ["a", "c (this device)"], seconds=180)
    run.screens.take(driver, "6-c-joined")
    show(driver, a, "devices")
    bs.wait_until("A lists C", lambda: sorted(texts(driver, "#devices tr.device .name")) == ["a (this device)", "c"])
    run.screens.take(driver, "6-a-devices")


def walk_notifications(run, driver, a):
    # The tip about selective sync, made when the folder was added, is due a
    # week later: A's notification clock is moved on by its debug options.
    with open(os.path.join(a.storage, "debug.txt"), "w") as f:
        json.dump({"notifications_time_adj": int(time.time()) + 8 * 86400}, f)
    show(driver, a, "notifications")
    items = bs.wait_until("a notification", lambda: texts(driver, "#notifications li.notification .text"))
    history = bs.wait_until("the folder's file in the history",
                            lambda: "Added file hello.txt" in texts(driver, "#history tr.event .msg")
                            and texts(driver, "#history tr.event .msg"))
    print("notifications:", items, "\nhistory:", history)
    run.screens.take(driver, "7-a-notifications")
    tap(driver, "#notifications li.notification .dismiss")
    bs.wait_until("the dismissal", message_is(driver, "Notification dismissed."))
    bs.wait_until("one notification fewer",
                  lambda: len(texts(driver, "#notifications li.notification")) == len(items) - 1)
    assert len(a.api.act("getnotifications")["value"]) == len(items) - 1
    run.screens.take(driver, "7-a-dismissed")


def advanced_input(name):
    return f"#advanced-settings tr[data-name='{name}'] input"


def walk_settings(run, driver, a):
    show(driver, a, "preferences")
    bs.wait_until("the advanced settings", lambda: script(
        driver, "return document.querySelector(arguments[0])", advanced_input("folder_rescan_interval")))
    assert by_id(driver, "cred-username").get_attribute("value") == bs.USER
    put(driver, advanced_input("folder_rescan_interval"), 300)
    tap(driver, "#advanced-save")
    bs.wait_until("the saved answer", message_is(driver, "Advanced settings saved."))
    put(driver, advanced_input("external_port"), 70000)
    tap(driver, "#advanced-save")
    bs.wait_until("the refused port", message_is(driver, "Advanced settings: 'external_port' value is invalid"))
    run.screens.take(driver, "8-a-refused-port")
    put(driver, "#proxy-port", 70000)
    tap(driver, "#proxy-save")
    bs.wait_until("the proxy's refused port", message_is(driver, "Proxy: 'port' value is invalid"))
    run.screens.take(driver, "8-a-proxy-refused")
    rows = {r["name"]: r["value"] for r in a.api.act("advancedsettings")["value"]}
    assert rows["folder_rescan_interval"] == "300" and rows["external_port"] == "0", rows
    assert a.api.act("proxysettings")["value"]["port"] != 70000


def case_walk(run):
    a, b, c = run.daemons_meeting(["a", "b", "c"], identities={"a": "alice", "b": "bob"})
    driver = run.browser()
    bs.send_credentials(driver)
    show(driver, a, "folders")
    bs.wait_until("the empty folder list", lambda: by_id(driver, "no-folders").is_displayed())
    run.screens.take(driver, "1-a-login")
    walk_make_folder(run, driver, a)
    link = walk_make_link(run, driver, a)
    there = walk_add_link(run, driver, b, link)
    walk_approve(run, driver, a, b, there)
    walk_join_device(run, driver, a, c)
    walk_notifications(run, driver, a)
    walk_settings(run, driver, a)


CASES = {
    "login": case_login,
    "terms": case_terms,
    "kinds": case_kinds,
    "progress": case_progress,
    "transfer": case_transfer,
    "key_kinds": case_key_kinds,
    "problems": case_problems,
    "file_error": case_file_error,
    "disk_problems": case_disk_problems,
    "add_folder": case_add_folder,
    "settings": case_settings,
    "pause_remove": case_pause_remove,
    "narrow": case_narrow,
    "text_only": case_text_only,
    "csrf": case_csrf,
    "walk": case_walk,
}


# ---- first_password: a start without a log-in in its configuration ----
#
# first_password  the daemon, started with no log-in in its configuration,
#                 prints its page's address, a user and the file of the
#                 password it drew; the browser gets 401 without them and the
#                 folder list with them

class FirstStartDaemon(bs.Daemon):
    """A daemon whose configuration gives no log-in, started as its owner
    starts it: what it prints is waited for, not its API."""

    def start(self, leave_out=()):
        import re
        import subprocess
        self.config["webui"] = {"listen": "127.0.0.1:0"}
        self.write_config()
        self.process = subprocess.Popen([self.binary, "--config", self.conf], cwd=self.dir, env=self.env,
                                        stdout=self.out, stderr=subprocess.STDOUT)
        printed = re.compile(r'The web interface is at (\S+)\nLog in as "([^"]+)" with the password in "([^"]+)"\n')

        def said():
            if self.process.poll() is not None:
                raise AssertionError(f"{self.name} ended with {self.process.returncode}")
            return printed.search(self.console())
        try:
            found = bs.wait_until("the address and log-in it prints", said)
        except BaseException:
            print(self.console())
            self.stop()
            raise
        self.page, self.user, self.password_file = found.groups()


def case_first_password(run):
    a = FirstStartDaemon(run.build, run.root, "a")
    run.daemons.append(a)
    assert os.stat(a.password_file).st_mode & 0o777 == 0o600, oct(os.stat(a.password_file).st_mode)
    with open(a.password_file) as f:
        password = f.read().rstrip("\n")
    driver = run.browser()
    bs.send_credentials(driver, None, None)
    driver.get(a.page)
    assert navigation_status(driver) == 401, navigation_status(driver)
    run.screens.take(driver, "refused")
    bs.send_credentials(driver, a.user, password)
    driver.get(a.page)
    assert navigation_status(driver) == 200, navigation_status(driver)
    bs.wait_until("the empty folder list",
                  lambda: by_id(driver, "folders-view").is_displayed() and by_id(driver, "no-folders").is_displayed())
    run.screens.take(driver, "folders")


CASES["first_password"] = case_first_password


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    bs.skip_unless_chromium()
    case, build = sys.argv[1], os.path.abspath(sys.argv[2])
    run = bs.Run(build, case)
    passed = False
    try:
        CASES[case](run)
        passed = True
    except BaseException:
        # What the browser showed when the case failed.
        if run.driver is not None:
            run.screens.take(run.driver, "failure")
            for entry in run.driver.get_log("browser"):
                print("browser:", entry.get("level"), entry.get("message"))
            # The page's last requests that were answered, tokens left out.
            print("answered:", script(run.driver, """
                return performance.getEntriesByType('resource').slice(-30).map(e =>
                  e.name.replace(/token=[^&]*/, 'token=') + ' ' + e.responseStatus);"""))
        raise
    finally:
        failed = run.close(case_failed=not passed)
    if failed:
        print(f"{case}: the daemons {', '.join(failed)} did not stop cleanly")
        return 1
    print(f"{case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

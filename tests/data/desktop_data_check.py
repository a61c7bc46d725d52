#!/usr/bin/env python3
"""Checks the desktop entry and the placeholder MIME type the build installs.

The entry must pass desktop-file-validate, start the program on links, folders
and placeholders, and offer the two file-manager actions with the command
lines the program takes. The MIME package must be well-formed, compile with
update-mime-database, and name exactly the placeholder suffixes the code gives
placeholder files (files/PlaceholderNames.cpp), so a new suffix in the code
cannot be left out of the desktop's file types. Given a build folder, the
desktop's files are installed from it into a scratch prefix, where the icon
the entry names must be found where desktops look up themed icons (hicolor).
A missing tool is a failure, never a skip: scripts/setup installs them.
"""
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PLACEHOLDER_TYPE = 'application/x-qvsync-placeholder'
MIME_NS = '{http://www.freedesktop.org/standards/shared-mime-info}'

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def tool(name):
    path = shutil.which(name)
    if not path:
        sys.exit(f'FAIL: {name} is missing (scripts/setup installs it)')
    return path


def code_suffixes(source_root):
    """The placeholder suffixes the code lists, in its fixed order."""
    with open(os.path.join(source_root, 'files', 'PlaceholderNames.cpp'), encoding='utf-8') as f:
        text = f.read()
    listed = re.search(r'suffixes\s*=\s*\{([^}]*)\}', text)
    if not listed:
        sys.exit('FAIL: no suffix list found in files/PlaceholderNames.cpp')
    return re.findall(r'"(\.qvs[a-z]*)"', listed.group(1))


def check_entry(path):
    run = subprocess.run([tool('desktop-file-validate'), path], capture_output=True, text=True)
    report = (run.stdout + run.stderr).strip()
    # Hints are advice; errors and warnings are faults.
    faults = [line for line in report.splitlines() if 'error:' in line or 'warning:' in line]
    check(run.returncode == 0 and not faults, f'desktop-file-validate: {report}')

    entry = configparser.ConfigParser(interpolation=None, delimiters=('=',))
    entry.optionxform = str
    with open(path, encoding='utf-8') as f:
        entry.read_file(f)
    main = entry['Desktop Entry']
    check(main.get('Type') == 'Application', 'Type is not Application')
    check(main.get('Exec') == 'qvsync %U', f'Exec is {main.get("Exec")!r}')
    types = [t for t in main.get('MimeType', '').split(';') if t]
    for wanted in ('inode/directory', PLACEHOLDER_TYPE, 'x-scheme-handler/qvsync'):
        check(wanted in types, f'MimeType lacks {wanted}')
    for key in ('Name', 'Icon', 'Categories', 'StartupNotify'):
        check(bool(main.get(key)), f'{key} is missing')
    actions = [a for a in main.get('Actions', '').split(';') if a]
    check(actions == ['share', 'add'], f'Actions are {actions}')
    for action, command in (('share', 'qvsync --share-paths %F'), ('add', 'qvsync --add-to-sync %F')):
        section = 'Desktop Action ' + action
        check(entry.has_section(section) and entry[section].get('Exec') == command,
              f'{section} does not run {command!r}')
        check(entry.has_section(section) and bool(entry[section].get('Name')), f'{section} has no Name')


def check_mime(path, suffixes):
    root = ET.parse(path).getroot()  # a parse error fails the test with its place
    check(root.tag == MIME_NS + 'mime-info', f'root element is {root.tag}')
    types = root.findall(MIME_NS + 'mime-type')
    check([t.get('type') for t in types] == [PLACEHOLDER_TYPE], 'the package must declare the placeholder type alone')
    globs = [g.get('pattern') for t in types for g in t.findall(MIME_NS + 'glob')]
    check(sorted(globs) == sorted('*' + s for s in suffixes),
          f'globs {globs} differ from the code\'s suffixes {suffixes}')
    for t in types:
        for g in t.findall(MIME_NS + 'glob'):
            # The code tells placeholders by the suffix as written.
            check(g.get('case-sensitive') == 'true', f'glob {g.get("pattern")} ignores case')

    with tempfile.TemporaryDirectory() as db:
        os.mkdir(os.path.join(db, 'packages'))
        shutil.copy(path, os.path.join(db, 'packages'))
        run = subprocess.run([tool('update-mime-database'), '-n', db], capture_output=True, text=True)
        # Its note that the folder is outside the search path is expected.
        errors = [line for line in run.stderr.splitlines() if 'error' in line.lower() or 'warning' in line.lower()]
        check(run.returncode == 0 and not errors, f'update-mime-database: {run.stderr.strip()}')
        compiled = set()
        globs2 = os.path.join(db, 'globs2')
        if os.path.exists(globs2):
            with open(globs2, encoding='utf-8') as f:
                for line in f:
                    parts = line.strip().split(':')
                    if len(parts) >= 3 and not line.startswith('#'):
                        compiled.add((parts[1], parts[2]))
        for s in suffixes:
            check((PLACEHOLDER_TYPE, '*' + s) in compiled, f'the compiled database does not map *{s}')


def check_installed(build_dir, cmake):
    """Installs the desktop component and looks for the entry's icon there."""
    with tempfile.TemporaryDirectory() as prefix:
        run = subprocess.run([cmake, '--install', build_dir, '--component', 'desktop', '--prefix', prefix],
                             capture_output=True, text=True)
        check(run.returncode == 0, f'cmake --install: {run.stdout}{run.stderr}')
        entry_path = os.path.join(prefix, 'share', 'applications', 'qvsync.desktop')
        check(os.path.isfile(entry_path), 'the desktop entry is not installed')
        if not os.path.isfile(entry_path):
            return
        entry = configparser.ConfigParser(interpolation=None, delimiters=('=',))
        entry.optionxform = str
        with open(entry_path, encoding='utf-8') as f:
            entry.read_file(f)
        name = entry['Desktop Entry'].get('Icon', '')
        check(name and '/' not in name and not os.path.splitext(name)[1] in ('.png', '.svg', '.xpm'),
              f'Icon {name!r} is not a theme icon name')
        # The fallback theme's application icons, and the old pixmaps folder.
        found = []
        hicolor = os.path.join(prefix, 'share', 'icons', 'hicolor')
        if os.path.isdir(hicolor):
            for size in os.listdir(hicolor):
                for ext in ('png', 'svg', 'xpm'):
                    path = os.path.join(hicolor, size, 'apps', f'{name}.{ext}')
                    if os.path.isfile(path):
                        found.append(path)
        for ext in ('png', 'svg', 'xpm'):
            path = os.path.join(prefix, 'share', 'pixmaps', f'{name}.{ext}')
            if os.path.isfile(path):
                found.append(path)
        check(found, f'no icon {name!r} is installed with the entry')
        for path in found:
            if path.endswith('.svg'):
                root = ET.parse(path).getroot()
                check(root.tag == '{http://www.w3.org/2000/svg}svg', f'{path} is not an SVG image')
                check(os.sep + 'scalable' + os.sep in path, f'{path}: an SVG image belongs in "scalable"')


def main():
    source_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    suffixes = code_suffixes(source_root)
    check(len(suffixes) >= 2, f'suffixes read from the code: {suffixes}')
    check_entry(os.path.join(source_root, 'data', 'qvsync.desktop'))
    check_mime(os.path.join(source_root, 'data', 'qvsync-placeholder.xml'), suffixes)
    if len(sys.argv) > 2:
        check_installed(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else tool('cmake'))
    for f in failures:
        print('FAIL:', f)
    if failures:
        return 1
    print(f'ok: desktop entry valid; {len(suffixes)} placeholder globs compiled')
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""The README's configuration table holds every key the configuration file
takes, and only those.

The keys are read from the code that reads them: the key table of
core/linux/src/SyncConfig.cpp with its deprecated keys, and the rows of the
settings catalogue that the file may set by their own names (tunable,
advanced or file-only). A key the code reads that the table lacks, a row
for a key the code does not read, or a setting's default that differs from
the catalogue's fails."""
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."


def read(path):
    with open(f"{ROOT}/{path}", encoding="utf-8") as f:
        return f.read()


def file_keys():
    """The key table's names and the deprecated names."""
    source = read("core/linux/src/SyncConfig.cpp")
    keys = re.findall(r'^\s*\{"([^"]+)", k(?:String|Integer|Boolean|Map|Array), k\w+\},', source, re.M)
    deprecated = re.search(r"kDeprecatedKeys\[\] = \{(.*?)\};", source, re.S).group(1)
    return keys + re.findall(r'"([^"]+)"', deprecated)


def setting_defaults():
    """Each setting the file may set by name, with its default as a text
    ("" for no text)."""
    source = read("runtime/SettingsCatalogue.cpp")
    found = {}
    for kind, name, rest in re.findall(r'S_(\w+)\(\s*"([^"]+)",\s*\w+,\s*(.*?)\),\n', source, re.S):
        if not re.search(r"kSetting(Tunable|Advanced|FileOnly)", rest):
            continue
        default = rest.split(",")[0].strip()
        if default == "nullptr":
            default = ""
        elif re.fullmatch(r"[\d\s*]+", default):
            default = str(eval(default))  # products such as 30 * 24 * 3600
        found[name] = default.strip('"')
    return found


def table_rows(readme):
    """key -> default column of the table under "## Configuration file"; a
    row may name several keys."""
    section = readme.split("\n## Configuration file\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("| `") or len(cells) != 6:
            continue
        for key in re.findall(r"`([^`]+)`", cells[0]):
            assert key not in rows, f"{key} has two rows"
            rows[key] = cells[3].strip('"')
    return rows


def main():
    rows = table_rows(read("README.md"))
    settings = setting_defaults()
    keys = set(file_keys()) | set(settings)
    problems = [f"the code reads {k}, the README's table lacks it" for k in sorted(keys - set(rows))]
    problems += [f"the README's table has {k}, which the code does not read" for k in sorted(set(rows) - keys)]
    for name, default in sorted(settings.items()):
        if name in rows and rows[name] != default:
            problems.append(f"{name}: the table's default is {rows[name]!r}, the catalogue's {default!r}")
    for p in problems:
        print(p)
    print(f"{len(keys)} keys; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

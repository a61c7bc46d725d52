#!/usr/bin/env python3
"""Every developer-API route and method has a curl example in the README.

The version-2 routes are read from the route table's rows and the version-1
methods from the method table, so a route added to a table without an
example fails here. An example reaches the first row whose method and path
template it matches, as the router tries the rows in order, so
"folders/activity" does not count for "folders/{fid}". Examples of changing
requests must carry the cookie jar and the token, or they would not work as
written."""
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."


def read(path):
    with open(f"{ROOT}/{path}", encoding="utf-8") as f:
        return f.read()


def v2_rows():
    rows = re.findall(r'\{kHttp(\w+), "(/api/v2/[^"]*)"', read("api/ApiRouteTable.cpp"))
    return [(method.upper(), path) for method, path in rows]


def v1_methods():
    table = read("api/SyncApi.cpp")
    return re.findall(r'^\s*\{"(\w+)", \{\w+, (?:true|false)\}\},', table, re.M)


def curl_lines(readme):
    """The README's curl commands, continuation lines joined, with the
    shell variables the examples set ($A, $U, $API) written out."""
    text = re.sub(r"\\\n\s*", " ", readme)
    assigned = dict(re.findall(r"\b(A|U|API|T)=('[^']*'|\S+)", text))
    lines = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("curl "):
            continue
        for name, value in sorted(assigned.items(), key=lambda kv: -len(kv[0])):
            line = line.replace("$" + name, value.strip("'"))
        lines.append(line)
    return lines


def method_of(line):
    explicit = re.search(r"-X\s+(\w+)", line)
    if explicit:
        return explicit.group(1).upper()
    return "POST" if re.search(r"\s(-d|--data\S*)\s", line) else "GET"


def changing_request_complete(line):
    return "token=" in line and re.search(r"\s-b\s", line) is not None


def template_pattern(path):
    return re.compile(re.sub(r"\\\{\w+\\\}", "[^/]+", re.escape(path)) + "$")


def main():
    rows = v2_rows()
    methods = v1_methods()
    problems = []
    if len(rows) != 54:
        problems.append(f"read {len(rows)} version-2 rows from the route table, expected 54")
    if len(methods) != 48:
        problems.append(f"read {len(methods)} version-1 methods from the method table, expected 48")

    patterns = [(m, template_pattern(p)) for m, p in rows]
    shown_rows = set()
    shown_methods = set()
    for line in curl_lines(read("README.md")):
        for url in re.findall(r"/api/v2(/[^\s'\"?]*)", line):
            method = method_of(line)
            for i, (row_method, pattern) in enumerate(patterns):
                if pattern.match("/api/v2" + url):
                    if row_method == method:
                        shown_rows.add(i)
                        if method != "GET" and not changing_request_complete(line):
                            problems.append(f"{method} /api/v2{url}: the example lacks the cookie jar or the token: {line}")
                        # The router stops at the first row whose path
                        # and method match.
                        break
        for name in re.findall(r"\bmethod=(\w+)", line):
            shown_methods.add(name)
            changing = not name.startswith("get_") and name != "is_syncing"
            if changing and not changing_request_complete(line):
                problems.append(f"{name}: the example lacks the cookie jar or the token: {line}")

    for i, (method, path) in enumerate(rows):
        if i not in shown_rows:
            problems.append(f"no curl example for {method} {path}")
    for name in methods:
        if name not in shown_methods:
            problems.append(f"no curl example for the method {name}")
    for p in problems:
        print(p)
    print(f"{len(shown_rows)} of {len(rows)} routes and "
          f"{len(shown_methods & set(methods))} of {len(methods)} methods have an example")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the includes of the program point down its layers.

usage: check_includes.py [SRC_DIR]   (default: src/ beside this script)

Every `#include "..."` of every file under SRC_DIR is resolved (beside the
including file first, then from SRC_DIR) and the layer it names is compared
with the layers the including file may reach. Includes that name no file of
the program (system headers, other libraries) are not looked at. Exits 1 and
names each file and include that points the wrong way, 0 when there is none.
"""
import os
import re
import sys

# The layers each layer may include; "main" is src/main.cpp (and any other
# file directly in SRC_DIR), which may include anything.
ALLOWED = {
    "platform": {"platform"},
    "system": {"system", "platform"},
    "settings": {"settings", "system", "platform"},
    "drawing": {"drawing", "settings", "system", "platform"},
    "app": {"app", "drawing", "settings", "system", "platform"},
    "host": {"host", "system", "platform"},
}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# Both forms: "layer/file.h" and <layer/file.h> (src/ is on the include path).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def layer_of(relative):
    """The layer of a path relative to SRC_DIR ("main" for the top level)."""
    parts = relative.split("/")
    return "main" if len(parts) == 1 else parts[0]


def resolve(src, including, name):
    """The included file's path relative to SRC_DIR, or None when it is not
    a file of the program."""
    for base in (os.path.dirname(including), src):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, src)
            return None if relative.startswith("..") else relative.replace(os.sep, "/")
    # Not there (yet): judge it by the name as written.
    first = name.split("/")[0]
    return name if first in ALLOWED else None


def violations(src):
    """(file, line number, include, reason) for every wrong include under src."""
    found = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for file_name in sorted(files):
            if not file_name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, file_name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(relative)
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    quoted = match.group(1) is not None
                    name = match.group(1) if quoted else match.group(2)
                    # <...> looks on the include path only, never beside the file.
                    target = resolve(src, path if quoted else os.path.join(src, "_"), name)
                    if target is None or layer == "main":
                        continue
                    if layer not in ALLOWED:
                        found.append((relative, number, name, f"'{layer}' is not a known layer"))
                        continue
                    target_layer = layer_of(target)
                    if target_layer not in ALLOWED[layer]:
                        found.append((relative, number, name,
                                      f"the {layer} layer may not include the {target_layer} layer"))
    return found


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"check_includes: {src} is not a directory", file=sys.stderr)
        return 2
    found = violations(src)
    for relative, number, name, reason in found:
        print(f"{relative}:{number}: #include \"{name}\": {reason}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""No include runs upward, and nothing below the window includes a widget header.

Folders of src/ in layer order; a file may include from its own folder and from lower layers.
app and gui share the top layer; dispatch and inbound share one but do not include each other.
"""
import pathlib
import re
import sys

LAYERS = [["core"], ["settings"], ["store"], ["gateway"], ["cycle"], ["dispatch", "inbound"], ["service"],
          ["app", "gui"]]
TOP = {"app", "gui"}
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}

src = pathlib.Path(sys.argv[1])
widgets_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
widget_headers = {p.name for p in widgets_dir.iterdir()} if widgets_dir and widgets_dir.is_dir() else set()
widget_headers.add("QtWidgets")

include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    folder = path.relative_to(src).parts[0]
    if folder not in RANK:
        faults.append(f"{path}: folder {folder} has no layer")
        continue
    for quote, name in include.findall(path.read_text(encoding="utf-8")):
        if quote == '"':
            target = name.split("/")[0]
            if target not in RANK:
                continue
            if RANK[target] > RANK[folder] or (RANK[target] == RANK[folder] and target != folder
                                                and not {target, folder} <= TOP):
                faults.append(f"{path}: includes {name} from a layer above or beside it")
            if folder == "app" and target == "gui" and path.name != "main.cpp":
                faults.append(f"{path}: only the program's entry picks the window")
        elif folder not in ("gui",) and path.name != "main.cpp":
            header = name.split("/")[-1]
            if name.startswith("QtWidgets/") or header in widget_headers:
                faults.append(f"{path}: includes the widget header {name}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)

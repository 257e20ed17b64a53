#!/usr/bin/env python3
"""Every link of the README and of docs/ resolves: the file it names exists, and the heading its
#anchor names is in that file (anchors as GitHub makes them from headings)."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
pages = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))


def anchors(path):
    found = set()
    in_code = False
    for line in path.read_text(encoding='utf-8').splitlines():
        if line.startswith('```'):
            in_code = not in_code
        if in_code or not line.startswith('#'):
            continue
        title = line.lstrip('#').strip().lower()
        slug = re.sub(r'[^\w\- ]', '', title).replace(' ', '-')
        found.add(slug)
    return found


bad = []
for page in pages:
    text = page.read_text(encoding='utf-8')
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+://', target):
            continue
        file, _, anchor = target.partition('#')
        path = (page.parent / file).resolve() if file else page
        if not path.exists():
            bad.append(f'{page.relative_to(root)}: {target}: no such file')
        elif anchor and path.suffix == '.md' and anchor not in anchors(path):
            bad.append(f'{page.relative_to(root)}: {target}: no such heading')
for line in bad:
    print(line)
print(f'check_links: {len(pages)} pages, {len(bad)} broken links')
sys.exit(1 if bad else 0)

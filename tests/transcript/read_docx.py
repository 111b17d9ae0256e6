"""Prints what python-docx reads from a Word file: one JSON object per paragraph."""
import json
import sys

import docx

document = docx.Document(sys.argv[1])
paragraphs = []
for p in document.paragraphs:
    after = p.paragraph_format.space_after
    paragraphs.append({
        "style": p.style.name,
        "space_after_pt": after.pt if after is not None else None,
        "runs": [{"text": r.text, "bold": bool(r.bold)} for r in p.runs],
    })
json.dump(paragraphs, sys.stdout, ensure_ascii=False)

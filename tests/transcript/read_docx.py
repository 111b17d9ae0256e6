"""Prints what python-docx reads from a Word file: one JSON object per paragraph."""
import json
import sys

import docx
from lxml import etree

document = docx.Document(sys.argv[1])
W = {"w": "http://schemas.openxmlformats.org/wordprocessingml/2006/main"}


def xpath(element, path):
    return etree.XPath(path, namespaces=W)(element)


def list_of(paragraph):
    """The list a paragraph belongs to, as the numbering part defines it; None outside lists."""
    p_pr = paragraph._p.pPr
    if p_pr is None or p_pr.numPr is None:
        return None
    num_id, level = p_pr.numPr.numId.val, p_pr.numPr.ilvl.val
    numbering = document.part.numbering_part.element
    num = xpath(numbering, f'w:num[@w:numId="{num_id}"]')[0]
    abstract_id = xpath(num, "w:abstractNumId/@w:val")[0]
    abstract = xpath(numbering, f'w:abstractNum[@w:abstractNumId="{abstract_id}"]')[0]
    lvl = xpath(abstract, f'w:lvl[@w:ilvl="{level}"]')[0]
    start = (xpath(num, f'w:lvlOverride[@w:ilvl="{level}"]/w:startOverride/@w:val') or
             xpath(lvl, "w:start/@w:val"))
    numbering_format = xpath(lvl, "w:numFmt/@w:val")[0]
    return {"id": int(num_id), "level": int(level), "format": numbering_format, "start": int(start[0])}


paragraphs = []
for p in document.paragraphs:
    after = p.paragraph_format.space_after
    paragraphs.append({
        "style": p.style.name,
        "space_after_pt": after.pt if after is not None else None,
        "list": list_of(p),
        "runs": [{"text": r.text, "bold": bool(r.bold), "italic": bool(r.italic)} for r in p.runs],
    })
json.dump(paragraphs, sys.stdout, ensure_ascii=False)

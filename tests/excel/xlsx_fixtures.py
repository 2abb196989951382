"""Workbooks for the spreadsheet exchange's tests, and an independent look into what was written.

Run with the system python3 (Debian's openpyxl). Commands:
  dump PATH                 JSON: sheet names, active sheet, every cell (value, type), raw cell
                            types and formula counts read from the XML itself
  cells PATH SHEET JSON     a workbook (openpyxl) whose sheet holds the cells given as
                            {"A2": value, ...}; values typed by JSON, "date:..." for datetimes
  rows PATH SHEET FIRST LAST  column A "rFIRST".."rLAST" in rows FIRST..LAST
  styled PATH [formula]     a workbook laid out and styled unlike ours, with another sheet
                            holding merged cells, a picture and a chart (and a formula)
  formulas PATH             sheets whose names or keys are formulas, stored without results
                            (LibreOffice computes and stores them when it converts the file)
  bomb PATH KIND            a small workbook whose part expands beyond what a group can hold:
                            KIND strings (shared strings), sheet (the worksheet), liar (the
                            archive's directory gives a small size for a part that expands)
  raw PATH                  a workbook written byte by byte as a spreadsheet program does
                            (shared strings, cached formula values, dates, booleans, errors)
  broken PATH               the raw workbook, longer, with its sheet cut off in row 3000
"""

import datetime
import json
import re
import sys
import zipfile


def dump(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames, "active": wb.active.title, "cells": {}, "styles": {}}
    for ws in wb.worksheets:
        cells = {}
        styles = {}
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    v = c.value
                    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
                        v = v.isoformat()
                    elif isinstance(v, str):  # the format's escapes, which openpyxl leaves in
                        v = re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), v)
                    cells[c.coordinate] = [v, c.data_type]
                if c.has_style:
                    styles[c.coordinate] = [c.font.b, c.fill.fgColor.rgb, c.number_format]
        out["cells"][ws.title] = cells
        out["styles"][ws.title] = styles
    raw = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.startswith("xl/worksheets/sheet"):
                xml = z.read(name).decode("utf-8")
                raw[name] = {
                    "formulas": len(re.findall(r"<f[ >/]", xml)),
                    "types": dict(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*?t="([a-zA-Z]+)"', xml)),
                }
        out["parts"] = sorted(z.namelist())
    out["raw"] = raw
    print(json.dumps(out, ensure_ascii=False, sort_keys=True))


def _value(v):
    if isinstance(v, str) and v.startswith("date:"):
        return datetime.datetime.fromisoformat(v[5:])
    return v


def cells(path, sheet, contents):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = sheet
    for coord, v in json.loads(contents).items():
        ws[coord] = _value(v)
    wb.save(path)


def rows(path, sheet, first, last):
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet(sheet)
    ws.append(["Item Name", "Description", "JSON Key", "KSTag", "Etc"])
    for r in range(2, int(first)):
        ws.append([])
    for r in range(int(first), int(last) + 1):
        ws.append([f"r{r}", f"d{r}"])
    wb.save(path)


def styled(path, with_formula=False):
    import openpyxl
    from openpyxl.comments import Comment
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
    wb = openpyxl.Workbook()
    notes = wb.active
    notes.title = "Notes"
    notes["A1"] = "Plant item lists"
    notes["A1"].font = Font(name="Arial", size=16, italic=True)
    notes["B3"] = 3.25
    notes["B3"].number_format = "0.000"
    notes["C3"] = "=B3*2" if with_formula else "twice B3"
    notes.merge_cells("A5:D6")
    # A picture and a chart, kept by a save through openpyxl when Pillow is installed.
    import io
    from PIL import Image as PILImage
    from openpyxl.chart import BarChart, Reference
    from openpyxl.drawing.image import Image
    png = io.BytesIO()
    PILImage.new("RGB", (8, 8), "red").save(png, "PNG")
    notes.add_image(Image(png), "F2")
    for r in range(10, 14):
        notes.cell(row=r, column=1, value=r * 1.5)
    chart = BarChart()
    chart.add_data(Reference(notes, min_col=1, min_row=10, max_row=13))
    notes.add_chart(chart, "F10")
    ws = wb.create_sheet("Boiler")
    thin = Side(style="thin", color="FF808080")
    head = ["Item Name", "Description", "JSON Key", "KSTag", "Etc"]
    for c, t in enumerate(head, 1):
        cell = ws.cell(row=1, column=c, value=t)
        cell.font = Font(bold=True, color="FFFFFFFF")
        cell.fill = PatternFill("solid", fgColor="FF1F4E78")
        cell.alignment = Alignment(horizontal="center")
        cell.border = Border(bottom=thin)
    data = [
        ["Temp", "Boiler temperature", "temp", "Plant.Boiler.Temp", "degC"],
        ["Press", "", "press", "Plant.Boiler.Press", ""],
        ["Level", "Drum level", 7, "Plant.Boiler.Level", 0.5],
    ]
    for r, row in enumerate(data, 2):
        for c, v in enumerate(row, 1):
            cell = ws.cell(row=r, column=c, value=v)
            cell.fill = PatternFill("solid", fgColor="FFDDEBF7" if r % 2 else "FFFFFFFF")
    ws["F2"] = "kept beside the list"
    ws["A2"].comment = Comment("checked on site", "operator")
    ws.column_dimensions["A"].width = 24
    ws.column_dimensions["D"].width = 40
    ws.freeze_panes = "A2"
    ws.auto_filter.ref = "A1:E4"
    wb.active = 1
    wb.save(path)


_CT = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>"""
_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>"""
_WB = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><bookViews><workbookView activeTab="1"/></bookViews><sheets><sheet name="Summary" sheetId="1" r:id="rId1"/><sheet name="GROUP1" sheetId="2" r:id="rId2"/></sheets><calcPr calcId="191029"/></workbook>"""
_WB_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>"""
# Style 1: a date (format 14), style 2: a date and time (format 22), style 3: a custom time.
_STYLES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="hh:mm:ss"/></numFmts><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="22" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>"""
_STRINGS = ["Item Name", "Description", "JSON Key", "KSTag", "Etc", "Flow", "Flow rate", "flow", "Plant.Flow",
            "Total", "Sum of all", "Plant.Total", "OnOff", "Plant.Run", "Start", "Plant.Start", "Summary text"]


def _sst():
    items = "".join(f"<si><t>{s}</t></si>" for s in _STRINGS)
    # One rich-text string, as spreadsheet programs write formatted cells.
    items += '<si><r><rPr><b/></rPr><t>Ri</t></r><r><t xml:space="preserve">ch </t></r></si>'
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            f'count="{len(_STRINGS) + 1}" uniqueCount="{len(_STRINGS) + 1}">{items}</sst>')


def _s(i):
    return f't="s"><v>{i}</v>'


_SHEET1 = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>16</v></c><c r="B1"><v>42</v></c></row></sheetData></worksheet>"""


def _sheet2(extra_rows=0, cut=False):
    rows = [
        # Titles as shared strings.
        '<row r="1" spans="1:5">' + "".join(f'<c r="{c}1" {_s(i)}</c>' for i, c in enumerate("ABCDE")) + "</row>",
        # Shared strings, a whole number and a number with a fraction.
        f'<row r="2" spans="1:5"><c r="A2" {_s(5)}</c><c r="B2" {_s(6)}</c><c r="C2" {_s(7)}</c>'
        f'<c r="D2" {_s(8)}</c><c r="E2"><v>12</v></c></row>',
        # A formula with its cached value, a formula whose result is text, an error, a float sum.
        f'<row r="3"><c r="A3" {_s(9)}</c><c r="B3" t="str"><f>"Sum"&amp;" of all"</f><v>Sum of all</v></c>'
        f'<c r="C3"><f>1+1</f><v>2</v></c><c r="D3" t="e"><f>NA()</f><v>#N/A</v></c>'
        f'<c r="E3"><v>0.30000000000000004</v></c></row>',
        # Booleans, a date, a date and time, a time.
        f'<row r="4"><c r="A4" {_s(12)}</c><c r="B4" t="b"><v>1</v></c><c r="C4" t="b"><v>0</v></c>'
        f'<c r="D4" s="1"><v>45306</v></c><c r="E4" s="2"><v>45306.5</v></c></row>',
        # No row number, inline text, rich text, a time of day, scientific notation.
        f'<row><c t="inlineStr"><is><t>Start</t></is></c><c {_s(17)}</c><c s="3"><v>0.75</v></c>'
        f'<c><v>1E+20</v></c><c><v>-1.2345678901234567E-5</v></c></row>',
        # Column A only.
        '<row r="6"><c r="A6" t="inlineStr"><is><t>OnlyA</t></is></c></row>',
    ]
    for r in range(7, 7 + extra_rows):
        rows.append(f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>x{r}</t></is></c>'
                    f'<c r="B{r}"><v>{r}</v></c></row>')
    body = "".join(rows)
    if cut:
        body = body[: body.index('<row r="3000"') + 30]
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + body)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            '<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>'
            f'<sheetData>{body}</sheetData></worksheet>')


def raw(path, extra_rows=0, cut=False):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", _CT)
        z.writestr("_rels/.rels", _RELS)
        z.writestr("xl/workbook.xml", _WB)
        z.writestr("xl/_rels/workbook.xml.rels", _WB_RELS)
        z.writestr("xl/styles.xml", _STYLES)
        z.writestr("xl/sharedStrings.xml", _sst())
        z.writestr("xl/worksheets/sheet1.xml", _SHEET1)
        z.writestr("xl/worksheets/sheet2.xml", _sheet2(extra_rows, cut))


def formulas(path):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Group1"
    head = ["Item Name", "Description", "JSON Key", "KSTag", "Etc"]
    ws.append(head)
    ws.append(["Mine", "", "mine", "T.Mine", ""])
    names = wb.create_sheet("Group2")
    names.append(head)
    for r in range(2, 7):
        names.append([f'="Pump"&ROW()', "pump", f'="k"&ROW()', f"Plant.P{r}", ""])
    keys = wb.create_sheet("Group3")
    keys.append(head)
    for r in range(2, 5):
        keys.append([f"Valve{r}", "", f'=LOWER("V")&ROW()', "", ""])
    wb.save(path)


def _bomb_zip(path, parts, lie=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts:
            z.writestr(name, data)
    if lie is None:
        return
    # The directory and the local header of one part say it expands to 1,000 bytes.
    data = bytearray(open(path, "rb").read())
    import struct
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(lie)
    struct.pack_into("<I", data, info.header_offset + 22, 1000)
    cd = data.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", data, cd + 16)[0]
    pos = cd_offset
    while data[pos:pos + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", data, pos + 28)
        if data[pos + 46:pos + 46 + n].decode() == lie:
            struct.pack_into("<I", data, pos + 24, 1000)
        pos += 46 + n + m + k
    open(path, "wb").write(bytes(data))


def bomb(path, kind):
    big = 80 << 20
    head = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
            '<row r="1"><c r="A1" t="s"><v>0</v></c></row>')
    rows = '<row r="2"><c r="A2" t="inlineStr"><is><t>x</t></is></c></row>' * (big // 60)
    sheet = head + (rows if kind in ("sheet", "liar") else "") + "</sheetData></worksheet>"
    sst = ('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Item Name</t></si>'
           + ("<si><t>" + "A" * big + "</t></si>" if kind == "strings" else "") + "</sst>")
    parts = [("[Content_Types].xml", _CT),
             ("_rels/.rels", _RELS),
             ("xl/workbook.xml", _WB),
             ("xl/_rels/workbook.xml.rels", _WB_RELS),
             ("xl/styles.xml", _STYLES),
             ("xl/sharedStrings.xml", sst),
             ("xl/worksheets/sheet1.xml", _SHEET1),
             ("xl/worksheets/sheet2.xml", sheet)]
    _bomb_zip(path, parts, "xl/worksheets/sheet2.xml" if kind == "liar" else None)


def main(argv):
    cmd = argv[1]
    if cmd == "dump":
        dump(argv[2])
    elif cmd == "cells":
        cells(argv[2], argv[3], argv[4])
    elif cmd == "rows":
        rows(argv[2], argv[3], argv[4], argv[5])
    elif cmd == "styled":
        styled(argv[2], len(argv) > 3 and argv[3] == "formula")
    elif cmd == "formulas":
        formulas(argv[2])
    elif cmd == "bomb":
        bomb(argv[2], argv[3])
    elif cmd == "raw":
        raw(argv[2])
    elif cmd == "broken":
        raw(argv[2], extra_rows=4000, cut=True)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)

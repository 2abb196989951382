"""A group's item list to and from a worksheet of an .xlsx workbook, through openpyxl.

The host loads this file into a private module of its embedded interpreter and calls
export_items and read_items with lists of str only. Every answer is a list of lists of str whose
first row is [status, text]: "ok" (text: the worksheet used), "nobook", "nosheet" or "error"
(text: what to tell the operator). Worksheet layout: titles in row 1, one item per row from
row 2 in columns A to E, the list ending at the first row whose column A is empty.

Texts are stored with the format's _xHHHH_ escapes and read back through them. Workbooks are
measured before they are parsed (part sizes from the archive's directory, rows and cells counted
as the sheet streams), so a hostile file is refused at once instead of filling memory. A save
goes only into workbooks whose formulas all lie in the cells it overwrites, since openpyxl
writes formulas without their results.
"""

import datetime
import os
import re
import stat

COLUMNS = 5
LETTERS = "ABCDE"
# What XML cannot carry as it is: written as _xHHHH_, as the workbook format specifies.
_CONTROL = re.compile(r"[\000-\010\013\014\016-\037\r]")
# A text that would read as such an escape keeps its underscore as _x005F_.
_LOOKS_ESCAPED = re.compile(r"_(?=x[0-9A-Fa-f]{4}_)")
_ESCAPED = re.compile(r"_x([0-9A-Fa-f]{4})_")
_CELL_LIMIT = 32767  # UTF-16 units, as Excel counts
_EPOCH = datetime.datetime(1899, 12, 30)

# What a workbook may hold before it is refused unread. A group's 5,001 items of five texts make
# a few megabytes of XML; these leave room for long texts and other sheets, and keep a hostile
# archive (a small file expanding to gigabytes) from being parsed at all.
_PART_LIMIT = 64 << 20        # uncompressed bytes of any one part
_BOOK_LIMIT = 256 << 20       # all parts together, for a load (which streams the one sheet)
_SAVE_BOOK_LIMIT = 64 << 20   # all parts together, for a save (openpyxl holds every cell)
_PART_COUNT_LIMIT = 10000     # parts in the archive
_STRING_LIMIT = 1_000_000     # texts in the shared string table
_SCAN_CELLS = 1_000_000       # cells met in the rows of one sheet that are read
_ROW_LIMIT = 1_048_576        # the last row a worksheet may have


def escape(text):
    """A cell text as the workbook stores it."""
    if "_x" in text:
        text = _LOOKS_ESCAPED.sub("_x005F_", text)
    return _CONTROL.sub(lambda m: f"_x{ord(m.group(0)):04X}_", text)


def _unescape_one(m):
    code = int(m.group(1), 16)
    if code == 0 or 0xD800 <= code <= 0xDFFF:  # nothing a text of ours can hold: kept as written
        return m.group(0)
    return chr(code)


def unescape(text):
    """A stored cell text as the cell shows it: one pass, left to right, so "_x005F_x000D_"
    reads as the six characters "_x000D_"."""
    if "_x" not in text:
        return text
    return _ESCAPED.sub(_unescape_one, text)


class Refused(Exception):
    """A failure told to the operator in plain words; nothing was changed."""


def _openpyxl():
    try:
        import openpyxl
    except ImportError as e:
        raise Refused("The spreadsheet exchange needs the Python package openpyxl "
                      "(Debian: python3-openpyxl): " + str(e)) from e
    return openpyxl


def _name(path):
    return os.path.basename(path) or path


def _find(wb, name):
    """The worksheet named name, letter case ignored as Excel does; "" means the active sheet."""
    sheets = wb.worksheets  # chart sheets left out
    if name == "":
        active = wb.active
        return active if any(ws is active for ws in sheets) else None
    for ws in sheets:
        if ws.title == name:
            return ws
    low = name.lower()
    for ws in sheets:
        if ws.title.lower() == low:
            return ws
    return None


def _check_texts(cells):
    # One pass over all lengths first: nearly every list has nothing to find.
    if max(map(len, cells), default=0) <= _CELL_LIMIT // 2:
        return
    for i, text in enumerate(cells):
        row, col = i // COLUMNS + 1, LETTERS[i % COLUMNS]
        where = "the titles" if row == 1 else f"item {row - 1}"
        if len(text) > _CELL_LIMIT // 2 and len(text.encode("utf-16-le")) // 2 > _CELL_LIMIT:
            raise Refused(f"Cell {col}{row} ({where}) is longer than {_CELL_LIMIT} characters, "
                          "the most a worksheet cell holds.")


def _save_atomic(wb, target):
    """Writes a file beside the target and renames it over the target: never half a workbook."""
    folder = os.path.dirname(target) or "."
    base = os.path.basename(target)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = None
    fd = tmp = None
    try:
        for i in range(100):
            tmp = os.path.join(folder, f".{base}.{os.getpid()}.{i}.tmp")
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                break
            except FileExistsError:
                continue
        if fd is None:
            raise Refused(f"No temporary file could be made beside {base}.")
    except OSError as e:
        raise Refused(f"{base} cannot be written in {folder}: {e.strerror or e}") from e
    try:
        with os.fdopen(fd, "wb") as f:
            wb.save(f)
            f.flush()
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise Refused(f"{base} cannot be written: {e.strerror or e}") from e
        raise
    try:  # the rename itself survives a power cut
        dfd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass


def _load_as_stored(openpyxl, path):
    """The workbook for a save, its texts kept exactly as stored (escapes included), so that the
    cells this save does not write go back into the file as they came."""
    import openpyxl.reader.excel as excel_reader

    class Reader(excel_reader.ExcelReader):
        def read_strings(self):
            from openpyxl.xml.constants import SHARED_STRINGS
            ct = self.package.find(SHARED_STRINGS)
            if ct is not None:
                self.shared_strings = _shared_strings(self.archive, ct.PartName[1:], False)

    try:
        reader = Reader(path)
        reader.read()
        return reader.wb
    except OSError as e:
        raise Refused(f"{_name(path)} cannot be read: {e.strerror or e}") from e
    except Refused:
        raise
    except Exception as e:  # a damaged archive or part: told, never half-used
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e


def _refuse_formulas(wb, own, rows, path):
    """openpyxl writes formulas without their saved results, and a program that reads results
    only (as a load here does) then finds the cells empty. So a save goes only where every
    formula lies in the cells it overwrites: A to E of the rows it writes on the group's sheet."""
    for ws in wb.worksheets:
        found = [(r, c) for (r, c), cell in ws._cells.items()
                 if cell.data_type == "f" and not (ws is own and r <= rows and c <= COLUMNS)]
        if found:
            r, c = min(found)
            raise Refused(f"Worksheet \"{ws.title}\" of {_name(path)} holds formulas (the first in cell "
                          f"{_letters(c)}{r}). A save here would write the workbook anew without their "
                          "results, and whatever reads the workbook next would find those cells empty. "
                          "Save the group into a workbook without formulas, or into a new one.")


def _export(path, sheet, titles, cells):
    if len(titles) != COLUMNS or len(cells) % COLUMNS:
        raise Refused("The item list does not have five texts per row.")
    _check_texts(titles + cells)
    openpyxl = _openpyxl()
    target = os.path.realpath(path)  # a link keeps pointing at the workbook
    if os.path.exists(target):
        _check_parts(target, _SAVE_BOOK_LIMIT)
        wb = _load_as_stored(openpyxl, target)
    else:
        wb = openpyxl.Workbook()
        if sheet:  # the new workbook's one sheet becomes the group's
            wb.active.title = sheet
    ws = _find(wb, sheet)
    if ws is None:
        if sheet == "":
            raise Refused(f"{_name(path)} has no active worksheet.")
        if any(t.lower() == sheet.lower() for t in wb.sheetnames):
            raise Refused(f"\"{sheet}\" in {_name(path)} is a chart sheet, not a worksheet.")
        ws = wb.create_sheet(sheet)
    rows = len(cells) // COLUMNS + 2  # titles, items, the empty row that ends the list
    for rng in ws.merged_cells.ranges:
        if rng.min_row <= rows and rng.min_col <= COLUMNS:
            raise Refused(f"Cells {rng.coord} of worksheet \"{ws.title}\" are merged; "
                          "unmerge them to save the items there.")
    _refuse_formulas(wb, ws, rows, path)
    texts = [escape(t) for t in titles + cells] + [""] * COLUMNS
    k = 0
    for r in range(1, rows + 1):
        for c in range(1, COLUMNS + 1):
            cell = ws.cell(row=r, column=c)
            text = texts[k]
            k += 1
            if text:
                cell.value = text
                # Always a text cell: "=1+1" stays text, never a live formula; "12" stays "12".
                cell.data_type = "s"
            else:
                cell.value = None
    _save_atomic(wb, target)
    return ws.title


def export_items(opts, titles, cells):
    """opts: [path, sheet name ("" = the active sheet)]; cells: five texts per item."""
    try:
        return [["ok", _export(opts[0], opts[1], titles, cells)]]
    except Refused as e:
        return [["error", str(e)]]


def _cell(v):
    """(kind, text): kind "n" for a number given as repr(float), which the host formats."""
    if v is None:
        return "s", ""
    if isinstance(v, str):
        return "s", v
    if isinstance(v, bool):
        return "s", "True" if v else "False"
    if isinstance(v, (int, float)):
        try:
            return "n", repr(float(v))
        except OverflowError:
            return "s", str(v)
    if isinstance(v, datetime.timedelta):
        v = _EPOCH + v
    if isinstance(v, datetime.datetime):
        if (v.hour, v.minute, v.second) == (0, 0, 0):  # a date cell: the date alone
            return "s", f"{v.year:04d}/{v.month:02d}/{v.day:02d}"
        return "s", f"{v.year:04d}/{v.month:02d}/{v.day:02d} {v.hour:02d}:{v.minute:02d}:{v.second:02d}"
    if isinstance(v, datetime.date):
        return "s", f"{v.year:04d}/{v.month:02d}/{v.day:02d}"
    if isinstance(v, datetime.time):
        return "s", f"{v.hour:02d}:{v.minute:02d}:{v.second:02d}"
    return "s", str(v)


def _local(tag):
    return tag[tag.rfind("}") + 1:]


def _column(ref):
    """The column number of a cell reference such as "AB12"; 0 when it has none."""
    n = 0
    for ch in ref:
        o = ord(ch) - 64
        if not 1 <= o <= 26:
            break
        n = n * 26 + o
    return n


def _letters(col):
    s = ""
    while col:
        col, r = divmod(col - 1, 26)
        s = chr(65 + r) + s
    return s


def _texts(node):
    """The text of a string item (<si> or <is>): its <t>, or its runs' <t>; phonetic runs left out."""
    parts = []
    for child in node:
        name = _local(child.tag)
        if name == "t":
            parts.append(child.text or "")
        elif name == "r":
            for t in child:
                if _local(t.tag) == "t":
                    parts.append(t.text or "")
    return "".join(parts)


def _shared_strings(archive, part, unescape_them):
    """The shared string table, counted as it streams."""
    from xml.etree.ElementTree import iterparse
    out = []
    with archive.open(part) as src:
        for _, node in iterparse(src):
            if _local(node.tag) == "si":
                text = _texts(node)
                out.append(unescape(text) if unescape_them else text)
                node.clear()
                if len(out) > _STRING_LIMIT:
                    raise Refused(f"The shared string table of the workbook holds more than {_STRING_LIMIT:,} texts, "
                                  "more than a group's items can need; nothing was read.")
    return out


class _Sheet:
    """One worksheet part read as it streams: rows as {column: (cell reference, value)} for the
    columns wanted, every row and cell counted against the limits."""

    def __init__(self, archive, part, strings, date_styles, timedelta_styles, epoch):
        self.archive, self.part, self.strings = archive, part, strings
        self.date_styles, self.timedelta_styles, self.epoch = date_styles, timedelta_styles, epoch
        self.cells = 0

    def _value(self, c):
        """(value, has formula without a saved result)."""
        kind = c.get("t", "n")
        v = f = inline = None
        for child in c:
            name = _local(child.tag)
            if name == "v":
                v = child
            elif name == "f":
                f = child
            elif name == "is":
                inline = child
        if kind == "inlineStr":
            return (unescape(_texts(inline)) if inline is not None else None), False
        if v is None:
            return None, f is not None
        text = v.text or ""
        if kind == "s":
            try:
                return self.strings[int(text)], False
            except (ValueError, IndexError):
                raise Refused(f"Cell {c.get('r', '?')} points at shared text {text}, which the workbook lacks.")
        if kind == "str":
            return unescape(text), False
        if kind == "b":
            return text.strip() in ("1", "true"), False
        if kind == "e":
            return text, False
        if kind == "d":
            from openpyxl.utils.datetime import from_ISO8601
            try:
                return from_ISO8601(text), False
            except ValueError:
                return text, False
        if text == "":
            return None, f is not None
        try:
            number = float(text)
            if number.is_integer() and "." not in text and "e" not in text.lower():
                number = int(text)
        except ValueError:
            return text, False
        style = int(c.get("s", "0") or 0)
        if style in self.date_styles:
            from openpyxl.utils.datetime import from_excel
            try:
                return from_excel(number, self.epoch, timedelta=style in self.timedelta_styles), False
            except (OverflowError, ValueError):
                return text, False
        return number, False

    def rows(self, first, columns):
        """Yields (row number, {column: (reference, value, formula without result)}) for every row
        from first on that holds anything; missing rows are not yielded."""
        from xml.etree.ElementTree import iterparse
        with self.archive.open(self.part) as src:
            data = None
            number = 0
            it = iterparse(src, events=("start", "end"))
            try:
                for event, node in it:
                    name = _local(node.tag)
                    if event == "start":
                        if name == "sheetData":
                            data = node
                        continue
                    if name == "c":
                        self.cells += 1
                        if self.cells > _SCAN_CELLS:
                            raise Refused(f"The worksheet holds more than {_SCAN_CELLS:,} cells in the rows read, "
                                          "more than a group's items can need; nothing was read.")
                        continue
                    if name != "row" or data is None:
                        continue
                    r = node.get("r")
                    try:
                        number = int(r) if r else number + 1
                    except ValueError:
                        raise Refused(f"A row of the worksheet has the number \"{r}\", which is not one.")
                    if number > _ROW_LIMIT:
                        raise Refused(f"The worksheet has a row {number:,}, beyond the last row a worksheet may have.")
                    if number >= first:
                        cells = {}
                        col = 0
                        for c in node:
                            ref = c.get("r")
                            col = _column(ref) if ref else col + 1
                            if col in columns:
                                value, unknown = self._value(c)
                                cells[col] = (ref or f"{_letters(col)}{number}", value, unknown)
                        yield number, cells
                    data.clear()  # rows read are dropped: memory stays flat however long the sheet
            finally:
                close = getattr(it, "close", None)
                if close:
                    close()


def _check_parts(path, book_limit=_BOOK_LIMIT):
    """Refuses a workbook whose parts would expand beyond what a group's items can need, from
    the archive's directory alone (nothing is decompressed). Reading a part stops at the size
    its directory entry gives, so a lying entry ends in a damaged-archive error, never more."""
    import zipfile
    try:
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
    except OSError as e:
        raise Refused(f"{_name(path)} cannot be read: {e.strerror or e}") from e
    except Exception as e:
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e
    if len(infos) > _PART_COUNT_LIMIT:
        raise Refused(f"{_name(path)} has {len(infos):,} parts, more than the {_PART_COUNT_LIMIT:,} "
                      "a workbook of item lists can need; it is not read.")
    total = 0
    for info in infos:
        if info.file_size > _PART_LIMIT:
            raise Refused(f"{_name(path)}: its part {info.filename} would expand to {info.file_size:,} bytes, "
                          f"more than the {_PART_LIMIT:,} that a group's items can need; it is not read.")
        total += info.file_size
    if total > book_limit:
        raise Refused(f"{_name(path)} would expand to {total:,} bytes, more than the {book_limit:,} "
                      "that a workbook of item lists can need; it is not read.")


def _read(path, sheet, last_row):
    _openpyxl()
    if not os.path.isfile(path):
        return [["nobook", f"No workbook {path}"]]
    _check_parts(path)
    from openpyxl.reader.excel import ExcelReader
    from openpyxl.styles.stylesheet import apply_stylesheet
    from openpyxl.xml.constants import SHARED_STRINGS
    try:
        reader = ExcelReader(path, read_only=True, data_only=True)
    except Exception as e:
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e
    archive = reader.archive
    try:
        try:
            reader.read_manifest()
            reader.read_workbook()
            apply_stylesheet(archive, reader.wb)
            found = list(reader.parser.find_sheets())
        except Refused:
            raise
        except Exception as e:
            raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e
        wb = reader.wb
        sheets = [(s.name, rel.target) for s, rel in found
                  if "chartsheet" not in rel.Type and rel.target in reader.valid_files]
        ws = None
        if sheet == "":
            i = getattr(wb, "_active_sheet_index", 0) or 0
            if 0 <= i < len(found) and "chartsheet" not in found[i][1].Type:
                ws = (found[i][0].name, found[i][1].target)
        else:
            ws = next((s for s in sheets if s[0] == sheet), None) or \
                next((s for s in sheets if s[0].lower() == sheet.lower()), None)
        if ws is None or ws[1] not in reader.valid_files:
            what = f"No worksheet \"{sheet}\"" if sheet else "No active worksheet"
            return [["nosheet", f"{what} in {_name(path)}"]]
        title, part = ws
        strings = []
        ct = reader.package.find(SHARED_STRINGS)
        if ct is not None and ct.PartName[1:] in reader.valid_files:
            strings = _shared_strings(archive, ct.PartName[1:], True)
        ws_reader = _Sheet(archive, part, strings, set(getattr(wb, "_date_formats", ()) or ()),
                           set(getattr(wb, "_timedelta_formats", ()) or ()), wb.epoch)
        out = [["ok", title, "0"]]
        left_out = 0
        expected = 2
        rows = ws_reader.rows(2, range(1, COLUMNS + 1))
        try:
            for number, cells in rows:
                if number != expected:
                    break  # a missing row is an empty one: the list ends there
                expected += 1
                a = cells.get(1)
                a_unknown = bool(a and a[2])
                if not a_unknown and (a is None or a[1] is None or a[1] == ""):
                    break
                if number > last_row:
                    left_out += 1
                    continue
                row = [""]
                kinds = []
                for col in range(1, COLUMNS + 1):
                    ref, value, unknown = cells.get(col, ("", None, False))
                    if unknown:
                        raise Refused(f"Cell {ref} of worksheet \"{title}\" holds a formula without a saved result, "
                                      "so its text is not known here. Open the workbook in a spreadsheet program, "
                                      "save it there (which saves the results) and load again.")
                    kind, text = _cell(value)
                    kinds.append(kind)
                    row.append(text)
                row[0] = "".join(kinds)
                out.append(row)
        finally:
            rows.close()  # the sheet's stream is closed however the list ended
        out[0][2] = str(left_out)
        return out
    except Refused:
        raise
    except Exception as e:  # a damaged sheet part: the whole read fails
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e
    finally:
        archive.close()


def read_items(opts):
    """opts: [path, sheet name ("" = the active sheet), last row]. The status row of a success is
    ["ok", worksheet, rows of the list after the last row, which were left out]. Rows after it:
    [kinds, A, B, C, D, E], kinds holding one letter per column ("s" text, "n" number)."""
    try:
        return _read(opts[0], opts[1], int(opts[2]))
    except Refused as e:
        return [["error", str(e)]]

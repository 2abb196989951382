"""A group's item list to and from a worksheet of an .xlsx workbook, through openpyxl.

The host loads this file into a private module of its embedded interpreter and calls
export_items and read_items with lists of str only. Every answer is a list of lists of str whose
first row is [status, text]: "ok" (text: the worksheet used), "nobook", "nosheet" or "error"
(text: what to tell the operator). Worksheet layout: titles in row 1, one item per row from
row 2 in columns A to E, the list ending at the first row whose column A is empty.
"""

import datetime
import os
import re
import stat

COLUMNS = 5
LETTERS = "ABCDE"
# What openpyxl (and the XML beneath it) cannot store in a cell.
_ILLEGAL = re.compile(r"[\000-\010\013\014\016-\037]")
_CELL_LIMIT = 32767  # UTF-16 units, as Excel counts
_EPOCH = datetime.datetime(1899, 12, 30)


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


def _load(openpyxl, path, **kw):
    """The workbook, or Refused saying why it cannot be read."""
    try:
        return openpyxl.load_workbook(path, **kw)
    except OSError as e:
        raise Refused(f"{_name(path)} cannot be read: {e.strerror or e}") from e
    except Exception as e:  # a damaged archive or part: told, never half-used
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e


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
    # One pass over all texts first: nearly every list has nothing to find.
    if not _ILLEGAL.search("\n".join(cells)) and max(map(len, cells), default=0) <= _CELL_LIMIT // 2:
        return
    for i, text in enumerate(cells):
        row, col = i // COLUMNS + 1, LETTERS[i % COLUMNS]
        where = "the titles" if row == 1 else f"item {row - 1}"
        if _ILLEGAL.search(text):
            raise Refused(f"Cell {col}{row} ({where}) holds a control character that a workbook cannot store.")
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


def _export(path, sheet, titles, cells):
    if len(titles) != COLUMNS or len(cells) % COLUMNS:
        raise Refused("The item list does not have five texts per row.")
    _check_texts(titles + cells)
    openpyxl = _openpyxl()
    target = os.path.realpath(path)  # a link keeps pointing at the workbook
    if os.path.exists(target):
        wb = _load(openpyxl, target)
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
    texts = titles + cells + [""] * COLUMNS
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
        return "s", f"{v.year:04d}/{v.month:02d}/{v.day:02d} {v.hour:02d}:{v.minute:02d}:{v.second:02d}"
    if isinstance(v, datetime.date):
        return "s", f"{v.year:04d}/{v.month:02d}/{v.day:02d} 00:00:00"
    if isinstance(v, datetime.time):
        return "s", f"{v.hour:02d}:{v.minute:02d}:{v.second:02d}"
    return "s", str(v)


def _read(path, sheet, last_row):
    openpyxl = _openpyxl()
    if not os.path.isfile(path):
        return [["nobook", f"No workbook {path}"]]
    wb = _load(openpyxl, path, read_only=True, data_only=True)
    try:
        ws = _find(wb, sheet)
        if ws is None:
            what = f"No worksheet \"{sheet}\"" if sheet else "No active worksheet"
            return [["nosheet", f"{what} in {_name(path)}"]]
        out = [["ok", ws.title]]
        for values in ws.iter_rows(min_row=2, max_row=last_row, max_col=COLUMNS, values_only=True):
            if not values or values[0] is None or values[0] == "":
                break
            if all(type(v) is str or v is None for v in values):  # the usual row: texts only
                out.append(["sssss", *("" if v is None else v for v in values)])
                continue
            kinds = []
            row = [""]
            for v in values:
                kind, text = _cell(v)
                kinds.append(kind)
                row.append(text)
            row[0] = "".join(kinds)
            out.append(row)
        return out
    except Refused:
        raise
    except Exception as e:  # a damaged sheet part: the whole read fails
        raise Refused(f"{_name(path)} cannot be read as an .xlsx workbook ({type(e).__name__}: {e})") from e
    finally:
        wb.close()


def read_items(opts):
    """opts: [path, sheet name ("" = the active sheet), last row]. Rows after the status row:
    [kinds, A, B, C, D, E], kinds holding one letter per column ("s" text, "n" number)."""
    try:
        return _read(opts[0], opts[1], int(opts[2]))
    except Refused as e:
        return [["error", str(e)]]

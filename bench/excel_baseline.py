"""Baseline for the spreadsheet exchange benchmark: openpyxl alone, in a plain Python process,
doing the writes and reads the exchange does for one item list.

usage: python3 excel_baseline.py ITEMS.tsv FOLDER ROUNDS
(or loaded into the host's embedded interpreter and called through embedded()).
Prints one JSON line: per operation and round, the wall and the CPU milliseconds ("_cpu");
process start and the import of openpyxl are not counted.
"""

import json
import os
import sys
import time

import openpyxl

TITLES = ["Item Name", "Description", "JSON Key", "KSTag", "Etc"]


def write(ws, items):
    for c, t in enumerate(TITLES, 1):
        ws.cell(row=1, column=c, value=t)
    for r, item in enumerate(items, 2):
        for c, t in enumerate(item, 1):
            ws.cell(row=r, column=c, value=t if t else None)
    for c in range(1, 6):
        ws.cell(row=len(items) + 2, column=c, value=None)


def export_new(path, items):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Group1"
    write(ws, items)
    wb.save(path)


def export_existing(path, items):
    wb = openpyxl.load_workbook(path)
    write(wb["Group1"], items)
    wb.save(path)


def read(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    rows = []
    for values in wb["Group1"].iter_rows(min_row=2, max_row=5002, max_col=5, values_only=True):
        if values[0] is None:
            break
        rows.append(["" if v is None else str(v) for v in values])
    wb.close()
    return rows


def measure(items_file, folder, rounds):
    with open(items_file, encoding="utf-8") as f:
        items = [line.rstrip("\n").split("\t") for line in f]
    path = os.path.join(folder, "baseline.xlsx")
    ops = [("export_new", lambda: export_new(path, items)),
           ("export_existing", lambda: export_existing(path, items)),
           ("import", lambda: read(path))]
    times = {}
    for _ in range(rounds):
        if os.path.exists(path):
            os.unlink(path)
        for name, op in ops:
            w0, c0 = time.perf_counter(), time.process_time()
            result = op()
            w1, c1 = time.perf_counter(), time.process_time()
            times.setdefault(name, []).append((w1 - w0) * 1e3)
            times.setdefault(name + "_cpu", []).append((c1 - c0) * 1e3)
        assert len(result) == len(items)
    return times


def embedded(args):
    """The same run inside the host's embedded interpreter: [items file, folder, rounds]."""
    return [[json.dumps(measure(args[0], args[1], int(args[2])))]]


def main():
    print(json.dumps(measure(sys.argv[1], sys.argv[2], int(sys.argv[3]))))


if __name__ == "__main__":
    main()

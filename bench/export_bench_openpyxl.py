"""The export bench's XLSX reference and its reader, with Debian's openpyxl.

  psql ... -c "\\copy (<query>) to stdout csv" | export_bench_openpyxl.py write <out.xlsx>
      writes the bench's 8 columns (id, name, price, qty, taken, flag, uid,
      doc) with openpyxl's write-only workbook: integers and the price as
      numbers (the price with the format 0.00), the flag as a boolean, the
      rest as text.
  export_bench_openpyxl.py check <export.xlsx> <psql.csv>
      reads the export back and compares every cell with psql's CSV of the
      same rows: numbers and booleans by value, texts exactly, the jsonb
      document as the same JSON; prints "cells=<n> mismatches=<m>" and the
      first few mismatches.
"""

import csv
import decimal
import json
import sys

import openpyxl


def write(path):
    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet()
    reader = csv.reader(sys.stdin)
    sheet.append(["id", "name", "price", "qty", "taken", "flag", "uid", "doc"])
    for id_, name, price, qty, taken, flag, uid, doc in reader:
        price_cell = openpyxl.cell.WriteOnlyCell(sheet, value=float(price))
        price_cell.number_format = "0.00"
        sheet.append([int(id_), name, price_cell, int(qty), taken, flag == "t", uid, doc])
    book.save(path)


def same(got, want, column):
    if column in (0, 3):
        return isinstance(got, (int, float)) and got == int(want)
    if column == 2:
        return isinstance(got, (int, float)) and decimal.Decimal(repr(float(got))) == decimal.Decimal(want)
    if column == 5:
        return got is (want == "t")
    if column == 7:
        return isinstance(got, str) and json.loads(got) == json.loads(want)
    return got == want


def check(xlsx, csv_path):
    sheet = openpyxl.load_workbook(xlsx, read_only=True).worksheets[0]
    rows = sheet.iter_rows(values_only=True)
    header = next(rows)
    first, wrong, cells = [], 0, 0
    with open(csv_path, newline="", encoding="utf-8") as f:
        expected = csv.reader(f)
        for number, (got, want) in enumerate(zip(rows, expected), start=2):
            for column, (g, w) in enumerate(zip(got, want)):
                cells += 1
                if not same(g, w, column):
                    wrong += 1
                    if len(first) < 10:
                        first.append(f"  row {number} {header[column]}: {g!r} != {w!r}")
        wrong += sum(1 for _ in rows) + sum(1 for _ in expected)  # rows on one side only
    print(f"cells={cells} mismatches={wrong}")
    print("\n".join(first))
    return 1 if wrong else 0


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("write", "check") or (sys.argv[1] == "check" and len(sys.argv) < 4):
        print(__doc__)
        sys.exit(0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2)
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        sys.exit(check(sys.argv[2], sys.argv[3]))

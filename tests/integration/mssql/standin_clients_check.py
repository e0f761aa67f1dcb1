#!/usr/bin/python3
"""Keeps the TDS stand-in honest: two independent clients read it.

FreeTDS's tsql and python-tds (pure Python, no FreeTDS inside) log in to the
stand-in program, read the common types, call sp_executesql with parameters
and meet a server error. Their readings must agree with what the stand-in was
told to send; a stand-in that only our own provider understood would fail here.
Both also log in over the stand-in's TLS (the handshake inside PRELOGIN
packets): with the test CA, login-only, and refused for a wrong CA or host.

Usage: standin_clients_check.py <tds_standin binary>
"""
import datetime
import decimal
import os
import subprocess
import sys
import tempfile
import uuid

import pytds

PASSWORD = "Stand-in#1"
# SELECT * FROM collated: varchar in Windows collations, by code page.
COLLATED = {"c1252": "café € ‰ ÿ", "c1250": "Zażółć gęślą jaźń", "c1251": "Съешь же ещё", "c1253": "Καλημέρα",
            "c1254": "Işık ğüş", "c1257": "Ąžuolas ėūį", "c932": "日本語テキスト", "c936": "中文简体"}
# SELECT * FROM collated_utf8 (python-tds predates UTF-8 collations: tsql only).
UTF8_COLLATED = "UTF-8: Zoë ☃ 𝄞"


def start(binary, *extra, log=None):
    proc = subprocess.Popen([binary, "--port", "0", "--bench-rows", "3", *extra], stdout=subprocess.PIPE,
                            stderr=log, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "port", line
    return proc, int(line[1])


def stop(proc):
    proc.terminate()
    proc.wait(timeout=10)


def tsql_select(port, settings, host="127.0.0.1"):
    """Runs SELECT * FROM types through tsql with extra freetds.conf lines; its output, or None when refused."""
    with tempfile.TemporaryDirectory() as folder:
        conf = os.path.join(folder, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[standin]\nhost = %s\nport = %d\ntds version = 7.4\nclient charset = UTF-8\n%s\n"
                    % (host, port, settings))
        run = subprocess.run(["tsql", "-S", "standin", "-U", "sa", "-P", PASSWORD, "-o", "q"],
                             input="SELECT * FROM types\ngo\n", env=dict(os.environ, FREETDSCONF=conf),
                             capture_output=True, text=True, timeout=30)
        return run.stdout if "9007199254740993\t12.5000" in run.stdout else None


def pytds_select(port, cafile, login_only=False):
    """The first row's leading cells through python-tds over TLS, or the refusal's text."""
    try:
        with pytds.connect(server="localhost", port=port, user="sa", password=PASSWORD, cafile=cafile,
                           validate_host=True, enc_login_only=login_only, autocommit=True) as conn:
            cur = conn.cursor()
            cur.execute("SELECT * FROM types")
            return tuple(cur.fetchall()[0][:3])
    except Exception as e:  # pytds raises plain Exception subclasses from its TLS layer
        return "refused: %s" % e


def check_tls(binary, failures):
    with tempfile.TemporaryDirectory() as folder:
        log_path = os.path.join(folder, "logins.txt")
        with open(log_path, "w") as log:
            good, good_port = start(binary, "--tls-dir", folder, log=log)
            other, other_port = start(binary, "--tls-cert", os.path.join(folder, "other-host.pem"),
                                      "--tls-key", os.path.join(folder, "other-host.key"), log=log)
            ca = os.path.join(folder, "ca.pem")
            wrong_ca = os.path.join(folder, "other-ca.pem")
            try:
                cases = [
                    ("tsql, test CA and host name", good_port, "encryption = require\nca file = %s\n"
                     "check certificate hostname = yes" % ca, True),
                    ("tsql, login-only with the test CA", good_port, "encryption = request\nca file = %s" % ca, True),
                    ("tsql, trust-all", other_port, "encryption = require\ncheck certificate hostname = no", True),
                    ("tsql, wrong CA", good_port, "encryption = require\nca file = %s" % wrong_ca, False),
                    ("tsql, host name not in the certificate", other_port,
                     "encryption = require\nca file = %s\ncheck certificate hostname = yes" % ca, False),
                    ("tsql, system store", good_port, "encryption = require\nca file = system\n"
                     "check certificate hostname = yes", False),
                ]
                for name, port, settings, accepted in cases:
                    if (tsql_select(port, settings) is not None) != accepted:
                        failures.append("%s: %s" % (name, "refused" if accepted else "connected"))
                expect = (1, 9007199254740993, decimal.Decimal("12.5"))
                for name, port, cafile, login_only, accepted in [
                        ("python-tds, test CA", good_port, ca, False, True),
                        ("python-tds, login-only", good_port, ca, True, True),
                        ("python-tds, wrong CA", good_port, wrong_ca, False, False),
                        ("python-tds, host name not in the certificate", other_port, ca, False, False)]:
                    got = pytds_select(port, cafile, login_only)
                    if (got == expect) != accepted:
                        failures.append("%s: %r" % (name, got))
            finally:
                stop(good)
                stop(other)
        with open(log_path) as f:
            logins = f.read()
        for kind in ("tls=session", "tls=login"):
            if "login user=sa " + kind not in logins:
                failures.append("no login with %s among:\n%s" % (kind, logins))


def check_tsql(port, failures):
    with tempfile.TemporaryDirectory() as folder:
        conf = os.path.join(folder, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[standin]\nhost = 127.0.0.1\nport = %d\ntds version = 7.4\n"
                    "client charset = UTF-8\nencryption = request\n" % port)
        env = dict(os.environ, FREETDSCONF=conf)
        script = ("SELECT 1\ngo\nSELECT * FROM types\ngo\nSELECT * FROM missing\ngo\nSELECT * FROM bench_rows\ngo\n"
                  "SELECT * FROM more_types\ngo\nSELECT * FROM collated\ngo\nSELECT * FROM collated_utf8\ngo\n")
        run = subprocess.run(["tsql", "-S", "standin", "-U", "sa", "-P", PASSWORD, "-o", "q"], input=script,
                             env=env, capture_output=True, text=True, timeout=30)
        out, err = run.stdout, run.stderr
        expect = ["9007199254740993\t12.5000\t-214748.3648\t7\t-1.50\t1\t0.5\t6F9619FF-8B86-D011-B42D-00C04FC964FF",
                  "Zoë ☃\tcafé €\tdeadbeef\tfirst line\nsecond line",
                  "9007199254740995\t2.1250\t2.5000",
                  # more_types: the fixed forms, padded char/nchar/binary, text/ntext/image, the (max) types, xml
                  # and sql_variant (tsql writes no text for a CLR type).
                  "255\t-32768\t-2147483648\t-9223372036854775808\t1\t1.5\t3.25\t922337203685477.5807\t"
                  "214748.3647\tJan  1 1753 12:00AM\tJun  6 2079 11:59PM\t200\t-300\t0.75\tFeb 29 2024 12:34PM\t"
                  "ab   \tZoë \t01020000\t00000000000007d1\tline one\nline two € ‰\tGrüße ☃ 𝄞\t89504e47\t"
                  "naïve €\t00ff10\t<a b=\"1\">ü</a>\t42",
                  "0\t32767\t2147483647\t9223372036854775807\t0\t-0.25\t-2.5\t-922337203685477.5808\t"
                  "-214748.3648\tDec 31 9999 11:59PM\tJan  1 1900 12:00AM\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\t"
                  "NULL\tffffffffffffffff\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\n",
                  # varchar in the collations of other code pages, and a UTF-8 collation
                  "\t".join(COLLATED.values()), UTF8_COLLATED]
        for piece in expect:
            if piece not in out:
                failures.append("tsql output lacks %r:\n%s" % (piece, out))
        if "Msg 208" not in err or "Invalid object name 'missing'." not in err:
            failures.append("tsql did not report error 208: %s" % err)
        bad = subprocess.run(["tsql", "-S", "standin", "-U", "sa", "-P", "wrong"], input="SELECT 1\ngo\n",
                             env=env, capture_output=True, text=True, timeout=30)
        if "Login failed for user 'sa'." not in bad.stderr + bad.stdout:
            failures.append("tsql with a wrong password: %s %s" % (bad.stdout, bad.stderr))


def check_pytds(port, failures):
    with pytds.connect(server="127.0.0.1", port=port, user="sa", password=PASSWORD, database="master",
                       autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("SELECT * FROM types")
        names = [d[0] for d in cur.description]
        rows = [dict(zip(names, r)) for r in cur.fetchall()]
        first = rows[0]
        expect = {
            "id": 1, "big": 9007199254740993, "price": decimal.Decimal("12.5"),
            "small_price": decimal.Decimal("-214748.3648"), "qty": decimal.Decimal("7"),
            "delta": decimal.Decimal("-1.50"), "flag": True, "ratio": 0.5,
            "uid": uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "day": datetime.date(2024, 2, 29),
            "at_time": datetime.time(23, 59, 59, 999999), "stamp": datetime.datetime(2024, 1, 2, 3, 4, 5, 123456),
            "legacy": datetime.datetime(2024, 1, 2, 3, 4, 5, 123000), "name": "Zoë ☃", "latin": "café €",
            "bin": b"\xde\xad\xbe\xef", "body": "first line\nsecond line",
        }
        for key, value in expect.items():
            if first[key] != value:
                failures.append("python-tds read %s as %r, not %r" % (key, first[key], value))
        tz = first["stamp_tz"]
        if tz.utcoffset() != datetime.timedelta(hours=5, minutes=30) or tz.replace(tzinfo=None) != expect["stamp"]:
            failures.append("python-tds read stamp_tz as %r" % tz)
        if any(v is not None for k, v in rows[1].items() if k != "id"):
            failures.append("python-tds read NULLs as %r" % rows[1])
        # sp_executesql: the stand-in echoes each parameter with its own type.
        for value in [5, 2 ** 40, "héllo ☃", pytds.Binary(b"\x00\xff"), decimal.Decimal("-12.3400"), 0.25,
                      datetime.date(2024, 2, 29), uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "x" * 5000]:
            cur.execute("SELECT %s AS v", (value,))
            got = cur.fetchall()[0][0]
            if got != value:
                failures.append("python-tds echo of %r came back as %r" % (value, got))
        try:
            cur.execute("SELECT * FROM missing")
            failures.append("python-tds read no error for a missing table")
        except pytds.ProgrammingError as e:
            if e.number != 208 or "Invalid object name 'missing'." not in str(e):
                failures.append("python-tds error: %r" % e)
        cur.execute("SELECT * FROM more_types")
        got = cur.fetchall()
        expect_more = [
            (255, -32768, -2147483648, -9223372036854775808, True, 1.5, 3.25, decimal.Decimal("922337203685477.5807"),
             decimal.Decimal("214748.3647"), datetime.datetime(1753, 1, 1), datetime.datetime(2079, 6, 6, 23, 59), 200,
             -300, 0.75, datetime.datetime(2024, 2, 29, 12, 34), "ab   ", "Zoë ", b"\x01\x02\x00\x00",
             b"\x00\x00\x00\x00\x00\x00\x07\xd1", "line one\nline two € ‰", "Grüße ☃ 𝄞", b"\x89PNG", "naïve €",
             b"\x00\xff\x10", '<a b="1">ü</a>', 42, b"\x58"),
            (0, 32767, 2147483647, 9223372036854775807, False, -0.25, -2.5, decimal.Decimal("-922337203685477.5808"),
             decimal.Decimal("-214748.3648"), datetime.datetime(9999, 12, 31, 23, 59, 59, 997000),
             datetime.datetime(1900, 1, 1)) + (None,) * 7 + (b"\xff" * 8,) + (None,) * 8,
        ]
        for i, (row, want) in enumerate(zip(got, expect_more)):
            if tuple(row) != want:
                failures.append("python-tds read more_types row %d as %r, not %r" % (i, tuple(row), want))
        if len(got) != 2:
            failures.append("python-tds read %d more_types rows" % len(got))
        cur.execute("SELECT * FROM collated")
        got = dict(zip([d[0] for d in cur.description], cur.fetchall()[0]))
        if got != COLLATED:
            failures.append("python-tds read collated varchar as %r" % got)
        cur.execute("SELECT * FROM bench_rows")
        got = cur.fetchall()
        if len(got) != 3 or got[2][1] != 9007199254740995 or got[2][2] != decimal.Decimal("2.1250"):
            failures.append("python-tds bench rows: %r" % got)
    try:
        pytds.connect(server="127.0.0.1", port=port, user="sa", password="wrong", database="master").close()
        failures.append("python-tds logged in with a wrong password")
    except pytds.Error as e:
        if "Login failed for user 'sa'." not in str(e):
            failures.append("python-tds wrong password: %r" % e)


def main():
    proc, port = start(sys.argv[1], log=subprocess.DEVNULL)
    failures = []
    try:
        check_tsql(port, failures)
        check_pytds(port, failures)
    finally:
        stop(proc)
    check_tls(sys.argv[1], failures)
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

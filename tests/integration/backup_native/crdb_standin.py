#!/usr/bin/python3
"""A small PostgreSQL-protocol peer that stands in for a CockroachDB node.

It speaks what the backup engine and psql need: the startup (refusing TLS
and GSS encryption requests with "N"), a cleartext password exchange, and
simple queries. It answers, from a JSON script re-read before every
statement so that a test can change it while a client is connected:

  BACKUP / RESTORE ... WITH DETACHED   one row, job_id (int8) = script "job_id"
  SHOW JOB <id>                         the next entry of "show_job": an object
                                        {"status": ..., "error": ...} is a row,
                                        null is no row; the last entry repeats
  CANCEL JOB <id>                       no rows
  SELECT DISTINCT database_name FROM [SHOW BACKUP ...]   "show_backup" names
  SELECT database_name FROM [SHOW DATABASES] ...          the databases, sorted
  DROP DATABASE / ALTER DATABASE x RENAME TO y            change the databases

The databases start as script "databases" (again whenever that list changes); a succeeded RESTORE job adds its
database (new_db_name when given). A statement starting with one of the
"errors" prefixes gets that error instead. With "backup_folder", a BACKUP
statement writes a collection (BACKUP_MANIFEST and one data file) under
that folder at the collection's sub-path, as the node would. Every login and
statement is logged as a JSON line to the log file.

It listens on 127.0.0.1 and, at the same port, on 127.0.0.2.

Usage: crdb_standin.py <script.json> <log file>   (prints "port N", serves until killed)
"""
import json
import os
import re
import socket
import struct
import sys
import threading

SCRIPT, LOG = sys.argv[1], sys.argv[2]
lock = threading.Lock()
state = {"poll": 0, "databases": None, "pending": None}


def script():
    with open(SCRIPT) as f:
        return json.load(f)


def log(entry):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def message(kind, payload=b""):
    return kind + struct.pack("!I", len(payload) + 4) + payload


def cstr(text):
    return text.encode() + b"\0"


def error(code, text, severity="ERROR"):
    fields = b"S" + cstr(severity) + b"V" + cstr(severity) + b"C" + cstr(code) + b"M" + cstr(text) + b"\0"
    return message(b"E", fields)


def rows_reply(columns, rows, tag):
    out = struct.pack("!H", len(columns))
    for name, oid in columns:
        out += cstr(name) + struct.pack("!IhIhih", 0, 0, oid, -1, -1, 0)
    data = message(b"T", out)
    for row in rows:
        payload = struct.pack("!H", len(row))
        for value in row:
            if value is None:
                payload += struct.pack("!i", -1)
            else:
                b = str(value).encode()
                payload += struct.pack("!i", len(b)) + b
        data += message(b"D", payload)
    return data + message(b"C", cstr(tag))


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def literal_after(sql, marker):
    m = re.search(re.escape(marker) + r"\s*'((?:[^']|'')*)'", sql)
    return m.group(1).replace("''", "'") if m else None


def ident(text):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].replace('""', '"')
    return text


def databases(s):
    # A script that names other databases than the last one starts them anew.
    if state["databases"] is None or ("databases" in s and s["databases"] != state.get("seed")):
        state["seed"] = s.get("databases", [])
        state["databases"] = list(state["seed"])
    return state["databases"]


def answer(sql):
    s = script()
    for e in s.get("errors", []):
        if sql.startswith(e["prefix"]):
            return error(e.get("code", "XX000"), e["message"])
    with lock:
        dbs = databases(s)
        if sql.startswith("BACKUP DATABASE ") or sql.startswith("RESTORE DATABASE "):
            if "WITH DETACHED" not in sql:
                return error("0A000", "stand-in runs only detached jobs")
            if sql.startswith("BACKUP") and s.get("backup_folder"):
                uri = literal_after(sql, "INTO")
                folder = os.path.join(s["backup_folder"], uri[len("nodelocal://1/"):], "2026", "12", "16-061000.00")
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "BACKUP_MANIFEST"), "wb") as f:
                    f.write(b"manifest")
                with open(os.path.join(folder, "data.sst"), "wb") as f:
                    f.write(b"0123456789")
            if sql.startswith("RESTORE"):
                target = literal_after(sql, "new_db_name =")
                if target is None:
                    target = ident(re.match(r'RESTORE DATABASE ("(?:[^"]|"")*"|\S+)', sql).group(1))
                state["pending"] = target
            return rows_reply([("job_id", 20)], [[s.get("job_id", "42")]], "SELECT 1")
        m = re.fullmatch(r"SHOW JOB (-?\d+)", sql)
        if m:
            seq = s.get("show_job", [{"status": "succeeded"}])
            entry = seq[min(state["poll"], len(seq) - 1)]
            state["poll"] += 1
            if entry is None:
                return rows_reply([("job_id", 20), ("status", 25), ("error", 25)], [], "SELECT 0")
            if entry.get("status", "").lower() == "succeeded" and state["pending"]:
                if state["pending"] not in dbs:
                    dbs.append(state["pending"])
                state["pending"] = None
            return rows_reply([("job_id", 20), ("status", 25), ("error", 25)],
                              [[m.group(1), entry.get("status"), entry.get("error")]], "SELECT 1")
        if re.fullmatch(r"CANCEL JOB -?\d+", sql):
            return message(b"C", cstr("CANCEL JOBS 1"))
        if sql.startswith("SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN '"):
            return rows_reply([("database_name", 25)], [[n] for n in s.get("show_backup", [])], "SELECT")
        if sql.startswith("SELECT database_name FROM [SHOW DATABASES]"):
            hidden = ("system", "defaultdb", "postgres")
            return rows_reply([("database_name", 25)], [[n] for n in sorted(dbs) if n not in hidden], "SELECT")
        m = re.fullmatch(r'DROP DATABASE ("(?:[^"]|"")*") CASCADE', sql)
        if m:
            name = ident(m.group(1))
            if name in dbs:
                dbs.remove(name)
            return message(b"C", cstr("DROP DATABASE"))
        m = re.fullmatch(r'ALTER DATABASE ("(?:[^"]|"")*") RENAME TO ("(?:[^"]|"")*")', sql)
        if m:
            old, new = ident(m.group(1)), ident(m.group(2))
            if old not in dbs:
                return error("3D000", 'database "%s" does not exist' % old)
            dbs[dbs.index(old)] = new
            return message(b"C", cstr("RENAME DATABASE"))
    return error("42601", "stand-in has no answer for: " + sql)


def serve(conn):
    try:
        while True:
            length, code = struct.unpack("!II", recv_exact(conn, 8))
            body = recv_exact(conn, length - 8)
            if code in (80877103, 80877104):  # TLS or GSS encryption request: refused
                conn.sendall(b"N")
                continue
            if code == 80877102:
                log({"cancel_request": True})
                return
            break
        parts = body.split(b"\0")
        params = dict(zip(parts[0::2], parts[1::2]))
        user = params.get(b"user", b"").decode()
        database = params.get(b"database", b"").decode()
        conn.sendall(message(b"R", struct.pack("!I", 3)))  # cleartext password
        kind = recv_exact(conn, 1)
        size = struct.unpack("!I", recv_exact(conn, 4))[0]
        password = recv_exact(conn, size - 4).rstrip(b"\0").decode()
        s = script()
        ok = kind == b"p" and user == s.get("user", "app") and password == s.get("password", "pw")
        log({"login": user, "database": database, "accepted": ok})
        if not ok:
            conn.sendall(error("28P01", 'password authentication failed for user "%s"' % user, "FATAL"))
            return
        out = message(b"R", struct.pack("!I", 0))
        for k, v in (("server_version", "13.0.0"), ("client_encoding", "UTF8"), ("server_encoding", "UTF8"),
                     ("DateStyle", "ISO, MDY"), ("integer_datetimes", "on"), ("standard_conforming_strings", "on")):
            out += message(b"S", cstr(k) + cstr(v))
        out += message(b"K", struct.pack("!II", os.getpid(), 1)) + message(b"Z", b"I")
        conn.sendall(out)
        while True:
            kind = recv_exact(conn, 1)
            size = struct.unpack("!I", recv_exact(conn, 4))[0]
            payload = recv_exact(conn, size - 4)
            if kind == b"X":
                return
            if kind != b"Q":
                conn.sendall(error("0A000", "stand-in speaks the simple query protocol only") + message(b"Z", b"I"))
                continue
            sql = payload.rstrip(b"\0").decode().strip().rstrip(";")
            log({"sql": sql})
            delay = script().get("delay_ms", 0)
            if delay:
                threading.Event().wait(delay / 1000)
            conn.sendall(answer(sql) + message(b"Z", b"I"))
    except (EOFError, ConnectionError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    # The same port on 127.0.0.2 too: a loopback address that is not one of
    # the host names meaning "this machine", for a node the engine must
    # treat as remote.
    other = socket.socket()
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other.bind(("127.0.0.2", port))
    other.listen(16)
    print("port %d" % port, flush=True)

    def accept(sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, args=(other,), daemon=True).start()
    accept(listener)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Stand-ins for mongodump, mongorestore and mongosh (chosen by argv[0]).

They hold the engine to what the real tools accept: options from the tools'
documented lists only (anything else exits 2 with a usage text), no password
anywhere on the command line, a --config file that is the caller's own,
mode 0600 and YAML of the documented keys, and the shell's password read from
standard input. Archives are written in mongodump's layout with pymongo's
bson encoder.

State folder $KORVANEST_FAKE_MONGO_DIR:
  dbs.json              the "server": {db: {collection: [documents]}}
  log.jsonl             every run: {"tool", "argv", "config", "stdin"}
  expect_password       the password the server wants (and the TLS key one
  expect_tls_password   in expect_tls_password); a wrong one exits 1
  <tool>.sleep          seconds to sleep (after writing <tool>.pid)
  <tool>.exit           exit with this code after the work
"""
import gzip
import json
import os
import re
import stat
import sys
import time

import bson
import bson.json_util

TOOL = os.path.basename(sys.argv[0])
STATE = os.environ.get("KORVANEST_FAKE_MONGO_DIR", "")
MAGIC = b"\x6d\xe2\x99\x81"
TERMINATOR = b"\xff\xff\xff\xff"

COMMON = {"--config": 1, "--uri": 1, "--host": 1, "-h": 1, "--port": 1, "--username": 1, "-u": 1,
          "--authenticationDatabase": 1, "--authenticationMechanism": 1, "--db": 1, "-d": 1,
          "--collection": 1, "-c": 1, "--gzip": 0, "--archive": "optional", "--quiet": 0, "--verbose": 0,
          "-v": 0, "--help": 0, "--version": 0, "--ssl": 0, "--tls": 0, "--tlsCAFile": 1,
          "--tlsCertificateKeyFile": 1, "--numParallelCollections": 1, "-j": 1, "--readPreference": 1}
OPTIONS = {
    "mongodump": dict(COMMON, **{"--out": 1, "-o": 1, "--query": 1, "-q": 1, "--queryFile": 1, "--oplog": 0,
                                 "--excludeCollection": 1, "--excludeCollectionsWithPrefix": 1,
                                 "--dumpDbUsersAndRoles": 0, "--viewsAsCollections": 0}),
    "mongorestore": dict(COMMON, **{"--dir": 1, "--drop": 0, "--bypassDocumentValidation": 0, "--nsFrom": 1,
                                    "--nsTo": 1, "--nsInclude": 1, "--nsExclude": 1, "--oplogReplay": 0,
                                    "--noIndexRestore": 0, "--dryRun": 0, "--stopOnError": 0}),
    "mongosh": {"--host": 1, "--port": 1, "--username": 1, "-u": 1, "--password": "prompt", "-p": "prompt",
                "--authenticationDatabase": 1, "--quiet": 0, "--eval": 1, "--nodb": 0, "--norc": 0,
                "--shell": 0, "--file": 1, "-f": 1, "--tls": 0, "--tlsCAFile": 1, "--help": 0, "--version": 0},
}
OPTIONS["mongo"] = OPTIONS["mongosh"]
RECORD = {}


def state(name):
    return os.path.join(STATE, name)


def control(name, default=None):
    try:
        with open(state(name)) as f:
            return f.read()
    except OSError:
        return default


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000+0000", time.gmtime())


def say(text):
    sys.stderr.write(now() + "\t" + text + "\n")
    sys.stderr.flush()


def log_run():
    with open(state("log.jsonl"), "a") as log:
        log.write(json.dumps(dict(tool=TOOL, argv=sys.argv[1:], **RECORD)) + "\n")


def fail(code, text):
    RECORD["failed"] = text
    log_run()
    sys.stderr.write(text + "\n")
    sys.exit(code)


def usage(text):
    fail(2, "error parsing command line options: %s\nTry '%s --help' for more information." % (text, TOOL))


def parse_args(argv):
    """(options, positionals) or a usage exit; options map to lists of values."""
    table = OPTIONS[TOOL]
    opts, positional = {}, []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not arg.startswith("-") or arg == "-":
            positional.append(arg)
            i += 1
            continue
        name, eq, value = arg.partition("=")
        if name not in table:
            usage("unknown option %r" % name)
        kind = table[name]
        if kind == 0:
            if eq:
                usage("option %s takes no value" % name)
            value = True
        elif kind == "optional":
            value = value if eq else True
        elif kind == "prompt":
            if eq or (i + 1 < len(argv) and not argv[i + 1].startswith("-")):
                usage("a password must not be given on the command line")
            value = True
        elif not eq:
            if i + 1 >= len(argv):
                usage("expected argument for flag %s" % name)
            i += 1
            value = argv[i]
        opts.setdefault(name, []).append(value)
        i += 1
    return opts, positional


def one(opts, name):
    values = opts.get(name)
    return values[-1] if values else None


def split_uri(uri):
    m = re.match(r"^(mongodb(?:\+srv)?)://([^/?]*)(/[^?]*)?(\?.*)?$", uri or "")
    if not m:
        fail(1, "error parsing uri: scheme must be \"mongodb\" or \"mongodb+srv\"")
    authority = m.group(2)
    user, password = None, None
    if "@" in authority:
        info = authority.rsplit("@", 1)[0]
        user, colon, pw = info.partition(":")
        if colon:
            password = pw
    db = (m.group(3) or "/")[1:]
    query = (m.group(4) or "?")[1:]
    return user, password, db, query


def refuse_secrets(argv):
    expected = [control("expect_password"), control("expect_tls_password")]
    for arg in argv:
        for secret in expected:
            if secret and secret in arg:
                fail(1, "stand-in: a secret was passed on the command line")
        if re.search(r"tlsCertificateKeyFilePassword", arg, re.I):
            fail(1, "stand-in: tlsCertificateKeyFilePassword on the command line")
    uri = None
    for arg in argv:
        if arg.startswith("mongodb://") or arg.startswith("mongodb+srv://") or arg.startswith("--uri="):
            uri = arg.split("=", 1)[1] if arg.startswith("--uri=") else arg
    if "--uri" in argv:
        uri = argv[argv.index("--uri") + 1]
    if uri is not None and split_uri(uri)[1] is not None:
        fail(1, "stand-in: the URI carries a password")


YAML_LINE = re.compile(r"^(password|sslPEMKeyPassword): '((?:[^']|'')*)'$")


def read_config(path):
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        fail(1, "stand-in: --config is not a regular file")
    if stat.S_IMODE(st.st_mode) != 0o600 or st.st_uid != os.getuid():
        fail(1, "stand-in: --config file must be ours and mode 0600, is %o" % stat.S_IMODE(st.st_mode))
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    if not text.endswith("\n"):
        fail(1, "stand-in: --config must end with a line feed")
    values = {}
    for line in text[:-1].split("\n"):
        m = YAML_LINE.match(line)
        if not m or m.group(1) in values:
            fail(1, "stand-in: --config line is not expected YAML: %r" % line)
        values[m.group(1)] = m.group(2).replace("''", "'")
    if list(values) not in (["password"], ["sslPEMKeyPassword"], ["password", "sslPEMKeyPassword"]):
        fail(1, "stand-in: --config keys out of order: %r" % list(values))
    return values


def authenticate(password, tls_password):
    want = control("expect_password")
    if want is not None and password != want:
        fail(1, "Failed: error connecting to db server: (AuthenticationFailed) Authentication failed.")
    want_tls = control("expect_tls_password")
    if want_tls is not None and tls_password != want_tls:
        fail(1, "Failed: error connecting to db server: could not decrypt the client certificate key")


def load_dbs():
    try:
        with open(state("dbs.json")) as f:
            return json.load(f)
    except OSError:
        return {}


def save_dbs(dbs):
    with open(state("dbs.json"), "w") as f:
        json.dump(dbs, f, indent=1, sort_keys=True)


def pause_and_exit_code():
    seconds = control(TOOL + ".sleep")
    if seconds:
        with open(state(TOOL + ".pid"), "w") as f:
            f.write(str(os.getpid()))
        time.sleep(float(seconds))
    return int(control(TOOL + ".exit", "0") or 0)


def connect(opts):
    config = {}
    path = one(opts, "--config")
    if path is not None:
        config = read_config(path)
        RECORD["config"] = config
    user, _, db, query = split_uri(one(opts, "--uri"))
    authenticate(config.get("password"), config.get("sslPEMKeyPassword"))
    return db


def archive_bytes(dbs, namespaces):
    out = [MAGIC, bson.encode({"concurrent_collections": 4, "version": "0.1",
                               "server_version": "7.0.14", "tool_version": "100.10.0"})]
    for db, coll in namespaces:
        out.append(bson.encode({"db": db, "collection": coll, "metadata": json.dumps({"indexes": []}),
                                "size": len(dbs[db][coll]), "type": "collection"}))
    out.append(TERMINATOR)
    for db, coll in namespaces:
        out.append(bson.encode({"db": db, "collection": coll, "EOF": False, "CRC": bson.Int64(0)}))
        out.extend(bson.encode(doc) for doc in dbs[db][coll])
        out.append(TERMINATOR)
        out.append(bson.encode({"db": db, "collection": coll, "EOF": True, "CRC": bson.Int64(0)}))
        out.append(TERMINATOR)
    return b"".join(out)


def mongodump(opts):
    if one(opts, "--archive") is True:
        usage("the stand-in writes no archive to standard output")
    if "--archive" in opts and "--out" in opts:
        fail(1, "Failed: --archive and --out are mutually exclusive")
    db = connect(opts)
    dbs = load_dbs()
    collections = opts.get("--collection", [])
    if collections and not db:
        fail(1, "Failed: cannot dump a collection without a specified database")
    if db and db not in dbs:
        dbs = {db: {}}
    names = [d for d in sorted(dbs) if not db or d == db]
    namespaces = [(d, c) for d in names for c in sorted(dbs.get(d, {})) if not collections or c in collections]
    gz = "--gzip" in opts
    if "--archive" in opts:
        data = archive_bytes(dbs, namespaces)
        with open(one(opts, "--archive"), "wb") as f:
            f.write(gzip.compress(data) if gz else data)
    else:
        root = one(opts, "--out") or "dump"
        for d, c in namespaces:
            os.makedirs(os.path.join(root, d), exist_ok=True)
            body = b"".join(bson.encode(doc) for doc in dbs[d][c])
            meta = json.dumps({"indexes": [], "collectionName": c}).encode()
            for name, data in ((c + ".bson", body), (c + ".metadata.json", meta)):
                if gz:
                    name, data = name + ".gz", gzip.compress(data)
                with open(os.path.join(root, d, name), "wb") as f:
                    f.write(data)
    for d, c in namespaces:
        say("writing %s.%s to archive" % (d, c))
        say("done dumping %s.%s (%d documents)" % (d, c, len(dbs[d][c])))
    return pause_and_exit_code()


def read_archive(data):
    if data[:4] != MAGIC:
        fail(1, "Failed: stream or file does not appear to be a mongodump archive")
    pos = 4

    def next_doc():
        nonlocal pos
        if data[pos:pos + 4] == TERMINATOR:
            pos += 4
            return None
        n = int.from_bytes(data[pos:pos + 4], "little")
        doc = bson.decode(data[pos:pos + n])
        pos += n
        return doc

    next_doc()  # header
    while next_doc() is not None:
        pass
    blocks = {}
    while pos < len(data):
        head = next_doc()
        key = (head["db"], head["collection"])
        if head["EOF"]:
            if next_doc() is not None:
                fail(1, "Failed: corrupt archive")
            continue
        docs = blocks.setdefault(key, [])
        while True:
            doc = next_doc()
            if doc is None:
                break
            docs.append(doc)
    return blocks


def read_dump_dir(root, gz):
    blocks = {}
    for d in sorted(os.listdir(root)):
        folder = os.path.join(root, d)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            suffix = ".bson.gz" if gz else ".bson"
            if not name.endswith(suffix):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if gz:
                data = gzip.decompress(data)
            blocks[(d, name[:-len(suffix)])] = bson.decode_all(data)
    return blocks


def rename(ns_from, ns_to, db, coll):
    if ns_from is None:
        return db, coll
    pattern = "^" + re.escape(ns_from).replace(r"\*", "(.*)") + "$"
    m = re.match(pattern, db + "." + coll)
    if not m:
        return db, coll
    target = ns_to.replace("*", m.group(1)) if "*" in ns_to else ns_to
    return target.split(".", 1)[0], target.split(".", 1)[1]


def jsonable(doc):
    return json.loads(bson.json_util.dumps(doc))


def mongorestore(opts):
    if ("--nsFrom" in opts) != ("--nsTo" in opts):
        fail(1, "Failed: --nsFrom and --nsTo must be given together")
    connect(opts)
    gz = "--gzip" in opts
    if "--archive" in opts:
        path = one(opts, "--archive")
        with open(path, "rb") as f:
            data = f.read()
        if data[:2] == b"\x1f\x8b":
            if not gz:
                fail(1, "Failed: stream or file does not appear to be a mongodump archive")
            data = gzip.decompress(data)
        blocks = read_archive(data)
    elif "--dir" in opts:
        blocks = read_dump_dir(one(opts, "--dir"), gz)
    else:
        usage("give --archive= or --dir")
    dbs = load_dbs()
    ns_from, ns_to = one(opts, "--nsFrom"), one(opts, "--nsTo")
    total = 0
    for (db, coll), docs in sorted(blocks.items()):
        tdb, tcoll = rename(ns_from, ns_to, db, coll)
        say("restoring %s.%s from archive" % (tdb, tcoll))
        target = dbs.setdefault(tdb, {})
        if "--drop" in opts:
            target[tcoll] = []
        target.setdefault(tcoll, []).extend(jsonable(d) for d in docs)
        say("finished restoring %s.%s (%d documents, 0 failures)" % (tdb, tcoll, len(docs)))
        total += len(docs)
    save_dbs(dbs)
    say("%d document(s) restored successfully. 0 document(s) failed to restore." % total)
    return pause_and_exit_code()


def mongosh(opts, positional):
    if len(positional) != 1:
        usage("expected one connection string")
    user, _, db, query = split_uri(positional[0])
    password = None
    if "--password" in opts or "-p" in opts:
        line = sys.stdin.readline()
        RECORD["stdin"] = line
        password = line[:-1] if line.endswith("\n") else line
    authenticate(password, None)
    script = one(opts, "--eval") or ""
    dbs = load_dbs()
    if "listDatabases" in script:
        for name in sorted(dbs):
            print(name)
    elif "stats()" in script:
        names = sorted(dbs.get(db, {}))
        m = re.match(r"^(\[.*\])\.forEach", script)
        if m:
            names = json.loads(m.group(1))
        for name in names:
            size = len(json.dumps(dbs.get(db, {}).get(name, [])))
            print("%s\t%d" % (name, size))
    else:
        fail(1, "stand-in mongosh: unknown script")
    return pause_and_exit_code()


def main():
    if not STATE:
        sys.stderr.write("stand-in: KORVANEST_FAKE_MONGO_DIR is not set\n")
        return 1
    if TOOL not in OPTIONS:
        sys.stderr.write("stand-in: unknown tool name %s\n" % TOOL)
        return 1
    argv = sys.argv[1:]
    if argv == ["--version"]:
        print({"mongosh": "2.3.1", "mongo": "MongoDB shell version v4.4.29"}.get(TOOL, TOOL + " version: 100.10.0"))
        return 0
    refuse_secrets(argv)
    opts, positional = parse_args(argv)
    if TOOL in ("mongosh", "mongo"):
        code = mongosh(opts, positional)
    else:
        if positional:
            usage("unexpected positional argument %r" % positional[0])
        code = mongodump(opts) if TOOL == "mongodump" else mongorestore(opts)
    log_run()
    return code


if __name__ == "__main__":
    sys.exit(main())

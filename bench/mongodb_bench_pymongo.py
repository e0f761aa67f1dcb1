"""pymongo's side of bench/mongodb_bench.cpp, against the same test peer.

    mongodb_bench_pymongo.py <port> find <collection> <batch size> <expected documents>
    mongodb_bench_pymongo.py <port> insert <collection> <batch size> <rows>
    mongodb_bench_pymongo.py <port> ping

With --timed after the port, the connection is made (and proven by a ping)
first and only the find or the insert_many calls are timed: the seconds they
took are printed on standard output, leaving Python's start and the
connection out.

Exits non-zero when the count is wrong.
"""
import sys
import time

import pymongo


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        sys.exit(0 if args else 2)
    timed = len(args) > 1 and args[1] == "--timed"
    if timed:
        del args[1]
    port, what = int(args[0]), args[1]
    client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
    db = client.bench
    if timed:
        db.command("ping")
    started = time.perf_counter()
    if what == "ping":
        db.command("ping")
    elif what == "find":
        coll, batch, expected = args[2], int(args[3]), int(args[4])
        started = time.perf_counter()
        seen = sum(1 for _ in db[coll].find(batch_size=batch))
        if seen != expected:
            sys.exit("read %d documents, expected %d" % (seen, expected))
    elif what == "insert":
        coll, batch, rows = args[2], int(args[3]), int(args[4])
        db[coll].drop()
        started = time.perf_counter()
        for start in range(0, rows, batch):
            db[coll].insert_many([row(i) for i in range(start, min(rows, start + batch))])
    elapsed = time.perf_counter() - started
    client.close()
    if timed:
        print("%.6f" % elapsed)


def row(i):
    return {"_id": i, "name": "name-%d" % i, "email": "user%d@example.com" % i, "age": i % 90,
            "score": i * 0.5, "active": i % 2 == 0, "city": "city-%d" % (i % 100), "note": "note %d" % i}


if __name__ == "__main__":
    main()

"""pymongo's side of bench/mongodb_bench.cpp, against the same test peer.

    mongodb_bench_pymongo.py <port> find <collection> <batch size> <expected documents>
    mongodb_bench_pymongo.py <port> insert <collection> <batch size> <rows>
    mongodb_bench_pymongo.py <port> ping

Exits non-zero when the count is wrong.
"""
import sys

import pymongo


def main():
    port, what = int(sys.argv[1]), sys.argv[2]
    client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
    db = client.bench
    if what == "ping":
        db.command("ping")
    elif what == "find":
        coll, batch, expected = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        seen = sum(1 for _ in db[coll].find(batch_size=batch))
        if seen != expected:
            sys.exit("read %d documents, expected %d" % (seen, expected))
    elif what == "insert":
        coll, batch, rows = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        db[coll].drop()
        for start in range(0, rows, batch):
            db[coll].insert_many([row(i) for i in range(start, min(rows, start + batch))])
    client.close()


def row(i):
    return {"_id": i, "name": "name-%d" % i, "email": "user%d@example.com" % i, "age": i % 90,
            "score": i * 0.5, "active": i % 2 == 0, "city": "city-%d" % (i % 100), "note": "note %d" % i}


if __name__ == "__main__":
    main()

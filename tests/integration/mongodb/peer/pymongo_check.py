"""The test peer driven by a real client that shares no code with it (Debian's
pymongo): if pymongo accepts its answers, the framing and the shapes of the
replies are those of a server.

    pymongo_check.py <mongo_peer program>
"""
import subprocess
import sys

import pymongo
from bson import ObjectId
from pymongo.errors import BulkWriteError, OperationFailure


def start(program, *args):
    proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, port


def recorded(client):
    return client.admin.command("peerCommands")["commands"]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def standalone(program):
    proc, port = start(program)
    try:
        client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
        check(client.admin.command("ping")["ok"] == 1.0, "ping")
        db = client.shop
        docs = [{"_id": i, "status": "open" if i % 2 else "done", "n": i} for i in range(25)]
        result = db.orders.insert_many(docs)
        check(result.inserted_ids == list(range(25)), "insert_many ids")

        # A duplicate _id in an ordered batch stops it with 11000.
        try:
            db.orders.insert_many([{"_id": 100}, {"_id": 3}, {"_id": 101}])
            raise AssertionError("duplicate accepted")
        except BulkWriteError as e:
            check(e.details["writeErrors"][0]["code"] == 11000, "11000")
            check(e.details["nInserted"] == 1, "ordered stop")

        # Small batches: find, one getMore, then closing the cursor kills it.
        cursor = db.orders.find({"status": "open"}, batch_size=5).sort("n", -1)
        first = [next(cursor) for _ in range(7)]
        check([d["n"] for d in first] == [23, 21, 19, 17, 15, 13, 11], "sorted batches %r" % [d["n"] for d in first])
        cursor.close()
        names = [next(iter(c)) for c in recorded(client)]
        check("getMore" in names and "killCursors" in names, "getMore and killCursors sent: %r" % names)

        check(db.orders.count_documents({"status": "open"}) == 12, "count_documents")
        check(db.orders.estimated_document_count() == 26, "estimated count")
        check(sorted(db.orders.distinct("status")) == ["done", "open"], "distinct")
        check(db.orders.update_many({"status": "done"}, {"$set": {"archived": True}}).modified_count == 13, "update_many")
        check(db.orders.delete_one({"_id": 100}).deleted_count == 1, "delete_one")
        check(db.orders.find_one({"_id": 4})["archived"] is True, "find_one")
        check(db.orders.find_one_and_update({"_id": 5}, {"$set": {"x": 1}}, return_document=pymongo.ReturnDocument.AFTER)["x"] == 1,
              "find_one_and_update")

        agg = list(db.orders.aggregate([{"$match": {"status": "open"}}, {"$count": "total"}]))
        check(agg == [{"total": 12}], "aggregate count %r" % agg)
        groups = list(db.orders.aggregate([{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]))
        check(groups == [{"_id": "done", "n": 13}, {"_id": "open", "n": 12}], "group %r" % groups)

        check(client.list_database_names() == ["shop"], "databases %r" % client.list_database_names())
        db.create_collection("empty")
        check(sorted(db.list_collection_names()) == ["empty", "orders"], "collections")
        db.orders.create_index([("status", 1), ("n", -1)])
        check([i["name"] for i in db.orders.list_indexes()] == ["_id_", "status_1_n_-1"], "indexes")
        db.orders.create_index("ts", expireAfterSeconds=3600, sparse=True)
        info = db.orders.index_information()
        check(info["ts_1"]["expireAfterSeconds"] == 3600 and info["ts_1"]["sparse"] is True, "index options %r" % info)
        sizes = db.command("collStats", "orders")["indexSizes"]
        check(sorted(sizes) == ["_id_", "status_1_n_-1", "ts_1"], "indexSizes %r" % sizes)

        # Plans: an indexed filter scans the index, another the collection; a
        # measured plan carries counters; a grouping answers its stage list.
        plan = db.command("explain", {"find": "orders", "filter": {"status": "open"}}, verbosity="queryPlanner")
        winning = plan["queryPlanner"]["winningPlan"]
        check(winning["stage"] == "FETCH" and winning["inputStage"]["indexName"] == "status_1_n_-1", "plan %r" % plan)
        measured = db.orders.find({"n": 3}).explain()
        check(measured["executionStats"]["executionStages"]["stage"] == "COLLSCAN", "measured %r" % measured)
        check(measured["executionStats"]["nReturned"] == 1, "measured count %r" % measured)
        grouped = db.command("explain", {"aggregate": "orders", "pipeline": [{"$match": {"status": "open"}},
                                                                            {"$group": {"_id": "$status"}}],
                                         "cursor": {}}, verbosity="queryPlanner")
        check([next(iter(s)) for s in grouped["stages"]] == ["$cursor", "$group"], "stages %r" % grouped)

        # Collection options come back in the listing.
        schema = {"$jsonSchema": {"bsonType": "object", "required": ["name"]}}
        db.create_collection("checked", validator=schema)
        db.create_collection("log", capped=True, size=4096)
        check(db.checked.options()["validator"] == schema, "validator %r" % db.checked.options())
        check(db.log.options()["capped"] is True and db.log.options()["size"] == 4096, "capped %r" % db.log.options())
        db.checked.drop()
        db.log.drop()

        stats = db.command("dbStats")
        check(stats["collections"] == 2 and stats["objects"] == 25, "dbStats %r" % stats)
        check(db.command("collStats", "orders")["count"] == 25, "collStats")
        client.admin.command("renameCollection", "shop.empty", to="shop.renamed", dropTarget=False)
        check(sorted(db.list_collection_names()) == ["orders", "renamed"], "renamed")
        db.renamed.drop()
        try:
            db.command("noSuchThing")
            raise AssertionError("unknown command accepted")
        except OperationFailure as e:
            check(e.code == 59, "CommandNotFound")

        # A standalone server refuses transactions.
        with client.start_session() as s:
            try:
                with s.start_transaction():
                    db.orders.insert_one({"_id": 500}, session=s)
                raise AssertionError("transaction on a standalone")
            except OperationFailure as e:
                check(e.code == 20, "IllegalOperation %r" % e.code)
        client.close()
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def replica_set(program):
    proc, port = start(program, "--replset", "rs0")
    try:
        client = pymongo.MongoClient("mongodb://127.0.0.1:%d/?replicaSet=rs0" % port, serverSelectionTimeoutMS=5000)
        coll = client.bank.accounts
        coll.insert_one({"_id": "a", "balance": 10})
        with client.start_session() as s:
            with s.start_transaction():
                coll.update_one({"_id": "a"}, {"$inc": {"balance": 5}}, session=s)
                check(coll.find_one({"_id": "a"})["balance"] == 10, "outside sees the old value")
            check(coll.find_one({"_id": "a"})["balance"] == 15, "commit seen")
            s.start_transaction()
            coll.update_one({"_id": "a"}, {"$inc": {"balance": 100}}, session=s)
            s.abort_transaction()
        check(coll.find_one({"_id": "a"})["balance"] == 15, "rollback unseen")
        names = [next(iter(c)) for c in recorded(client)]
        check("commitTransaction" in names and "abortTransaction" in names, "transaction commands %r" % names)
        client.close()
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    standalone(sys.argv[1])
    replica_set(sys.argv[1])
    print("pymongo accepted the peer")

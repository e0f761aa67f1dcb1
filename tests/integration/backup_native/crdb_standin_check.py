#!/usr/bin/python3
"""Keeps the CockroachDB stand-in honest: psql, PostgreSQL's own client,
logs in to it (and is refused with a wrong password), starts a detached
backup and reads its job id, follows the scripted SHOW JOB statuses, reads
SHOW BACKUP and SHOW DATABASES rows and meets a statement error; the
stand-in's log must hold every statement psql sent.

Usage: crdb_standin_check.py <crdb_standin.py>
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    with tempfile.TemporaryDirectory() as folder:
        script_path = os.path.join(folder, "script.json")
        log_path = os.path.join(folder, "log.jsonl")
        with open(script_path, "w") as f:
            json.dump({"user": "app", "password": "s3cret pw", "job_id": "1017",
                       "show_job": [{"status": "running"}, None, {"status": "Failed", "error": "disk full"}],
                       "show_backup": ["shop"], "databases": ["shop", "defaultdb", "zeta", "alpha"],
                       "errors": [{"prefix": "CANCEL JOB 9", "code": "42501", "message": "user app does not have CONTROLJOB privilege"}]}, f)
        proc = subprocess.Popen(["/usr/bin/python3", sys.argv[1], script_path, log_path], stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().split()[1])
            url = "postgresql://app@127.0.0.1:%d/defaultdb?sslmode=prefer" % port

            def psql(sql, password="s3cret pw"):
                return subprocess.run(["psql", url, "-X", "-At", "-F", "|", "-c", sql],
                                      env=dict(os.environ, PGPASSWORD=password), capture_output=True, text=True,
                                      timeout=30)

            refused = psql("SHOW JOB 1", password="wrong")
            assert refused.returncode != 0 and "password authentication failed" in refused.stderr, refused

            r = psql("BACKUP DATABASE \"shop\" INTO 'nodelocal://1/x' AS OF SYSTEM TIME '-10s' WITH DETACHED")
            assert r.returncode == 0 and r.stdout.strip() == "1017", r
            statuses = [psql("SHOW JOB 1017").stdout.strip() for _ in range(4)]
            assert statuses == ["1017|running|", "", "1017|Failed|disk full", "1017|Failed|disk full"], statuses

            r = psql("SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN 'nodelocal://1/x']")
            assert r.stdout.split() == ["shop"], r
            r = psql("SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', "
                     "'postgres') ORDER BY 1")
            assert r.stdout.split() == ["alpha", "shop", "zeta"], r

            r = psql("CANCEL JOB 9")
            assert r.returncode != 0 and "CONTROLJOB privilege" in r.stderr, r
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        with open(log_path) as f:
            entries = [json.loads(line) for line in f]
        sent = [e["sql"] for e in entries if "sql" in e]
        assert sent[0].startswith("BACKUP DATABASE") and sent.count("SHOW JOB 1017") == 4, sent
        logins = [e for e in entries if "login" in e]
        assert logins[0] == {"login": "app", "database": "defaultdb", "accepted": False}, logins
        assert all(l["accepted"] for l in logins[1:]), logins
    print("ok")


if __name__ == "__main__":
    main()

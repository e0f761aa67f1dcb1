#!/usr/bin/python3
"""Keeps the SQL Server stand-in's backup answers honest: FreeTDS's tsql, a
client that shares none of our code, reads the header and file list of a
.bak, the server's data folder and the user databases, and meets the error of
a refused RESTORE, as the stand-in program was told to send them.

Usage: mssql_backup_standin_check.py <tds_standin binary>
"""
import os
import subprocess
import sys
import tempfile

PASSWORD = "Stand-in#1"


def tsql(port, batch):
    with tempfile.TemporaryDirectory() as folder:
        conf = os.path.join(folder, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[standin]\nhost = 127.0.0.1\nport = %d\ntds version = 7.4\nclient charset = UTF-8\n" % port)
        run = subprocess.run(["tsql", "-S", "standin", "-U", "sa", "-P", PASSWORD, "-o", "q"],
                             input=batch + "\ngo\n", env=dict(os.environ, FREETDSCONF=conf),
                             capture_output=True, text=True, timeout=30)
        return run.stdout + run.stderr


def rows(output):
    return [line.split("\t") for line in output.splitlines() if "\t" in line]


def main():
    proc = subprocess.Popen([sys.argv[1], "--port", "0", "--backup", "1"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        header = rows(tsql(port, "RESTORE HEADERONLY FROM DISK = N'/tmp/shop.bak'"))
        assert header[0][:5] == ["BackupName", "BackupType", "ServerName", "DatabaseName", "DatabaseVersion"], header
        assert header[1][3] == "Shop", header

        files = rows(tsql(port, "RESTORE FILELISTONLY FROM DISK = N'/tmp/shop.bak'"))
        assert files[0][:3] == ["LogicalName", "PhysicalName", "Type"], files
        assert [(r[0], r[2]) for r in files[1:]] == [("Shop", "D"), ("Shop_log", "L"), ("Shop_2", "D")], files

        folder = tsql(port, "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))")
        assert "/var/opt/mssql/data" in folder, folder

        names = tsql(port, "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name")
        assert "Shop Archive" in names and "\nshop" in names, names

        refused = tsql(port, "RESTORE DATABASE [broken] FROM DISK = N'/tmp/shop.bak' WITH REPLACE")
        assert "3101" in refused and "Exclusive access could not be obtained" in refused, refused
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    main()

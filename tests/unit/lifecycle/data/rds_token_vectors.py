#!/usr/bin/python3
# Prints the expected RDS IAM tokens of sigv4_test.cpp, computed by botocore
# (Debian package python3-botocore) for a frozen clock and fixed example keys.
# Run with /usr/bin/python3; paste the output into the test when cases change.
import datetime
from unittest import mock
import botocore.session, botocore.auth
FROZEN = datetime.datetime(2024, 3, 15, 12, 30, 45)
class FrozenDT(datetime.datetime):
    @classmethod
    def utcnow(cls): return FROZEN
    @classmethod
    def now(cls, tz=None): return FROZEN if tz is None else FROZEN.replace(tzinfo=tz)
def token(host, port, user, region, ak, sk, st=None):
    s = botocore.session.Session()
    c = s.create_client('rds', region_name=region, aws_access_key_id=ak, aws_secret_access_key=sk, aws_session_token=st)
    with mock.patch.object(botocore.auth.datetime, 'datetime', FrozenDT):
        return c.generate_db_auth_token(DBHostname=host, Port=port, DBUsername=user, Region=region)
print(token('mydb.cluster-abc.eu-west-1.rds.amazonaws.com', 5432, 'app_user', 'eu-west-1', 'AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'))
print(token('127.0.0.1', 6543, 'iam_role', 'us-east-1', 'AKIAIOSFODNN7EXAMPLE', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', 'FwoGZXIvYXdzEJr//session+token='))

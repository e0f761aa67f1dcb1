#!/usr/bin/env bash
# Throw-away database servers for the integration tests.
#
#   scripts/test-servers.sh start [RUN_DIR]   start every server, write RUN_DIR/env
#   scripts/test-servers.sh stop  [RUN_DIR]   stop what start started, remove RUN_DIR
#   scripts/test-servers.sh env   [RUN_DIR]   print the env file (KEY=value lines)
#
# RUN_DIR defaults to $KORVANEST_TEST_SERVERS_DIR or /tmp/korvanest-test-servers.
# Every server listens on 127.0.0.1 on a free port, keeps its data under RUN_DIR
# and gets a password made for this run (never a built-in one). Tests read the
# env file named by KORVANEST_TEST_ENV (default RUN_DIR/env). A server that
# cannot start fails the whole start with its log shown; nothing is skipped.
#
# Each server has its own start_<name>/stop_<name> pair; add new servers the
# same way and list them in SERVERS.
set -euo pipefail

SERVERS=(pg pg_certs mariadb redis redis_cluster sshd)
PG_BIN=${KORVANEST_PG_BIN:-/usr/lib/postgresql/15/bin}
START_TIMEOUT=${KORVANEST_TEST_SERVER_TIMEOUT:-60}

RUN_DIR=${2:-${KORVANEST_TEST_SERVERS_DIR:-/tmp/korvanest-test-servers}}
ENV_FILE="$RUN_DIR/env"

log() { printf '[test-servers] %s\n' "$*" >&2; }

fail_with_log() {  # message, log files...
  log "$1"
  shift
  local file
  for file in "$@"; do
    [[ -s "$file" ]] || continue
    log "---- $file ----"
    tail -n 60 "$file" >&2 || true
    log "----"
  done
  exit 1
}

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# A cluster node talks to its peers on its port plus 10000, so both must be
# free and the port at most 55535; the system's ephemeral range goes higher.
free_cluster_port() {
  /usr/bin/python3 -c 'import random, socket
while True:
    port = random.randint(20000, 55535)
    held = []
    try:
        for p in (port, port + 10000):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            held.append(s)
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(port)
    break'
}

new_secret() { openssl rand -hex 16; }

env_line() { printf '%s=%s\n' "$1" "$2" >>"$ENV_FILE.partial"; }

# Polls a command until it succeeds or the deadline passes.
wait_until() {  # description, log file, command...
  local what=$1 logfile=$2
  shift 2
  local deadline=$((SECONDS + START_TIMEOUT))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      fail_with_log "$what did not become ready within ${START_TIMEOUT}s" "$logfile" "$(dirname "$logfile")/start.log"
    fi
    sleep 0.2
  done
}

# ---------------------------------------------------------------- PostgreSQL

make_pg_certificates() {  # folder
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Korvanest Test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  # db.test: a name only the test sshd resolves (the TLS-through-a-tunnel tests).
  printf 'subjectAltName=DNS:localhost,DNS:db.test,IP:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/server.crt" >/dev/null 2>&1
  chmod 0600 "$dir/server.key" "$dir/ca.key"
}

start_pg() {
  local root="$RUN_DIR/pg" port user=korvanest_test password db=korvanest_test
  port=$(free_port)
  password=$(new_secret)
  mkdir -p "$root/data" "$root/socket" "$root/tls"
  make_pg_certificates "$root/tls"
  local pwfile="$root/pwfile"
  (umask 077 && printf '%s\n' "$password" >"$pwfile")
  chown -R postgres:postgres "$root"
  chmod 0700 "$root/data"

  runuser -u postgres -- "$PG_BIN/initdb" -D "$root/data" -U "$user" --pwfile="$pwfile" \
    --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$root/initdb.log" 2>&1 ||
    fail_with_log "PostgreSQL initdb failed" "$root/initdb.log"
  rm -f "$pwfile"

  cat >>"$root/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$root/socket'
ssl = on
ssl_cert_file = '$root/tls/server.crt'
ssl_key_file = '$root/tls/server.key'
ssl_ca_file = '$root/tls/ca.crt'
password_encryption = scram-sha-256
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 400
EOF
  cat >"$root/data/pg_hba.conf" <<EOF
local all all scram-sha-256
host  all all 127.0.0.1/32 scram-sha-256
EOF

  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t "$START_TIMEOUT" start \
    >"$root/pg_ctl.log" 2>&1 || fail_with_log "PostgreSQL did not start" "$root/server.log"
  wait_until "PostgreSQL" "$root/server.log" "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port"
  PGPASSWORD=$password "$PG_BIN/../bin/psql" -X -q -h 127.0.0.1 -p "$port" -U "$user" -d postgres \
    -c "CREATE DATABASE $db" >"$root/setup.log" 2>&1 ||
    fail_with_log "PostgreSQL setup failed" "$root/setup.log"

  env_line KORVANEST_TEST_PG_HOST 127.0.0.1
  env_line KORVANEST_TEST_PG_PORT "$port"
  env_line KORVANEST_TEST_PG_USER "$user"
  env_line KORVANEST_TEST_PG_PASSWORD "$password"
  env_line KORVANEST_TEST_PG_DB "$db"
  env_line KORVANEST_TEST_PG_SOCKET_DIR "$root/socket"
  env_line KORVANEST_TEST_PG_CA_FILE "$root/tls/ca.crt"
  log "PostgreSQL on 127.0.0.1:$port"
}

stop_pg() {
  local root="$RUN_DIR/pg"
  [[ -f "$root/data/postmaster.pid" ]] || return 0
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$root/data" -m fast -w -t 30 stop >/dev/null 2>&1 || {
    local pid
    pid=$(head -n 1 "$root/data/postmaster.pid" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  }
}

# ------------------------------------------- PostgreSQL client certificates
# A role that logs in with a client certificate only (hostssl ... cert), for
# the TLS client-key tests. The tests make their own client certificate and
# key with the test CA, whose key path is in the env file.

PG_CERT_USER=korvanest_cert

partial_env_value() {  # key
  sed -n "s/^$1=//p" "$ENV_FILE.partial" | tail -n 1
}

start_pg_certs() {
  local root="$RUN_DIR/pg" port user password
  port=$(partial_env_value KORVANEST_TEST_PG_PORT)
  user=$(partial_env_value KORVANEST_TEST_PG_USER)
  password=$(partial_env_value KORVANEST_TEST_PG_PASSWORD)
  PGPASSWORD=$password "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U "$user" -d postgres \
    -c "CREATE ROLE $PG_CERT_USER LOGIN" >"$root/certs.log" 2>&1 ||
    fail_with_log "PostgreSQL client-certificate role failed" "$root/certs.log"
  { printf 'hostssl all %s 127.0.0.1/32 cert\n' "$PG_CERT_USER"; cat "$root/data/pg_hba.conf"; } >"$root/pg_hba.new"
  mv "$root/pg_hba.new" "$root/data/pg_hba.conf"
  chown postgres:postgres "$root/data/pg_hba.conf"
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$root/data" reload >>"$root/certs.log" 2>&1 ||
    fail_with_log "PostgreSQL reload failed" "$root/certs.log"
  env_line KORVANEST_TEST_PG_CERT_USER "$PG_CERT_USER"
  env_line KORVANEST_TEST_PG_CA_KEY "$root/tls/ca.key"
}

stop_pg_certs() { return 0; }

# ------------------------------------------------------------------- MariaDB

start_mariadb() {
  local root="$RUN_DIR/mariadb" port user=korvanest_test password db=korvanest_test
  port=$(free_port)
  password=$(new_secret)
  mkdir -p "$root/data" "$root/socket" "$root/tls"
  local socket="$root/socket/mariadb.sock"
  make_pg_certificates "$root/tls"
  local tls_password limited_password
  tls_password=$(new_secret)
  limited_password=$(new_secret)

  mariadb-install-db --no-defaults --datadir="$root/data" --user=root \
    --auth-root-authentication-method=normal --skip-test-db >"$root/install.log" 2>&1 ||
    fail_with_log "mariadb-install-db failed" "$root/install.log"

  # skip-show-database: accounts without the privilege are refused SHOW
  # DATABASES, as on shared hosting, so the catalogue fallback is exercised.
  mariadbd --no-defaults --datadir="$root/data" --socket="$socket" --port="$port" \
    --bind-address=127.0.0.1 --user=root --pid-file="$root/mariadb.pid" \
    --log-error="$root/server.log" --skip-log-bin --innodb-buffer-pool-size=64M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --local-infile=0 --skip-show-database --ssl-ca="$root/tls/ca.crt" --ssl-cert="$root/tls/server.crt" \
    --ssl-key="$root/tls/server.key" --max-connections=400 >"$root/start.log" 2>&1 &
  wait_until "MariaDB" "$root/server.log" mariadb-admin --no-defaults --socket="$socket" -uroot ping

  # A fresh data folder has anonymous accounts that shadow 'user'@'%' for
  # local connections: drop them and create the user for every local host form.
  mariadb --no-defaults --socket="$socket" -uroot >"$root/setup.log" 2>&1 <<EOF ||
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
CREATE USER 'korvanest_tls'@'%' IDENTIFIED BY '$tls_password' REQUIRE SSL;
CREATE USER 'korvanest_tls'@'localhost' IDENTIFIED BY '$tls_password' REQUIRE SSL;
GRANT SELECT ON $db.* TO 'korvanest_tls'@'%';
GRANT SELECT ON $db.* TO 'korvanest_tls'@'localhost';
CREATE USER 'korvanest_limited'@'%' IDENTIFIED BY '$limited_password';
CREATE USER 'korvanest_limited'@'localhost' IDENTIFIED BY '$limited_password';
FLUSH PRIVILEGES;
EOF
    fail_with_log "MariaDB setup failed" "$root/setup.log"
  mariadb --no-defaults -h 127.0.0.1 -P "$port" -u"$user" -p"$password" -e 'SELECT 1' "$db" \
    >>"$root/setup.log" 2>&1 || fail_with_log "MariaDB test user cannot log in" "$root/setup.log"

  env_line KORVANEST_TEST_MARIADB_HOST 127.0.0.1
  env_line KORVANEST_TEST_MARIADB_PORT "$port"
  env_line KORVANEST_TEST_MARIADB_USER "$user"
  env_line KORVANEST_TEST_MARIADB_PASSWORD "$password"
  env_line KORVANEST_TEST_MARIADB_DB "$db"
  env_line KORVANEST_TEST_MARIADB_SOCKET "$socket"
  env_line KORVANEST_TEST_MARIADB_SOCKET_DIR "$root/socket"
  env_line KORVANEST_TEST_MARIADB_CA_FILE "$root/tls/ca.crt"
  env_line KORVANEST_TEST_MARIADB_TLS_USER korvanest_tls
  env_line KORVANEST_TEST_MARIADB_TLS_PASSWORD "$tls_password"
  env_line KORVANEST_TEST_MARIADB_LIMITED_USER korvanest_limited
  env_line KORVANEST_TEST_MARIADB_LIMITED_PASSWORD "$limited_password"
  log "MariaDB on 127.0.0.1:$port"
}

stop_mariadb() {
  local root="$RUN_DIR/mariadb" pid
  [[ -f "$root/mariadb.pid" ]] || return 0
  pid=$(cat "$root/mariadb.pid" 2>/dev/null || true)
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
}

# --------------------------------------------------------------------- Redis

# Besides the plain port: a TLS port with a certificate of its own test CA
# (client certificates optional, but checked when sent), an ACL user, a
# read-only ACL user, a limited ACL user (keys "allowed:*" only, without
# DBSIZE, INFO and COMMAND), 300 databases instead of the default 16, and a
# Sentinel that watches it.
REDIS_ACL_USER=korvanest_acl
REDIS_RO_USER=korvanest_ro
REDIS_LIMITED_USER=korvanest_limited
REDIS_DATABASES=300

start_redis() {
  local root="$RUN_DIR/redis" port tls_port password acl_password ro_password limited_password sentinel_port
  port=$(free_port)
  sentinel_port=$(free_port)
  limited_password=$(new_secret)
  tls_port=$(free_port)
  password=$(new_secret)
  acl_password=$(new_secret)
  ro_password=$(new_secret)
  mkdir -p "$root/data" "$root/socket" "$root/tls"
  make_pg_certificates "$root/tls"
  local socket="$root/socket/redis.sock"
  (umask 077 && cat >"$root/redis.conf" <<EOF
bind 127.0.0.1
port $port
tls-port $tls_port
tls-cert-file $root/tls/server.crt
tls-key-file $root/tls/server.key
tls-ca-cert-file $root/tls/ca.crt
tls-auth-clients optional
databases $REDIS_DATABASES
dir $root/data
save ""
appendonly no
requirepass $password
user $REDIS_ACL_USER on >$acl_password ~* &* +@all
user $REDIS_RO_USER on >$ro_password ~* &* -@all +@read +@connection -@dangerous
user $REDIS_LIMITED_USER on >$limited_password ~allowed:* &* +@all -dbsize -info -command
unixsocket $socket
unixsocketperm 700
pidfile $root/redis.pid
logfile $root/server.log
daemonize yes
EOF
  )
  redis-server "$root/redis.conf" >"$root/start.log" 2>&1 || fail_with_log "Redis did not start" "$root/server.log"
  wait_until "Redis" "$root/server.log" env REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" ping
  (umask 077 && cat >"$root/sentinel.conf" <<EOF
bind 127.0.0.1
port $sentinel_port
dir $root/data
sentinel monitor korvanest 127.0.0.1 $port 1
sentinel auth-pass korvanest $password
pidfile $root/sentinel.pid
logfile $root/sentinel.log
daemonize yes
EOF
  )
  redis-server "$root/sentinel.conf" --sentinel >"$root/sentinel-start.log" 2>&1 ||
    fail_with_log "Redis Sentinel did not start" "$root/sentinel.log"
  wait_until "Redis Sentinel" "$root/sentinel.log" redis-cli -h 127.0.0.1 -p "$sentinel_port" ping

  env_line KORVANEST_TEST_REDIS_HOST 127.0.0.1
  env_line KORVANEST_TEST_REDIS_PORT "$port"
  env_line KORVANEST_TEST_REDIS_PASSWORD "$password"
  env_line KORVANEST_TEST_REDIS_SOCKET "$socket"
  env_line KORVANEST_TEST_REDIS_TLS_PORT "$tls_port"
  env_line KORVANEST_TEST_REDIS_CA_FILE "$root/tls/ca.crt"
  env_line KORVANEST_TEST_REDIS_CA_KEY "$root/tls/ca.key"
  env_line KORVANEST_TEST_REDIS_ACL_USER "$REDIS_ACL_USER"
  env_line KORVANEST_TEST_REDIS_ACL_PASSWORD "$acl_password"
  env_line KORVANEST_TEST_REDIS_RO_USER "$REDIS_RO_USER"
  env_line KORVANEST_TEST_REDIS_RO_PASSWORD "$ro_password"
  env_line KORVANEST_TEST_REDIS_LIMITED_USER "$REDIS_LIMITED_USER"
  env_line KORVANEST_TEST_REDIS_LIMITED_PASSWORD "$limited_password"
  env_line KORVANEST_TEST_REDIS_DATABASES "$REDIS_DATABASES"
  env_line KORVANEST_TEST_REDIS_SENTINEL_PORT "$sentinel_port"
  log "Redis on 127.0.0.1:$port (TLS on $tls_port)"
}

stop_pidfile() {  # the pid file of a daemon started here
  local pid
  [[ -f "$1" ]] || return 0
  pid=$(cat "$1" 2>/dev/null || true)
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
}

stop_redis() {
  stop_pidfile "$RUN_DIR/redis/sentinel.pid"
  stop_pidfile "$RUN_DIR/redis/redis.pid"
}

# A cluster of three masters (no replicas, no password), slots spread by
# redis-cli; the tests ask which node holds a key.
start_redis_cluster() {
  local root="$RUN_DIR/redis_cluster" nodes=() port i
  for i in 1 2 3; do
    port=$(free_cluster_port)
    mkdir -p "$root/n$i"
    cat >"$root/n$i/redis.conf" <<EOF
bind 127.0.0.1
port $port
cluster-enabled yes
cluster-config-file $root/n$i/nodes.conf
cluster-node-timeout 5000
dir $root/n$i
save ""
appendonly no
pidfile $root/n$i/redis.pid
logfile $root/n$i/server.log
daemonize yes
EOF
    redis-server "$root/n$i/redis.conf" >"$root/n$i/start.log" 2>&1 ||
      fail_with_log "Redis cluster node did not start" "$root/n$i/server.log"
    wait_until "Redis cluster node" "$root/n$i/server.log" redis-cli -h 127.0.0.1 -p "$port" ping
    nodes+=("127.0.0.1:$port")
  done
  redis-cli --cluster create "${nodes[@]}" --cluster-yes >"$root/create.log" 2>&1 ||
    fail_with_log "Redis cluster was not formed" "$root/create.log"
  wait_until "Redis cluster" "$root/create.log" \
    bash -c "redis-cli -h 127.0.0.1 -p ${nodes[0]#*:} cluster info | grep -q cluster_state:ok"
  env_line KORVANEST_TEST_REDIS_CLUSTER_NODES "${nodes[*]}"
  log "Redis cluster on ${nodes[*]}"
}

stop_redis_cluster() {
  local i
  for i in 1 2 3; do stop_pidfile "$RUN_DIR/redis_cluster/n$i/redis.pid"; done
}

# ------------------------------------------------------------------- OpenSSH
# sshd runs as root (privilege separation needs it) with its own config and
# host key; the test user is a local system user made for this run
# (korvanest-t-XXXXXX: no home, nologin shell, a password made for this run),
# so that runs side by side never change each other's password; stop
# deletes it.
# The client keys live in RUN_DIR/sshd/keys; an ssh-agent holds three keys of
# which only the third is authorized. Tests that start an sshd of their own
# use KORVANEST_TEST_SSHD_CONFIG with -h/-p (and -o PidFile=none).

start_sshd() {
  local root="$RUN_DIR/sshd" port password passphrase user
  user="korvanest-t-$(openssl rand -hex 3)"
  port=$(free_port)
  password=$(new_secret)
  passphrase=$(new_secret)
  mkdir -p "$root/keys" /run/sshd
  chmod 0755 "$root"
  chmod 0700 "$root/keys"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
    fail_with_log "cannot create the SSH test user $user" /dev/null
  printf '%s\n' "$user" >"$root/user"
  printf '%s:%s\n' "$user" "$password" | chpasswd

  local k="$root/keys" i
  ssh-keygen -q -t ed25519 -N '' -C korvanest-test-host -f "$root/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C ed25519 -f "$k/id_ed25519"
  ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -C rsa-pem -f "$k/id_rsa_pem"
  ssh-keygen -q -t ed25519 -N "$passphrase" -C encrypted -f "$k/id_ed25519_enc"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C unauthorized -f "$k/id_unauthorized"
  for i in 1 2 3; do ssh-keygen -q -t ed25519 -N '' -C "agent-$i" -f "$k/agent_$i"; done
  # PuTTY forms of authorized keys, plain and protected, in both file versions.
  (umask 077 && printf '%s\n' "$passphrase" >"$k/passphrase")
  puttygen "$k/id_ed25519" -O private --ppk-param version=3 -o "$k/id_ed25519_v3.ppk"
  puttygen "$k/id_rsa_pem" -O private --ppk-param version=2 -o "$k/id_rsa_v2.ppk"
  puttygen "$k/id_ed25519" -O private --ppk-param version=3 --new-passphrase "$k/passphrase" \
    -o "$k/id_ed25519_v3_enc.ppk"
  puttygen "$k/id_rsa_pem" -O private --ppk-param version=2 --new-passphrase "$k/passphrase" \
    -o "$k/id_rsa_v2_enc.ppk"
  rm -f "$k/passphrase"
  cat "$k/id_ed25519.pub" "$k/id_rsa_pem.pub" "$k/id_ed25519_enc.pub" "$k/agent_3.pub" >"$root/authorized_keys"
  chmod 0644 "$root/authorized_keys"

  cat >"$root/sshd_config" <<EOF
ListenAddress 127.0.0.1
PidFile $root/sshd.pid
AuthorizedKeysFile $root/authorized_keys
AllowUsers $user
UsePAM no
StrictModes no
PermitRootLogin no
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
PermitOpen any
X11Forwarding no
PrintMotd no
MaxStartups 200:30:400
MaxAuthTries 10
LogLevel VERBOSE
EOF
  /usr/sbin/sshd -t -f "$root/sshd_config" -h "$root/host_ed25519" -p "$port" >"$root/server.log" 2>&1 ||
    fail_with_log "sshd refused its configuration" "$root/server.log"
  # Only sshd resolves db.test and wrong.test (a private /etc/hosts in its own
  # mount namespace), as a database host behind a bastion: the client side
  # must carry the tunnel's address apart from the name it verifies.
  printf '127.0.0.1 localhost db.test wrong.test\n::1 localhost\n' >"$root/hosts"
  unshare --mount sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$root/hosts" \
    /usr/sbin/sshd -f "$root/sshd_config" -h "$root/host_ed25519" -p "$port" -E "$root/server.log" ||
    fail_with_log "sshd did not start" "$root/server.log"
  wait_until "sshd" "$root/server.log" ssh-keyscan -T 2 -p "$port" 127.0.0.1

  ssh-agent -a "$root/agent.sock" -s >"$root/agent.env" 2>"$root/agent.log" ||
    fail_with_log "ssh-agent did not start" "$root/agent.log"
  sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' "$root/agent.env" >"$root/agent.pid"
  for i in 1 2 3; do
    SSH_AUTH_SOCK="$root/agent.sock" ssh-add -q "$k/agent_$i" 2>>"$root/agent.log" ||
      fail_with_log "ssh-add failed" "$root/agent.log"
  done

  env_line KORVANEST_TEST_SSH_HOST 127.0.0.1
  env_line KORVANEST_TEST_SSH_PORT "$port"
  env_line KORVANEST_TEST_SSH_USER "$user"
  env_line KORVANEST_TEST_SSH_PASSWORD "$password"
  env_line KORVANEST_TEST_SSH_KEY_DIR "$k"
  env_line KORVANEST_TEST_SSH_KEY_PASSPHRASE "$passphrase"
  env_line KORVANEST_TEST_SSH_HOST_KEY "$root/host_ed25519"
  env_line KORVANEST_TEST_SSH_AGENT_SOCK "$root/agent.sock"
  env_line KORVANEST_TEST_SSHD_CONFIG "$root/sshd_config"
  env_line KORVANEST_TEST_SSHD_LOG "$root/server.log"
  log "sshd on 127.0.0.1:$port (user $user)"
}

stop_sshd() {
  local root="$RUN_DIR/sshd" f pid
  for f in "$root/agent.pid" "$root/sshd.pid"; do
    [[ -f "$f" ]] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true
  done
  # The run's user (and its password) ends with the run.
  if [[ -f "$root/user" ]]; then
    local user
    user=$(cat "$root/user")
    [[ "$user" == korvanest-t-* ]] && userdel -f "$user" >/dev/null 2>&1 || true
  fi
  return 0
}

# ---------------------------------------------------------------------------

stop_all() {
  local name
  for name in "${SERVERS[@]}"; do "stop_$name" || true; done
  [[ -d "$RUN_DIR" ]] && rm -rf -- "$RUN_DIR"
  return 0
}

start_all() {
  if [[ -e "$RUN_DIR" ]]; then
    log "stopping the servers left in $RUN_DIR"
    stop_all
  fi
  mkdir -p "$RUN_DIR"
  chmod 0755 "$RUN_DIR"
  (umask 077 && : >"$ENV_FILE.partial")
  # Stop what did start when a later server fails.
  trap 'log "start failed; stopping what was started"; stop_all' EXIT
  local name
  for name in "${SERVERS[@]}"; do "start_$name"; done
  env_line KORVANEST_TEST_SERVERS_DIR "$RUN_DIR"
  mv "$ENV_FILE.partial" "$ENV_FILE"
  trap - EXIT
  log "env file: $ENV_FILE"
}

case "${1:-}" in
  start) start_all ;;
  stop) stop_all ;;
  env)
    [[ -f "$ENV_FILE" ]] || { log "no env file at $ENV_FILE (run start first)"; exit 1; }
    cat "$ENV_FILE"
    ;;
  *)
    echo "usage: $0 start|stop|env [RUN_DIR]" >&2
    exit 2
    ;;
esac

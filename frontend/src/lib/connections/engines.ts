/** What the front end knows of each engine: names, ports, how it is addressed, TLS modes. */
import type { DatabaseType } from './types';

export type EntryMode = 'connectionString' | 'filePath' | 'hostPort';
export type PickerCategory = 'Relational' | 'Document' | 'Key-value' | 'Embedded';

export interface EngineInfo {
	type: DatabaseType;
	displayName: string;
	category: PickerCategory | null;
	defaultPort: number;
	entryMode: EntryMode;
	requiresUsername: boolean;
	iam: boolean;
	/** "full": mode, certificate files and Reject Unauthorized; "mode-only": mode and Reject Unauthorized. */
	ssl: 'full' | 'mode-only' | null;
	ssh: boolean;
	soon?: boolean;
}

export const ENGINES: readonly EngineInfo[] = [
	{ type: 'postgresql', displayName: 'PostgreSQL', category: 'Relational', defaultPort: 5432, entryMode: 'hostPort', requiresUsername: true, iam: true, ssl: 'full', ssh: true },
	{ type: 'cockroachdb', displayName: 'CockroachDB', category: 'Relational', defaultPort: 26257, entryMode: 'hostPort', requiresUsername: true, iam: false, ssl: 'full', ssh: true },
	{ type: 'mysql', displayName: 'MySQL', category: 'Relational', defaultPort: 3306, entryMode: 'hostPort', requiresUsername: true, iam: true, ssl: 'full', ssh: true },
	{ type: 'mariadb', displayName: 'MariaDB', category: 'Relational', defaultPort: 3306, entryMode: 'hostPort', requiresUsername: true, iam: true, ssl: 'full', ssh: true },
	{ type: 'mongodb', displayName: 'MongoDB', category: 'Document', defaultPort: 27017, entryMode: 'connectionString', requiresUsername: false, iam: false, ssl: 'full', ssh: true },
	{ type: 'redis', displayName: 'Redis', category: 'Key-value', defaultPort: 6379, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: 'full', ssh: true },
	{ type: 'sqlite', displayName: 'SQLite', category: 'Embedded', defaultPort: 0, entryMode: 'filePath', requiresUsername: false, iam: false, ssl: null, ssh: false },
	{ type: 'mssql', displayName: 'SQL Server', category: 'Relational', defaultPort: 1433, entryMode: 'hostPort', requiresUsername: true, iam: false, ssl: 'full', ssh: true },
	{ type: 'oracle', displayName: 'Oracle', category: 'Relational', defaultPort: 1521, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true, soon: true },
	{ type: 'cassandra', displayName: 'Cassandra', category: null, defaultPort: 9042, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true },
	{ type: 'elasticsearch', displayName: 'Elasticsearch', category: null, defaultPort: 9200, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true },
	{ type: 'clickhouse', displayName: 'ClickHouse', category: null, defaultPort: 9000, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true },
	{ type: 'neo4j', displayName: 'Neo4j', category: null, defaultPort: 7687, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true },
	{ type: 'dynamodb', displayName: 'DynamoDB', category: null, defaultPort: 8000, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true },
	{ type: 'influxdb', displayName: 'InfluxDB', category: null, defaultPort: 8086, entryMode: 'hostPort', requiresUsername: false, iam: false, ssl: null, ssh: true }
];

export const PICKER_ENGINES = ENGINES.slice(0, 9);
export const PICKER_CATEGORIES: readonly PickerCategory[] = ['Relational', 'Document', 'Key-value', 'Embedded'];

const BY_TYPE = new Map<string, EngineInfo>(ENGINES.map((e) => [e.type, e]));

export function engineInfo(type: string): EngineInfo {
	return BY_TYPE.get(type) ?? { ...ENGINES[0]!, type: type as DatabaseType, displayName: type };
}

export function isKnownEngine(type: string): boolean {
	return BY_TYPE.has(type);
}

export interface SslModeOption {
	value: string;
	label: string;
}

const PG_MODES: SslModeOption[] = [
	{ value: 'auto', label: 'Auto' },
	{ value: 'disable', label: 'Disable (plaintext)' },
	{ value: 'prefer', label: 'Prefer (encrypt if available)' },
	{ value: 'require', label: 'Require' },
	{ value: 'verify-ca', label: 'Verify CA' },
	{ value: 'verify-full', label: 'Verify Full' }
];
const MYSQL_MODES: SslModeOption[] = [
	{ value: 'auto', label: 'Auto' },
	{ value: 'disabled', label: 'Disabled (plaintext)' },
	{ value: 'preferred', label: 'Preferred (encrypt if available)' },
	{ value: 'required', label: 'Required' },
	{ value: 'verify_ca', label: 'Verify CA' },
	{ value: 'verify_identity', label: 'Verify Identity' }
];
const MSSQL_MODES: SslModeOption[] = [
	{ value: 'false', label: 'Disabled' },
	{ value: 'true', label: 'Enabled' },
	{ value: 'strict', label: 'Strict' }
];
const MONGO_MODES: SslModeOption[] = [
	{ value: 'auto', label: 'Auto' },
	{ value: 'false', label: 'Disabled (plaintext)' },
	{ value: 'true', label: 'Enabled' }
];
// Redis has no plaintext fallback once TLS is on: "Require" encrypts without
// checking the server, the verify modes never fall back to less.
const REDIS_MODES: SslModeOption[] = [
	{ value: 'disable', label: 'Disable (plaintext)' },
	{ value: 'require', label: 'Require (encrypted, server not verified)' },
	{ value: 'verify-ca', label: 'Verify CA (certificate chain)' },
	{ value: 'verify-full', label: 'Verify Full (chain and host name)' }
];
const ENABLE_MODES: SslModeOption[] = [
	{ value: 'disable', label: 'Disable' },
	{ value: 'enable', label: 'Enable' }
];
const BOOL_MODES: SslModeOption[] = [
	{ value: 'false', label: 'Disabled' },
	{ value: 'true', label: 'Enabled' }
];

export function sslModes(type: string): SslModeOption[] {
	switch (type) {
		case 'postgresql':
		case 'cockroachdb':
			return PG_MODES;
		case 'mysql':
		case 'mariadb':
			return MYSQL_MODES;
		case 'mssql':
			return MSSQL_MODES;
		case 'mongodb':
			return MONGO_MODES;
		case 'redis':
			return REDIS_MODES;
		case 'oracle':
			return ENABLE_MODES;
		case 'sqlite':
			return [];
		default:
			return BOOL_MODES;
	}
}

/** A new connection's TLS mode: the engine's first, but SQL Server starts encrypted and verified. */
export function defaultSslMode(type: string): string {
	if (type === 'mssql') return 'true';
	return sslModes(type)[0]?.value ?? 'disable';
}

export function isAutoMode(mode: string): boolean {
	return mode === 'auto';
}

export function isDisableLike(mode: string): boolean {
	return mode === 'disable' || mode === 'disabled' || mode === 'false';
}

/** TLS is on for every mode that is neither "auto" nor disable-like. */
export function modeEnablesTls(mode: string): boolean {
	return !isAutoMode(mode) && !isDisableLike(mode);
}

export const AUTO_SSL_ENGINES = new Set(['postgresql', 'cockroachdb', 'mysql', 'mariadb', 'mongodb']);
export const PG_LIKE = new Set(['postgresql', 'cockroachdb']);
export const MYSQL_LIKE = new Set(['mysql', 'mariadb']);
/** Engines whose check needs host, port and database. */
export const DATABASE_REQUIRED = new Set(['postgresql', 'cockroachdb', 'mysql', 'mariadb', 'mssql']);

/** What the Database field shows while empty: the engine's usual name, Redis's number. */
const DATABASE_PLACEHOLDERS: Record<string, string> = {
	postgresql: 'postgres',
	cockroachdb: 'defaultdb',
	mysql: 'database name',
	mariadb: 'database name',
	mssql: 'master',
	redis: '0 (the database number)'
};

export function databasePlaceholder(type: string): string {
	return DATABASE_PLACEHOLDERS[type] ?? 'database name';
}
/** Engines whose TLS pane shows a key password once a client certificate or key is chosen. */
export const KEY_PASSWORD_ENGINES = new Set(['mongodb', 'postgresql', 'cockroachdb', 'redis']);
/** Engines whose modes name the verification themselves (no Reject Unauthorized box). */
export const EXPLICIT_VERIFY_ENGINES = new Set(['redis']);

/** Colour of each engine, as a theme token. */
export function engineColorVar(type: string): string {
	const known = ['postgresql', 'cockroachdb', 'mysql', 'mariadb', 'sqlite', 'mongodb', 'redis', 'mssql', 'oracle'];
	return known.includes(type) ? `var(--db-${type})` : 'var(--foreground)';
}

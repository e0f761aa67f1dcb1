/**
 * What the backup and restore dialogs know of each engine: the key its
 * options travel under, their defaults, the choices offered and the file
 * extension of a backup.
 */

export type Options = Record<string, unknown>;

export interface Choice {
	value: string;
	label: string;
	disabled?: boolean;
	reason?: string;
}

export interface OptionField {
	key: string;
	label: string;
	kind: 'bool' | 'choice' | 'text' | 'number';
	choices?: Choice[];
	min?: number;
	max?: number;
}

export interface BackupEngine {
	configKey: string;
	backupDefaults: Options;
	restoreDefaults: Options;
	backupFields: OptionField[];
	restoreFields: OptionField[];
	/** Lists databases for the picker (not sqlite and redis). */
	listsDatabases: boolean;
	/** The restore reads a file on this machine (not cockroachdb). */
	localSource: boolean;
}

const REDIS_RDB_REASON =
	'RDB snapshot backup is only supported for local Redis instances. Use key-level backup for remote connections.';

const pg: BackupEngine = {
	configKey: 'postgres',
	backupDefaults: { format: 'custom', useInserts: false, noOwner: false, noPrivileges: false },
	restoreDefaults: { dropExisting: false, createDatabase: false, singleTransaction: true, noOwner: false, noPrivileges: false },
	backupFields: [
		{
			key: 'format',
			label: 'Format',
			kind: 'choice',
			choices: [
				{ value: 'custom', label: 'Custom (.dump)' },
				{ value: 'plain', label: 'Plain SQL (.sql)' },
				{ value: 'tar', label: 'Tar (.tar)' },
				{ value: 'directory', label: 'Directory' }
			]
		},
		{ key: 'useInserts', label: 'Use INSERT statements (instead of COPY)', kind: 'bool' },
		{ key: 'noOwner', label: 'No owner', kind: 'bool' },
		{ key: 'noPrivileges', label: 'No privileges', kind: 'bool' }
	],
	restoreFields: [
		{ key: 'dropExisting', label: 'Drop existing objects before restore', kind: 'bool' },
		{ key: 'createDatabase', label: 'Create database before restore', kind: 'bool' },
		{ key: 'singleTransaction', label: 'Single transaction', kind: 'bool' },
		{ key: 'noOwner', label: 'No owner', kind: 'bool' },
		{ key: 'noPrivileges', label: 'No privileges', kind: 'bool' }
	],
	listsDatabases: true,
	localSource: true
};

const mysql: BackupEngine = {
	configKey: 'mysql',
	backupDefaults: { singleTransaction: true, includeRoutines: true, includeTriggers: true, includeEvents: false, addDropDatabase: false },
	restoreDefaults: { forceContinue: false, disableFkChecks: true, disableUniqueChecks: false },
	backupFields: [
		{ key: 'singleTransaction', label: 'Single transaction', kind: 'bool' },
		{ key: 'includeRoutines', label: 'Include routines', kind: 'bool' },
		{ key: 'includeTriggers', label: 'Include triggers', kind: 'bool' },
		{ key: 'includeEvents', label: 'Include events', kind: 'bool' },
		{ key: 'addDropDatabase', label: 'Add DROP DATABASE statement', kind: 'bool' }
	],
	restoreFields: [
		{ key: 'forceContinue', label: 'Force continue on errors', kind: 'bool' },
		{ key: 'disableFkChecks', label: 'Disable foreign key checks', kind: 'bool' },
		{ key: 'disableUniqueChecks', label: 'Disable unique checks', kind: 'bool' }
	],
	listsDatabases: true,
	localSource: true
};

// The server decides how many databases it has (its "databases" setting).
const databaseNumber = (key: string): OptionField => ({ key, label: 'Database number', kind: 'number', min: 0 });

export const ENGINES: Record<string, BackupEngine> = {
	postgresql: pg,
	mysql,
	mariadb: mysql,
	cockroachdb: {
		configKey: 'cockroachdb',
		backupDefaults: { copyToHost: false, collection: '' },
		restoreDefaults: { collection: '', overwrite: false },
		backupFields: [
			{ key: 'collection', label: 'Collection', kind: 'text' },
			{ key: 'copyToHost', label: 'Copy the backup directory from the local docker node to this machine', kind: 'bool' }
		],
		restoreFields: [{ key: 'collection', label: 'Collection', kind: 'text' }],
		listsDatabases: true,
		localSource: false
	},
	mssql: {
		configKey: 'mssql',
		backupDefaults: { encryption: false, encryptionAlgorithm: 'aes256', encryptorType: 'cert', encryptionCertificate: '', copyToHost: false },
		restoreDefaults: { copyToHost: false },
		backupFields: [
			{ key: 'encryption', label: 'Encrypt backup', kind: 'bool' },
			{
				key: 'encryptionAlgorithm',
				label: 'Algorithm',
				kind: 'choice',
				choices: [
					{ value: 'aes128', label: 'aes128' },
					{ value: 'aes192', label: 'aes192' },
					{ value: 'aes256', label: 'aes256' }
				]
			},
			{
				key: 'encryptorType',
				label: 'Encryptor',
				kind: 'choice',
				choices: [
					{ value: 'cert', label: 'Server Certificate' },
					{ value: 'key', label: 'Server Asymmetric Key' }
				]
			},
			{ key: 'encryptionCertificate', label: 'Certificate', kind: 'text' },
			{ key: 'copyToHost', label: 'Copy .bak from local docker container to host', kind: 'bool' }
		],
		restoreFields: [{ key: 'copyToHost', label: 'Copy local .bak into docker container first', kind: 'bool' }],
		listsDatabases: true,
		localSource: true
	},
	sqlite: {
		configKey: 'sqlite',
		backupDefaults: { format: 'binary_copy' },
		restoreDefaults: { replaceDatabase: true, verifyIntegrity: false },
		backupFields: [
			{
				key: 'format',
				label: 'Format',
				kind: 'choice',
				choices: [
					{ value: 'binary_copy', label: 'Binary Copy (.db)' },
					{ value: 'sql_dump', label: 'SQL Dump (.sql)' }
				]
			}
		],
		restoreFields: [
			{
				key: 'replaceDatabase',
				label: 'Mode',
				kind: 'choice',
				choices: [
					{ value: 'true', label: 'Replace Database File' },
					{ value: 'false', label: 'Execute SQL Statements' }
				]
			},
			{ key: 'verifyIntegrity', label: 'Verify integrity after restore', kind: 'bool' }
		],
		listsDatabases: false,
		localSource: true
	},
	mongodb: {
		configKey: 'mongodb',
		backupDefaults: { format: 'archive', includeOplog: false },
		restoreDefaults: { dropCollections: false, bypassValidation: false },
		backupFields: [
			{
				key: 'format',
				label: 'Format',
				kind: 'choice',
				choices: [
					{ value: 'archive', label: 'Archive (.archive)' },
					{ value: 'directory', label: 'Directory' }
				]
			},
			{ key: 'includeOplog', label: 'Include oplog', kind: 'bool' }
		],
		restoreFields: [
			{ key: 'dropCollections', label: 'Drop collections before restore', kind: 'bool' },
			{ key: 'bypassValidation', label: 'Bypass document validation', kind: 'bool' }
		],
		listsDatabases: true,
		localSource: true
	},
	redis: {
		configKey: 'redis',
		// The engine refuses a run without a database number; key-level is the
		// method that works over any connection.
		backupDefaults: { method: 'key_level', includeTtl: true, databaseNumber: 0 },
		restoreDefaults: { conflictStrategy: 'replace', restoreTtl: true, flushBeforeRestore: false, targetDatabase: 0 },
		backupFields: [
			{
				key: 'method',
				label: 'Method',
				kind: 'choice',
				choices: [
					{ value: 'rdb_snapshot', label: 'RDB Snapshot', disabled: true, reason: REDIS_RDB_REASON },
					{ value: 'key_level', label: 'Key-Level Export' }
				]
			},
			databaseNumber('databaseNumber'),
			{ key: 'includeTtl', label: 'Include TTL values', kind: 'bool' }
		],
		restoreFields: [
			databaseNumber('targetDatabase'),
			{
				key: 'conflictStrategy',
				label: 'Existing keys',
				kind: 'choice',
				choices: [
					{ value: 'replace', label: 'Replace existing keys' },
					{ value: 'skip', label: 'Skip existing keys' }
				]
			},
			{ key: 'restoreTtl', label: 'Restore TTL values', kind: 'bool' },
			{ key: 'flushBeforeRestore', label: 'Flush database before restore', kind: 'bool' }
		],
		listsDatabases: false,
		localSource: true
	}
};

/**
 * The tool a restore runs, named before a file is chosen (the tool panel
 * otherwise names the backup tool it checks, which a restore does not run).
 * Once a file is chosen the core says which one it is.
 */
const RESTORE_TOOLS: Record<string, string> = {
	postgresql: 'pg_restore or psql, by the file',
	mysql: 'mysql client',
	mariadb: 'mariadb client',
	mongodb: 'mongorestore'
};

export function restoreToolLabel(type: string): string | null {
	return RESTORE_TOOLS[type] ?? null;
}

export function engineFor(type: string): BackupEngine | null {
	return ENGINES[type] ?? null;
}

/** The connection's Redis database number, else 0. */
export function redisDatabaseNumber(database: unknown): number {
	const text = String(database ?? '').trim();
	const n = typeof database === 'number' ? database : /^\d+$/.test(text) ? Number(text) : NaN;
	return Number.isSafeInteger(n) && n >= 0 ? n : 0;
}

/** Engine defaults, with the connection's own Redis database number. */
export function defaultOptions(type: string, kind: 'backup' | 'restore', connectionDatabase?: unknown): Options {
	const engine = engineFor(type);
	if (!engine) return {};
	const out: Options = { ...(kind === 'backup' ? engine.backupDefaults : engine.restoreDefaults) };
	if (type === 'redis') out[kind === 'backup' ? 'databaseNumber' : 'targetDatabase'] = redisDatabaseNumber(connectionDatabase);
	return out;
}

export const COMPRESSION_LABELS: Record<string, string> = { none: 'None', gzip: 'Gzip', lz4: 'LZ4', zstd: 'Zstd' };

/** Compressions PostgreSQL offers for a format. */
export function compressionChoices(format: string): string[] {
	if (format === 'custom') return ['none', 'gzip', 'lz4', 'zstd'];
	if (format === 'plain' || format === 'directory') return ['none', 'gzip'];
	return ['none'];
}

/** The compression kept after a format change: the same when offered, else gzip, else none. */
export function compressionAfterFormatChange(format: string, compression: string): string {
	const offered = compressionChoices(format);
	if (offered.includes(compression)) return compression;
	return offered.includes('gzip') ? 'gzip' : 'none';
}

/** The backup file's extension, dot included; empty for folders and server-side backups. */
export function backupExtension(type: string, options: Options, compression: string): string {
	const gz = compression === 'gzip' ? '.gz' : '';
	switch (type) {
		case 'postgresql':
			return (options.format === 'plain' ? '.sql' : options.format === 'tar' ? '.tar' : options.format === 'directory' ? '' : '.dump') +
				(options.format === 'directory' ? '' : gz);
		case 'mysql':
		case 'mariadb':
			return '.sql';
		case 'mssql':
			return '.bak';
		case 'sqlite':
			return options.format === 'sql_dump' ? '.sql' : '.db';
		case 'mongodb':
			return options.format === 'directory' ? '' : '.archive' + gz;
		case 'redis':
			return options.method === 'rdb_snapshot' ? '.rdb' : '.json';
		default:
			return '';
	}
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/**
 * "<name>_<database or all>_<YYYYMMDD>_<HHMMSS><ext>", date and time both
 * local, so a backup near midnight is not dated the other day.
 */
export function backupFileName(connectionName: string, database: string | null, type: string, options: Options, compression: string, now: Date): string {
	const stem = connectionName.trim().replace(/\s+/g, '_').toLowerCase() || 'backup';
	const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
	const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
	return `${stem}_${database || 'all'}_${date}_${time}${backupExtension(type, options, compression)}`;
}

/** "850ms", "12s", "2m 5s". */
export function formatDuration(ms: number): string {
	if (ms < 1000) return `${Math.round(ms)}ms`;
	const seconds = Math.floor(ms / 1000);
	if (seconds < 60) return `${seconds}s`;
	return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function formatBytes(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	const units = ['KB', 'MB', 'GB', 'TB'];
	let value = bytes / 1024;
	let unit = 0;
	while (value >= 1024 && unit < units.length - 1) {
		value /= 1024;
		unit++;
	}
	return `${value.toFixed(1)} ${units[unit]}`;
}

/** Only a CockroachDB target that exists asks before it is dropped and restored. */
export function needsOverwriteConfirmation(error: unknown): boolean {
	return typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'BACKUP_012';
}

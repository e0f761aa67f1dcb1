/**
 * The connection editor's form: its state, how a saved record fills it, how
 * it validates, and the connection data it hands to Save and Test.
 */
import { errorMessage, normalizeError } from '$lib/client/errors';
import { randomUuid } from '$lib/stores/ids';
import {
	AUTO_SSL_ENGINES,
	DATABASE_REQUIRED,
	KEY_PASSWORD_ENGINES,
	MYSQL_LIKE,
	PG_LIKE,
	defaultSslMode,
	engineInfo,
	isAutoMode,
	isDisableLike,
	modeEnablesTls,
	sslModes
} from './engines';
import type {
	AuthConfig,
	ConnectionConfig,
	ConnectionFormData,
	DatabaseType,
	SavedConnection,
	SshTunnelConfig,
	SslConfig
} from './types';
import type { ParsedUrl } from './url-import';

export type EditorMode = 'create' | 'edit';
export type EditorStep = 'select-type' | 'url-import' | 'connection-form';
export type EditorPane = 'general' | 'ssl' | 'ssh' | 'organize' | 'advanced';
export type AuthMethod = 'password' | 'iamKeys' | 'iamProfile';
export type SshAuthMethod = 'agent' | 'privateKey' | 'password';
export type FieldName =
	| 'name'
	| 'host'
	| 'port'
	| 'username'
	| 'password'
	| 'database'
	| 'connectionString'
	| 'filePath'
	| '_form';
export type PaneStatus = 'error' | 'valid' | 'unknown' | null;

export interface TestResult {
	success: boolean;
	message: string;
}

export interface EditorHandlers {
	onTestConnection?: (
		data: ConnectionFormData,
		testId: string,
		connectionId?: string
	) => Promise<boolean>;
	onCancelTest?: (testId: string) => Promise<void> | void;
	onSave?: (data: ConnectionFormData) => Promise<unknown>;
	/** Keeps a typed, unsaved password for this run (the saved record's id). */
	onKeepPassword?: (id: string, password: string) => Promise<unknown>;
	onSaveAndConnect?: (data: ConnectionFormData, runtimePassword: string | null) => Promise<unknown>;
}

export const TEST_OK = 'Connection successful!';
export const TEST_FAILED = 'Connection failed. Please check your settings.';
export const TEST_CANCELLED = 'Connection test cancelled';

/** Fields whose change invalidates a test result (and cancels a running test). */
const CONNECTION_FIELDS = new Set<string>([
	'selectedType',
	'host',
	'port',
	'username',
	'password',
	'database',
	'connectionString',
	'filePath',
	'authMethod',
	'iamRegion',
	'iamAccessKeyId',
	'iamSecretAccessKey',
	'iamSessionToken',
	'iamProfile',
	'sslEnabled',
	'sslMode',
	'sslCertPath',
	'sslKeyPath',
	'sslCaPath',
	'sslKeyPassword',
	'sslRejectUnauthorized',
	'sshEnabled',
	'sshHost',
	'sshPort',
	'sshUsername',
	'sshAuthMethod',
	'sshPassword',
	'sshPrivateKeyPath',
	'sshPassphrase',
	'sshKeepAlive'
]);

/** Typing in these clears their own error and the form-level one. */
const TYPED_FIELDS = new Set<string>([
	'name',
	'host',
	'port',
	'database',
	'username',
	'password',
	'connectionString',
	'filePath'
]);

const CREDENTIAL_WORDS = [
	'access denied',
	'authentication failed',
	'invalid password',
	'password authentication failed',
	'login failed',
	'invalid credentials',
	'unauthorized',
	'permission denied'
];
const DATABASE_WORDS = ['unknown database', 'database does not exist', 'database not found', 'no such database'];
const NETWORK_WORDS = [
	'connection refused',
	'could not connect',
	'failed to connect',
	'no route to host',
	'network unreachable',
	'connection timed out',
	'host not found',
	'name or service not known',
	'getaddrinfo',
	'econnrefused',
	'etimedout',
	'ehostunreach',
	'enetunreach'
];

/** Which fields a failed test points at, from its text and category. */
export function classifyTestError(error: unknown): Partial<Record<FieldName, string>> {
	const record = normalizeError(error);
	const text = (typeof error === 'string' ? error : record.message).toLowerCase();
	if (CREDENTIAL_WORDS.some((w) => text.includes(w)))
		return { username: 'Check credentials', password: 'Check credentials' };
	if (record.category === 'RESOURCE' || DATABASE_WORDS.some((w) => text.includes(w)) || /database .* not exist/.test(text))
		return { database: 'Database not found' };
	if (record.category === 'CONNECTION' || NETWORK_WORDS.some((w) => text.includes(w)))
		return { host: 'Unable to connect', port: 'Check host/port' };
	return {};
}

function trimmed(value: string | null | undefined): string {
	return (value ?? '').trim();
}

function parsePort(value: string | number | null | undefined): number | null {
	if (value === null || value === undefined || value === '') return null;
	const n = typeof value === 'number' ? value : Number(String(value).trim());
	return Number.isFinite(n) ? n : null;
}

function putIfPresent<T extends object>(target: T, key: keyof T, value: string): void {
	if (value !== '') (target as Record<string, unknown>)[key as string] = value;
}

/** The TLS part of the connection data for one engine and mode. */
export function buildSsl(
	type: string,
	mode: string,
	files: { ca: string; cert: string; key: string; keyPassword: string },
	rejectUnauthorized: boolean
): SslConfig | undefined {
	const info = engineInfo(type);
	if (!info.ssl || isAutoMode(mode)) return undefined;
	// SQL Server without TLS settings means "encrypt, trust any certificate"
	// (what stored records carry), so Disabled is written out.
	if (isDisableLike(mode)) return AUTO_SSL_ENGINES.has(type) || type === 'mssql' ? { mode: 'disable' } : undefined;
	let m: string;
	if (PG_LIKE.has(type)) m = mode === 'prefer' || mode === 'verify-ca' || mode === 'verify-full' ? mode : 'require';
	else if (type === 'redis') m = mode === 'verify-ca' || mode === 'verify-full' ? mode : 'require';
	else if (MYSQL_LIKE.has(type))
		m =
			({ preferred: 'prefer', verify_ca: 'verify-ca', verify_identity: 'verify-full' } as Record<string, string>)[
				mode
			] ?? 'require';
	else {
		const ca = info.ssl === 'full' ? trimmed(files.ca) : '';
		// Strict always verifies the server.
		const verify = rejectUnauthorized || (type === 'mssql' && mode === 'strict');
		m = verify ? (ca !== '' ? 'verify-ca' : 'verify-full') : 'require';
	}
	const ssl: SslConfig = { mode: m };
	if (info.ssl === 'full') {
		putIfPresent(ssl, 'caCert', trimmed(files.ca));
		putIfPresent(ssl, 'clientCert', trimmed(files.cert));
		putIfPresent(ssl, 'clientKey', trimmed(files.key));
		if (KEY_PASSWORD_ENGINES.has(type)) putIfPresent(ssl, 'clientKeyPassword', files.keyPassword);
	}
	return ssl;
}

/** The form's TLS mode for a saved `ssl.mode`. */
export function formModeFromSaved(type: string, saved: string): string {
	const modes = sslModes(type).map((m) => m.value);
	if (saved === 'disable') return modes.find(isDisableLike) ?? 'false';
	if (PG_LIKE.has(type)) return saved;
	if (type === 'redis') return saved === 'verify-ca' || saved === 'verify-full' ? saved : 'require';
	if (MYSQL_LIKE.has(type))
		return ({ prefer: 'preferred', require: 'required', 'verify-ca': 'verify_ca' } as Record<string, string>)[saved] ??
			'verify_identity';
	return modes.find(modeEnablesTls) ?? saved;
}

function mongoStringFrom(config: ConnectionConfig): string {
	const user = config.auth?.username ?? '';
	const password = config.auth?.password ?? '';
	const credentials = user ? `${user}${password ? `:${password}` : ''}@` : '';
	return `mongodb://${credentials}${config.host || 'localhost'}:${config.port ?? 27017}/${config.database ?? ''}`;
}

export class ConnectionEditorModel {
	mode = $state<EditorMode>('create');
	connection = $state<SavedConnection | null>(null);
	step = $state<EditorStep>('select-type');
	pane = $state<EditorPane>('general');

	name = $state('');
	selectedType = $state<DatabaseType>('postgresql');
	host = $state('');
	port = $state<string>('');
	username = $state('');
	password = $state('');
	savePassword = $state(false);
	database = $state('');
	filePath = $state('');
	connectionString = $state('');
	showPassword = $state(false);
	tags = $state<string[]>([]);
	groupId = $state<string | null>(null);

	authMethod = $state<AuthMethod>('password');
	iamRegion = $state('');
	iamAccessKeyId = $state('');
	iamSecretAccessKey = $state('');
	iamSessionToken = $state('');
	iamProfile = $state('');
	passwordIsSet = $state(false);
	iamSecretIsSet = $state(false);
	iamSessionTokenIsSet = $state(false);

	sslEnabled = $state(false);
	sslMode = $state('auto');
	sslCertPath = $state('');
	sslKeyPath = $state('');
	sslCaPath = $state('');
	sslKeyPassword = $state('');
	sslKeyPasswordIsSet = $state(false);
	/** The saved key is inline key material: it stays in the store and only its presence is shown. */
	sslKeyIsSet = $state(false);
	sslRejectUnauthorized = $state(true);

	sshEnabled = $state(false);
	sshHost = $state('');
	sshPort = $state<string>('');
	sshUsername = $state('');
	sshAuthMethod = $state<SshAuthMethod>('password');
	sshPassword = $state('');
	sshPrivateKeyPath = $state('');
	sshPassphrase = $state('');
	sshKeepAlive = $state<string>('60');
	sshPasswordIsSet = $state(false);
	sshPassphraseIsSet = $state(false);

	isSaving = $state(false);
	isTesting = $state(false);
	testResult = $state<TestResult | null>(null);
	/** A successful test of the current settings. */
	verified = $state(false);
	errors = $state<Partial<Record<FieldName, string>>>({});
	testId = $state<string | null>(null);

	handlers: EditorHandlers = {};

	/** The form as it was when it was opened or its engine picked; null: nothing to compare. */
	#pristine = $state<string | null>(null);

	get engine() {
		return engineInfo(this.selectedType);
	}

	// --- opening ----------------------------------------------------------------

	reset(mode: EditorMode, connection: SavedConnection | null = null): void {
		this.#clear();
		this.mode = mode;
		this.connection = connection;
		this.#pristine = null;
		if (mode === 'edit' && connection) {
			this.#load(connection);
			this.#pristine = this.#snapshot();
		} else this.step = 'select-type';
		this.pane = 'general';
	}

	#snapshot(): string {
		return JSON.stringify([
			this.getFormData(),
			this.password,
			this.savePassword,
			this.sshPassword,
			this.sshPassphrase,
			this.sslKeyPassword,
			this.iamSecretAccessKey,
			this.iamSessionToken
		]);
	}

	/** Whether closing now would throw away something the user typed. */
	get isDirty(): boolean {
		if (this.step !== 'connection-form') return false;
		return this.#pristine === null || this.#snapshot() !== this.#pristine;
	}

	#clear(): void {
		Object.assign(this, {
			step: 'select-type',
			name: '',
			selectedType: 'postgresql',
			host: '',
			port: '',
			username: '',
			password: '',
			savePassword: false,
			database: '',
			filePath: '',
			connectionString: '',
			showPassword: false,
			tags: [],
			groupId: null,
			authMethod: 'password',
			iamRegion: '',
			iamAccessKeyId: '',
			iamSecretAccessKey: '',
			iamSessionToken: '',
			iamProfile: '',
			passwordIsSet: false,
			iamSecretIsSet: false,
			iamSessionTokenIsSet: false,
			sslEnabled: false,
			sslMode: defaultSslMode('postgresql'),
			sslCertPath: '',
			sslKeyPath: '',
			sslCaPath: '',
			sslKeyPassword: '',
			sslKeyPasswordIsSet: false,
			sslKeyIsSet: false,
			sslRejectUnauthorized: true,
			sshEnabled: false,
			sshHost: '',
			sshPort: '',
			sshUsername: '',
			sshAuthMethod: 'password',
			sshPassword: '',
			sshPrivateKeyPath: '',
			sshPassphrase: '',
			sshKeepAlive: '60',
			sshPasswordIsSet: false,
			sshPassphraseIsSet: false,
			isSaving: false,
			isTesting: false,
			testResult: null,
			verified: false,
			errors: {},
			testId: null
		});
	}

	#load(record: SavedConnection): void {
		const config = record.config ?? {};
		const type = record.type as DatabaseType;
		const info = engineInfo(type);
		const auth: AuthConfig = config.auth ?? {};
		this.step = 'connection-form';
		this.name = record.name ?? '';
		this.selectedType = type;
		this.host = config.host ?? '';
		this.port = String(config.port ?? info.defaultPort);
		this.username = auth.username ?? '';
		this.password = auth.password ?? '';
		this.savePassword = Boolean(auth.password) || auth.hasPassword === true;
		this.database = config.database ?? '';
		this.filePath = config.filePath ?? '';
		this.tags = [...(record.tags ?? [])];
		this.groupId = record.groupId ?? null;
		if (type === 'mongodb') this.connectionString = config.connectionString || mongoStringFrom(config);
		this.#loadSsl(type, config);
		this.#loadSsh(config.sshTunnel);
		if (auth.type === 'iam') {
			this.authMethod = auth.profile ? 'iamProfile' : 'iamKeys';
			this.iamRegion = auth.region ?? '';
			this.iamAccessKeyId = auth.accessKeyId ?? '';
			this.iamSecretAccessKey = auth.secretAccessKey ?? '';
			this.iamSessionToken = auth.sessionToken ?? '';
			this.iamProfile = auth.profile ?? '';
		} else this.authMethod = 'password';
		this.passwordIsSet = auth.hasPassword === true || Boolean(auth.password);
		this.iamSecretIsSet = auth.hasSecretAccessKey === true || Boolean(auth.secretAccessKey);
		this.iamSessionTokenIsSet = auth.hasSessionToken === true || Boolean(auth.sessionToken);
	}

	#loadSsl(type: string, config: ConnectionConfig): void {
		const ssl = config.ssl;
		if (ssl && typeof ssl.mode === 'string' && ssl.mode !== '') {
			this.sslEnabled = ssl.mode !== 'disable';
			this.sslMode = formModeFromSaved(type, ssl.mode);
			this.sslCaPath = ssl.caCert ?? '';
			this.sslCertPath = ssl.clientCert ?? '';
			this.sslKeyPath = ssl.clientKey ?? '';
			this.sslKeyIsSet = ssl.hasClientKey === true && !ssl.clientKey;
			this.sslKeyPasswordIsSet = ssl.hasClientKeyPassword === true || Boolean(ssl.clientKeyPassword);
			this.sslRejectUnauthorized = ssl.mode === 'verify-ca' || ssl.mode === 'verify-full';
			return;
		}
		const str = (v: unknown) => (typeof v === 'string' ? v : '');
		let mode = '';
		if (PG_LIKE.has(type)) {
			mode = str(config.sslMode);
			this.sslCertPath = str(config.sslCert);
			this.sslKeyPath = str(config.sslKey);
			this.sslCaPath = str(config.sslRootCert);
		} else if (MYSQL_LIKE.has(type) && ssl && typeof ssl === 'object') {
			mode = str(config.sslMode);
			this.sslCertPath = str(ssl.cert);
			this.sslKeyPath = str(ssl.key);
			this.sslCaPath = str(ssl.ca);
			if (typeof ssl.rejectUnauthorized === 'boolean') this.sslRejectUnauthorized = ssl.rejectUnauthorized;
		} else if (type === 'mssql') {
			const encrypt = config.encrypt === true;
			const trust = config.trustServerCertificate === true;
			mode = encrypt && !trust ? 'strict' : encrypt ? 'true' : 'false';
			if (config.encrypt === undefined && config.trustServerCertificate === undefined) {
				// A record without TLS settings connects encrypted and trusts any
				// certificate: shown as such, so that saving keeps its meaning.
				mode = 'true';
				this.sslRejectUnauthorized = false;
			}
			const details = config.cryptoCredentialsDetails as { ca?: unknown } | undefined;
			this.sslCaPath = str(details?.ca);
		} else {
			mode = str(config.sslMode);
			this.sslCertPath = str(config.sslCert);
			this.sslKeyPath = str(config.sslKey);
			this.sslCaPath = str(config.sslCa);
		}
		this.sslMode = mode || defaultSslMode(type);
		this.sslEnabled = modeEnablesTls(this.sslMode);
	}

	#loadSsh(tunnel: SshTunnelConfig | undefined): void {
		if (!tunnel) return;
		this.sshEnabled = tunnel.enabled === true;
		this.sshHost = tunnel.host ?? '';
		this.sshPort = tunnel.port === undefined || tunnel.port === null ? '' : String(tunnel.port);
		this.sshUsername = tunnel.username ?? '';
		this.sshAuthMethod = tunnel.authMethod ?? 'password';
		this.sshPassword = tunnel.password ?? '';
		this.sshPrivateKeyPath = tunnel.privateKeyPath ?? '';
		this.sshPassphrase = tunnel.passphrase ?? '';
		this.sshKeepAlive = String(tunnel.keepAliveInterval ?? 60);
		this.sshPasswordIsSet = tunnel.hasPassword === true || Boolean(tunnel.password);
		this.sshPassphraseIsSet = tunnel.hasPassphrase === true || Boolean(tunnel.passphrase);
	}

	/** Fills the form from an imported URL; nothing is saved. */
	initializeFromUrl(parsed: { name: string; type: DatabaseType; config: ConnectionConfig }): void {
		const config = parsed.config;
		const info = engineInfo(parsed.type);
		this.selectedType = parsed.type;
		this.name = parsed.name;
		this.host = config.host ?? '';
		this.port = String(config.port ?? info.defaultPort);
		this.username = config.auth?.username ?? '';
		this.password = config.auth?.password ?? '';
		this.savePassword = Boolean(config.auth?.password);
		this.database = config.database ?? '';
		this.connectionString = parsed.type === 'mongodb' ? (config.connectionString ?? '') : '';
		this.sslCaPath = '';
		this.sslCertPath = '';
		this.sslKeyPath = '';
		this.sslKeyPassword = '';
		if (config.ssl?.mode) {
			this.sslEnabled = config.ssl.mode !== 'disable';
			this.sslMode = formModeFromSaved(parsed.type, config.ssl.mode);
			this.sslRejectUnauthorized = config.ssl.mode === 'verify-ca' || config.ssl.mode === 'verify-full';
		} else {
			this.sslMode = defaultSslMode(parsed.type);
			this.sslEnabled = false;
		}
		this.sshEnabled = false;
		this.authMethod = 'password';
		this.errors = {};
		this.testResult = null;
		this.verified = false;
		this.step = 'connection-form';
		this.pane = 'general';
	}

	// --- steps --------------------------------------------------------------------

	handleTypeSelect(type: DatabaseType | 'url'): void {
		if (type === 'url') {
			this.step = 'url-import';
			return;
		}
		this.#cancelSilently();
		this.selectedType = type;
		this.updateTypeDefaults();
		this.step = 'connection-form';
		this.pane = 'general';
		this.#pristine = this.#snapshot();
	}

	/** A newly picked engine starts with its default TLS mode, verifying where TLS is on. */
	updateTypeDefaults(): void {
		this.sslMode = defaultSslMode(this.selectedType);
		this.sslEnabled = modeEnablesTls(this.sslMode);
		this.sslRejectUnauthorized = true;
		const panes = this.availablePanes;
		if (!panes.includes(this.pane)) this.pane = 'general';
	}

	handleBack(): void {
		if (this.mode !== 'create') return;
		this.#cancelSilently();
		this.step = 'select-type';
	}

	get availablePanes(): EditorPane[] {
		const panes: EditorPane[] = ['general'];
		if (this.engine.ssl) panes.push('ssl');
		if (this.engine.ssh) panes.push('ssh');
		panes.push('organize', 'advanced');
		return panes;
	}

	// --- editing ------------------------------------------------------------------

	/** Changes one field and applies what the change invalidates. */
	edit<K extends keyof this & string>(field: K, value: this[K]): void {
		(this as Record<string, unknown>)[field] = value;
		if (field === 'sslMode') this.sslEnabled = modeEnablesTls(String(value));
		this.#afterChange(field);
	}

	#afterChange(field: string): void {
		if (TYPED_FIELDS.has(field)) {
			this.clearFieldError(field as FieldName);
			this.clearFieldError('_form');
		}
		if (field === 'name') {
			if (!this.isTesting) this.testResult = null;
			return;
		}
		if (CONNECTION_FIELDS.has(field)) {
			this.verified = false;
			if (this.isTesting) this.#cancelSilently();
			this.testResult = null;
		}
	}

	clearFieldError(field: FieldName): void {
		if (!(field in this.errors)) return;
		const next = { ...this.errors };
		delete next[field];
		this.errors = next;
	}

	togglePasswordVisibility(): void {
		this.showPassword = !this.showPassword;
	}

	setFile(which: 'ca' | 'cert' | 'key', path: string): void {
		const field = which === 'ca' ? 'sslCaPath' : which === 'cert' ? 'sslCertPath' : 'sslKeyPath';
		this.edit(field, path);
	}

	// --- data -----------------------------------------------------------------------

	#effectiveHost(): string {
		const host = trimmed(this.host);
		return host === '' && this.mode === 'create' ? 'localhost' : host;
	}

	#effectivePort(): number {
		return parsePort(this.port) ?? this.engine.defaultPort;
	}

	#passwordFor(forTest: boolean): string | undefined {
		if (forTest) return this.password === '' ? undefined : this.password;
		if (this.mode === 'edit' && this.passwordIsSet && !this.savePassword) return '';
		if (this.password !== '') return this.savePassword ? this.password : undefined;
		return undefined;
	}

	#auth(forTest: boolean): AuthConfig {
		if (this.authMethod === 'password') {
			const auth: AuthConfig = { type: 'password', username: trimmed(this.username) };
			const password = this.#passwordFor(forTest);
			if (password !== undefined) auth.password = password;
			return auth;
		}
		const auth: AuthConfig = { type: 'iam' };
		putIfPresent(auth, 'username', trimmed(this.username));
		putIfPresent(auth, 'region', trimmed(this.iamRegion));
		if (this.authMethod === 'iamKeys') {
			putIfPresent(auth, 'accessKeyId', trimmed(this.iamAccessKeyId));
			putIfPresent(auth, 'secretAccessKey', this.iamSecretAccessKey);
			putIfPresent(auth, 'sessionToken', trimmed(this.iamSessionToken));
		} else putIfPresent(auth, 'profile', trimmed(this.iamProfile));
		return auth;
	}

	#ssl(): SslConfig | undefined {
		return buildSsl(
			this.selectedType,
			this.sslMode,
			{ ca: this.sslCaPath, cert: this.sslCertPath, key: this.sslKeyPath, keyPassword: this.sslKeyPassword },
			this.sslRejectUnauthorized
		);
	}

	#ssh(): SshTunnelConfig | undefined {
		if (!this.engine.ssh) return undefined;
		const port = parsePort(this.sshPort) ?? 22;
		if (this.sshEnabled) {
			const tunnel: SshTunnelConfig = {
				enabled: true,
				host: trimmed(this.sshHost),
				port,
				username: trimmed(this.sshUsername),
				authMethod: this.sshAuthMethod
			};
			if (this.sshAuthMethod === 'password' && this.sshPassword !== '') tunnel.password = this.sshPassword;
			if (this.sshAuthMethod === 'privateKey') {
				putIfPresent(tunnel, 'privateKeyPath', trimmed(this.sshPrivateKeyPath));
				if (this.sshPassphrase !== '') tunnel.passphrase = this.sshPassphrase;
			}
			const keepAlive = parsePort(this.sshKeepAlive);
			if (keepAlive !== null) tunnel.keepAliveInterval = keepAlive;
			return tunnel;
		}
		if (this.mode === 'edit' && this.connection?.config?.sshTunnel) {
			return {
				enabled: false,
				host: trimmed(this.sshHost),
				port,
				username: trimmed(this.sshUsername),
				authMethod: this.sshAuthMethod
			};
		}
		return undefined;
	}

	#config(forTest: boolean): ConnectionConfig {
		const type = this.selectedType;
		const info = this.engine;
		const withParts = (config: ConnectionConfig) => {
			const ssl = this.#ssl();
			if (ssl) config.ssl = ssl;
			const ssh = this.#ssh();
			if (ssh) config.sshTunnel = ssh;
			return config;
		};
		if (info.entryMode === 'connectionString')
			return withParts({ type: 'mongodb', connectionString: trimmed(this.connectionString) });
		if (info.entryMode === 'filePath') {
			const stored = this.mode === 'edit' ? (this.connection?.config ?? {}) : {};
			return { mode: 'readwrite', foreignKeys: true, ...stored, type: 'sqlite', filePath: trimmed(this.filePath) };
		}
		const config: ConnectionConfig = {
			type,
			host: this.#effectiveHost(),
			port: this.#effectivePort(),
			auth: this.#auth(forTest)
		};
		const database = trimmed(this.database);
		if (database !== '') config.database = database;
		withParts(config);
		config.options = {};
		return config;
	}

	getFormData(forTest = false): ConnectionFormData {
		const name = trimmed(this.name);
		const data: ConnectionFormData = {
			name: name === '' && this.mode === 'create' ? `My ${this.engine.displayName}` : name,
			type: this.selectedType,
			config: this.#config(forTest),
			tags: [...this.tags],
			// Sent in both modes: a full update must not switch a read-only connection back to writable.
			readOnly: this.mode === 'edit' ? this.connection?.readOnly === true : false
		};
		if (this.groupId) data.groupId = this.groupId;
		if (this.mode === 'edit' && this.connection) {
			data.favorite = this.connection.favorite;
			data.notes = this.connection.notes;
			data.color = this.connection.color;
			data.icon = this.connection.icon;
		}
		return data;
	}

	/** The password to keep for this run only after Save or Save & Connect. */
	runtimePassword(): string | null {
		return !this.savePassword && this.password !== '' ? this.password : null;
	}

	// --- validation -------------------------------------------------------------------

	validateForm(): boolean {
		const errors: Partial<Record<FieldName, string>> = {};
		const info = this.engine;
		if (this.mode === 'edit' && trimmed(this.name) === '') errors.name = 'Connection name is required';
		if (info.entryMode === 'connectionString') {
			if (trimmed(this.connectionString) === '') errors.connectionString = 'Connection string is required';
			this.errors = errors;
			return Object.keys(errors).length === 0;
		}
		if (info.entryMode === 'filePath') {
			const path = trimmed(this.filePath);
			if (path === '') errors.filePath = 'Database file is required';
			// A relative path would name another file whenever the program starts elsewhere.
			else if (!path.startsWith('/') && path !== ':memory:') errors.filePath = 'Use the full path of the database file (starting with /)';
			this.errors = errors;
			return Object.keys(errors).length === 0;
		}
		const host =
			trimmed(this.host) === '' && this.mode === 'create' && !this.sshEnabled ? 'localhost' : trimmed(this.host);
		if (host === '') errors.host = 'Host is required';
		const entered = parsePort(this.port);
		const port = entered ?? (this.mode === 'create' ? info.defaultPort : null);
		if (port === null || port <= 0) errors.port = 'Port is required';
		else if (!Number.isInteger(port) || port > 65535) errors.port = 'Port must be between 1 and 65535';
		if (info.requiresUsername && trimmed(this.username) === '') errors.username = 'Username is required';

		// Each problem is told at its field, which is marked required where it is.
		if (DATABASE_REQUIRED.has(this.selectedType) && trimmed(this.database) === '') errors.database = 'Database name is required';
		this.errors = errors;
		return Object.keys(errors).length === 0;
	}

	get hasGeneralError(): boolean {
		const keys: FieldName[] = ['name', 'host', 'port', 'username', 'database', 'connectionString', 'filePath', '_form'];
		return keys.some((k) => this.errors[k]);
	}

	#validateShowingGeneral(): boolean {
		const valid = this.validateForm();
		if (!valid && this.hasGeneralError) this.pane = 'general';
		return valid;
	}

	// --- test -------------------------------------------------------------------------

	async handleTest(): Promise<void> {
		if (!this.#validateShowingGeneral()) return;
		const testId = `test_${randomUuid()}`;
		this.testId = testId;
		this.isTesting = true;
		this.testResult = null;
		this.errors = {};
		try {
			const ok = (await this.handlers.onTestConnection?.(
				this.getFormData(true),
				testId,
				this.mode === 'edit' ? this.connection?.id : undefined
			)) === true;
			if (this.testId !== testId) return;
			this.testResult = { success: ok, message: ok ? TEST_OK : TEST_FAILED };
			this.verified = ok;
		} catch (error) {
			if (this.testId !== testId) return;
			this.testResult = { success: false, message: errorMessage(error, TEST_FAILED) };
			this.verified = false;
			this.errors = { ...this.errors, ...classifyTestError(error) };
		} finally {
			if (this.testId === testId) {
				this.isTesting = false;
				this.testId = null;
			}
		}
	}

	cancelTest(): void {
		const testId = this.testId;
		if (!testId) return;
		this.testId = null;
		this.isTesting = false;
		this.testResult = { success: false, message: TEST_CANCELLED };
		this.#tellCancel(testId);
	}

	#cancelSilently(): void {
		const testId = this.testId;
		if (!testId) return;
		this.testId = null;
		this.isTesting = false;
		this.testResult = null;
		this.#tellCancel(testId);
	}

	#tellCancel(testId: string): void {
		try {
			void Promise.resolve(this.handlers.onCancelTest?.(testId)).catch(() => {});
		} catch {
			// the test is abandoned either way
		}
	}

	// --- save -------------------------------------------------------------------------

	/** True when saved (the dialog closes). */
	async handleSave(): Promise<boolean> {
		if (!this.#validateShowingGeneral()) return false;
		this.isSaving = true;
		try {
			const saved = (await this.handlers.onSave?.(this.getFormData())) as { id?: unknown } | null | undefined;
			// Saved without its password: what was typed still serves this run, so the
			// first open does not ask for it again.
			const password = this.runtimePassword();
			const id = typeof saved?.id === 'string' ? saved.id : this.connection?.id;
			if (password !== null && id) {
				try {
					await this.handlers.onKeepPassword?.(id, password);
				} catch {
					// saved all the same; the first open asks for the password
				}
			}
			return true;
		} catch (error) {
			this.errors = { ...this.errors, _form: errorMessage(error, 'Failed to save connection') };
			this.pane = 'general';
			return false;
		} finally {
			this.isSaving = false;
		}
	}

	async handleSaveAndConnect(): Promise<boolean> {
		if (!this.#validateShowingGeneral()) return false;
		try {
			await this.handlers.onSaveAndConnect?.(this.getFormData(), this.runtimePassword());
			return true;
		} catch {
			// the command client has reported the failure already
			return false;
		}
	}

	// --- pane status ---------------------------------------------------------------

	paneStatus(pane: EditorPane): PaneStatus {
		switch (pane) {
			case 'general': {
				if (this.hasGeneralError) return 'error';
				const filled =
					this.engine.entryMode === 'connectionString'
						? trimmed(this.connectionString) !== ''
						: this.engine.entryMode === 'filePath'
							? trimmed(this.filePath) !== ''
							: trimmed(this.host) !== '';
				return filled ? (this.verified ? 'valid' : 'unknown') : null;
			}
			case 'ssl':
				return this.sslEnabled ? (this.verified ? 'valid' : 'unknown') : null;
			case 'ssh': {
				if (!this.sshEnabled) return null;
				const basics = trimmed(this.sshHost) !== '' && trimmed(this.sshUsername) !== '';
				const secret =
					this.sshAuthMethod === 'agent' ||
					(this.sshAuthMethod === 'password' && (this.sshPassword !== '' || this.sshPasswordIsSet)) ||
					(this.sshAuthMethod === 'privateKey' && trimmed(this.sshPrivateKeyPath) !== '');
				if (!basics || !secret) return 'error';
				return this.verified ? 'valid' : 'unknown';
			}
			case 'organize':
				return this.groupId || this.tags.length > 0 ? 'valid' : null;
			default:
				return null;
		}
	}
}

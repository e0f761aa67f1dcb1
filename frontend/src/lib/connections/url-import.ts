/** Reads a database URL into an engine and a connection configuration. */
import { engineInfo } from './engines';
import type { ConnectionConfig, DatabaseType } from './types';

export const INVALID_URL = 'Invalid database URL format';

export interface ParsedUrl {
	engine: DatabaseType;
	config: ConnectionConfig;
	/** The host list of a MongoDB URL as written, for the preview. */
	srv: boolean;
}

export type UrlParse = { ok: true; value: ParsedUrl } | { ok: false; error: string } | null;

const SCHEME_ENGINE: Record<string, DatabaseType> = {
	postgresql: 'postgresql',
	postgres: 'postgresql',
	mysql: 'mysql',
	mariadb: 'mariadb',
	mongodb: 'mongodb',
	'mongodb+srv': 'mongodb',
	redis: 'redis',
	rediss: 'redis',
	sqlserver: 'mssql',
	mssql: 'mssql'
};

const SCHEME_PORT: Record<string, number> = {
	postgresql: 5432,
	postgres: 5432,
	mysql: 3306,
	mariadb: 3306,
	mongodb: 27017,
	redis: 6379,
	rediss: 6379,
	sqlserver: 1433,
	mssql: 1433
};

/** What a connection made from a URL starts with before the URL's own parts. */
export function engineDefaults(engine: DatabaseType): ConnectionConfig {
	const config: ConnectionConfig = {
		host: 'localhost',
		port: engineInfo(engine).defaultPort,
		database: '',
		connectionPooling: { minConnections: 1, maxConnections: 10, connectionTimeout: 30000, idleTimeout: 600000 },
		queryTimeout: 30000,
		connectionTimeout: 30000
	};
	if (engine === 'mssql') Object.assign(config, { encrypt: true, trustServerCertificate: false });
	if (engine === 'mongodb') config.authSource = 'admin';
	if (engine === 'redis') config.db = 0;
	return config;
}

interface UrlParts {
	scheme: string;
	host: string;
	port: number;
	database: string;
	username: string;
	password: string;
	query: URLSearchParams;
	srv: boolean;
	/** The URL's fragment without "#" ("insecure" asks for TLS without a server check). */
	fragment: string;
}

function splitMongo(text: string): UrlParts | null {
	const match = /^(mongodb(?:\+srv)?):\/\/(.*)$/i.exec(text);
	if (!match) return null;
	const scheme = match[1]!.toLowerCase();
	let rest = match[2]!;
	let username = '';
	let password = '';
	const at = rest.lastIndexOf('@', rest.search(/[/?]/) < 0 ? rest.length : rest.search(/[/?]/));
	if (at >= 0) {
		const credentials = rest.slice(0, at);
		rest = rest.slice(at + 1);
		const colon = credentials.indexOf(':');
		username = colon < 0 ? credentials : credentials.slice(0, colon);
		password = colon < 0 ? '' : credentials.slice(colon + 1);
	}
	const end = rest.search(/[/?]/);
	const hostList = end < 0 ? rest : rest.slice(0, end);
	let tail = end < 0 ? '' : rest.slice(end);
	let database = '';
	let queryText = '';
	if (tail.startsWith('/')) {
		tail = tail.slice(1);
		const q = tail.indexOf('?');
		database = q < 0 ? tail : tail.slice(0, q);
		queryText = q < 0 ? '' : tail.slice(q + 1);
	} else if (tail.startsWith('?')) {
		queryText = tail.slice(1);
	}
	const first = hostList.split(',')[0] ?? '';
	if (first === '') return null;
	let host = first;
	let port = 27017;
	const portMatch = /^(.*):(\d+)$/.exec(first);
	if (portMatch) {
		host = portMatch[1]!;
		port = Number(portMatch[2]);
	}
	return {
		scheme,
		host,
		port,
		database,
		username,
		password,
		query: new URLSearchParams(queryText),
		srv: scheme === 'mongodb+srv',
		fragment: ''
	};
}

function decode(text: string): string {
	try {
		return decodeURIComponent(text);
	} catch {
		return text;
	}
}

function splitStandard(text: string): UrlParts | null {
	let url: URL;
	try {
		url = new URL(text);
	} catch {
		return null;
	}
	const scheme = url.protocol.replace(/:$/, '').toLowerCase();
	if (!(scheme in SCHEME_ENGINE) || url.hostname === '') return null;
	const port = url.port === '' ? SCHEME_PORT[scheme] : Number(url.port);
	if (port === undefined || !Number.isFinite(port)) return null;
	return {
		scheme,
		host: url.hostname,
		port,
		database: url.pathname.replace(/^\//, ''),
		username: decode(url.username),
		password: decode(url.password),
		query: url.searchParams,
		srv: false,
		fragment: url.hash.replace(/^#/, '')
	};
}

function tlsFrom(engine: DatabaseType, parts: UrlParts): ConnectionConfig['ssl'] {
	const tls = parts.query.get('tls') === 'true';
	if (engine === 'redis') {
		if (!(parts.scheme === 'rediss' || parts.srv || tls)) return undefined;
		// A TLS URL checks the server's certificate and name unless it says
		// "#insecure" itself: nothing typed here lowers the check silently.
		return { mode: parts.fragment === 'insecure' ? 'require' : 'verify-full' };
	}
	if (engine === 'postgresql') {
		const mode = parts.query.get('sslmode');
		if (mode === 'allow' || mode === 'prefer') return { mode: 'prefer' };
		if (mode === 'disable' || mode === 'require' || mode === 'verify-ca' || mode === 'verify-full')
			return { mode };
		return undefined;
	}
	if (engine === 'mssql') return parts.query.get('encrypt') === 'true' ? { mode: 'require' } : undefined;
	return parts.srv || tls ? { mode: 'require' } : undefined;
}

export function parseDatabaseUrl(input: string): UrlParse {
	const text = input.trim();
	if (text === '') return null;
	const parts = /^mongodb(\+srv)?:\/\//i.test(text) ? splitMongo(text) : splitStandard(text);
	if (!parts) return { ok: false, error: INVALID_URL };
	const engine = SCHEME_ENGINE[parts.scheme];
	if (!engine) return { ok: false, error: INVALID_URL };
	const config: ConnectionConfig = {
		...engineDefaults(engine),
		type: engine,
		host: parts.host,
		port: parts.port
	};
	if (parts.database !== '') config.database = parts.database;
	else delete config.database;
	if (parts.username !== '' || parts.password !== '')
		config.auth = { type: 'password', username: parts.username, password: parts.password };
	const ssl = tlsFrom(engine, parts);
	if (ssl) config.ssl = ssl;
	if (engine === 'redis') {
		const db = Number.parseInt(parts.database, 10);
		config.db = Number.isFinite(db) && /^\d+$/.test(parts.database) ? db : 0;
	}
	if (engine === 'mongodb') config.connectionString = text;
	return { ok: true, value: { engine, config, srv: parts.srv } };
}

/** "POSTGRESQL · localhost:5432/app" */
export function urlPreview(parsed: ParsedUrl): string {
	const db = parsed.config.database ? `/${parsed.config.database}` : '';
	return `${parsed.engine.toUpperCase()} · ${parsed.config.host}:${parsed.config.port}${db}`;
}

export const SUPPORTED_SCHEMES = 'postgresql://, mysql://, mongodb://, redis://, mssql://';

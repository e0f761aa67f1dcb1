import { describe, expect, it } from 'vitest';
import { INVALID_URL, parseDatabaseUrl, urlPreview } from './url-import';

describe('URL import', () => {
	it.each<[string, Record<string, unknown>]>([
		['postgresql://app:p%40ss@localhost:5432/shop', { engine: 'postgresql', host: 'localhost', port: 5432, database: 'shop', auth: { type: 'password', username: 'app', password: 'p@ss' } }],
		['postgres://db.example/app?sslmode=allow', { engine: 'postgresql', port: 5432, ssl: { mode: 'prefer' } }],
		['postgres://h/app?sslmode=verify-full', { ssl: { mode: 'verify-full' } }],
		['mysql://root@127.0.0.1/', { engine: 'mysql', port: 3306, auth: { type: 'password', username: 'root', password: '' } }],
		['mariadb://h:3307/x?tls=true', { engine: 'mariadb', port: 3307, ssl: { mode: 'require' } }],
		// TLS URLs verify the server unless they say "#insecure" themselves.
		['rediss://cache', { engine: 'redis', port: 6379, db: 0, ssl: { mode: 'verify-full' } }],
		['rediss://:pw@cache:6380/2', { engine: 'redis', port: 6380, db: 2, ssl: { mode: 'verify-full' } }],
		['rediss://cache/1#insecure', { engine: 'redis', db: 1, ssl: { mode: 'require' } }],
		['rediss://cache#other', { engine: 'redis', ssl: { mode: 'verify-full' } }],
		['redis://cache:6380/3', { engine: 'redis', port: 6380, db: 3, database: '3' }],
		['redis://cache/?tls=true', { engine: 'redis', ssl: { mode: 'verify-full' } }],
		['sqlserver://sa:pw@sql:1444/master?encrypt=true', { engine: 'mssql', port: 1444, encrypt: true, trustServerCertificate: false, ssl: { mode: 'require' } }],
		['mssql://h/db', { engine: 'mssql', port: 1433 }],
		['mongodb://u:p%40@h1:27018,h2/app?replicaSet=rs', { engine: 'mongodb', host: 'h1', port: 27018, database: 'app', authSource: 'admin', auth: { type: 'password', username: 'u', password: 'p%40' } }],
		['mongodb+srv://u:pw@cluster0.example.net/db', { engine: 'mongodb', host: 'cluster0.example.net', port: 27017, ssl: { mode: 'require' } }]
	])('%s', (url, expected) => {
		const parsed = parseDatabaseUrl(url);
		if (!parsed?.ok) throw new Error(`no parse for ${url}`);
		const { engine, config } = parsed.value;
		expect({ engine, ...config }).toMatchObject(expected);
	});

	it.each(['oracle://h/x', 'not a url', 'postgresql://', 'http://example.com', 'mongodb://'])('refuses %s', (url) => {
		expect(parseDatabaseUrl(url)).toEqual({ ok: false, error: INVALID_URL });
	});

	it('gives nothing for an empty field', () => {
		expect(parseDatabaseUrl('   ')).toBeNull();
	});

	it('leaves out an empty database and credentials; adds the engine defaults', () => {
		const parsed = parseDatabaseUrl('postgresql://h');
		if (!parsed?.ok) throw new Error('no parse');
		expect(parsed.value.config).toEqual({
			host: 'h',
			port: 5432,
			type: 'postgresql',
			connectionPooling: { minConnections: 1, maxConnections: 10, connectionTimeout: 30000, idleTimeout: 600000 },
			queryTimeout: 30000,
			connectionTimeout: 30000
		});
		expect(urlPreview(parsed.value)).toBe('POSTGRESQL · h:5432');
	});
});

import { describe, expect, it, vi } from 'vitest';
import { ConnectionEditorModel, TEST_CANCELLED, TEST_OK, buildSsl, classifyTestError } from './editor-model.svelte';
import type { SavedConnection } from './types';
import { parseDatabaseUrl } from './url-import';

function create(type: SavedConnection['type'], fields: Partial<Record<string, unknown>> = {}) {
	const model = new ConnectionEditorModel();
	model.reset('create');
	model.handleTypeSelect(type as never);
	for (const [field, value] of Object.entries(fields)) model.edit(field as never, value as never);
	return model;
}

function edit(record: Partial<SavedConnection> & Pick<SavedConnection, 'type' | 'config'>) {
	const model = new ConnectionEditorModel();
	model.reset('edit', { id: 'c1', name: 'Saved', tags: [], ...record } as SavedConnection);
	return model;
}

const PG_STORED: SavedConnection = {
	id: 'c1',
	name: 'Orders',
	type: 'postgresql',
	config: { type: 'postgresql', host: 'db.internal', port: 5433, database: 'orders', auth: { type: 'password', username: 'app', hasPassword: true } },
	tags: ['t1'],
	groupId: 'g1',
	favorite: true,
	readOnly: true,
	notes: 'prod',
	color: '#f00',
	icon: '🐘'
};

describe('getFormData by engine', () => {
	it('fills an empty new PostgreSQL form with its defaults', () => {
		const data = create('postgresql', { database: ' shop ', username: ' app ' }).getFormData();
		expect(data).toEqual({
			name: 'My PostgreSQL',
			type: 'postgresql',
			config: {
				type: 'postgresql',
				host: 'localhost',
				port: 5432,
				database: 'shop',
				auth: { type: 'password', username: 'app' },
				options: {}
			},
			tags: [],
			readOnly: false
		});
	});

	it('builds MongoDB from its connection string with the TLS part', () => {
		const model = create('mongodb', { connectionString: ' mongodb://u:p@h:27017/db ', sslMode: 'true' });
		expect(model.getFormData().config).toEqual({
			type: 'mongodb',
			connectionString: 'mongodb://u:p@h:27017/db',
			ssl: { mode: 'verify-full' }
		});
	});

	it('builds SQLite from its file and keeps stored fields in edit mode', () => {
		expect(create('sqlite', { filePath: ' /tmp/a.db ' }).getFormData().config).toEqual({
			mode: 'readwrite',
			foreignKeys: true,
			type: 'sqlite',
			filePath: '/tmp/a.db'
		});
		const model = edit({ type: 'sqlite', config: { type: 'sqlite', filePath: '/old.db', foreignKeys: false, busyTimeout: 5 } });
		model.edit('filePath', '/new.db');
		expect(model.getFormData().config).toEqual({
			mode: 'readwrite',
			foreignKeys: false,
			busyTimeout: 5,
			type: 'sqlite',
			filePath: '/new.db'
		});
	});

	it('copies the edited record\'s own fields in edit mode', () => {
		const data = edit(PG_STORED).getFormData();
		expect(data).toMatchObject({ name: 'Orders', tags: ['t1'], groupId: 'g1', favorite: true, readOnly: true, notes: 'prod', color: '#f00', icon: '🐘' });
		expect(data.config).toMatchObject({ host: 'db.internal', port: 5433, database: 'orders' });
	});

	it('builds the IAM forms, leaving out empty texts', () => {
		const keys = create('mysql', { authMethod: 'iamKeys', username: 'u', iamRegion: ' eu-west-1 ', iamAccessKeyId: 'AKIA1', iamSecretAccessKey: ' s ' });
		expect(keys.getFormData().config.auth).toEqual({ type: 'iam', username: 'u', region: 'eu-west-1', accessKeyId: 'AKIA1', secretAccessKey: ' s ' });
		const profile = create('postgresql', { authMethod: 'iamProfile', iamRegion: 'us-east-1', iamProfile: 'ops' });
		expect(profile.getFormData().config.auth).toEqual({ type: 'iam', region: 'us-east-1', profile: 'ops' });
	});
});

describe('password rule', () => {
	it.each<[string, () => ConnectionEditorModel, string | undefined, string | undefined]>([
		['new, typed, Save password off', () => create('postgresql', { password: 'pw' }), undefined, 'pw'],
		['new, typed, Save password on', () => create('postgresql', { password: 'pw', savePassword: true }), 'pw', 'pw'],
		['new, nothing typed', () => create('postgresql'), undefined, undefined],
		['edit, stored, unticked: removes it', () => { const m = edit(PG_STORED); m.edit('savePassword', false); return m; }, '', undefined],
		['edit, stored, ticked, empty field: keeps it', () => edit(PG_STORED), undefined, undefined],
		['edit, stored, ticked, new one typed', () => { const m = edit(PG_STORED); m.edit('password', 'new'); return m; }, 'new', 'new'],
		['edit, stored, unticked, new one typed: still removed', () => { const m = edit(PG_STORED); m.edit('password', 'n'); m.edit('savePassword', false); return m; }, '', 'n']
	])('%s', (_label, make, forSave, forTest) => {
		const model = make();
		expect(model.getFormData().config.auth?.password).toBe(forSave);
		expect(model.getFormData(true).config.auth?.password).toBe(forTest);
	});

	it('hands the typed password over for this run only when it is not saved', () => {
		expect(create('postgresql', { password: 'pw' }).runtimePassword()).toBe('pw');
		expect(create('postgresql', { password: 'pw', savePassword: true }).runtimePassword()).toBeNull();
		expect(create('postgresql').runtimePassword()).toBeNull();
	});
});

describe('TLS part', () => {
	const files = { ca: '', cert: '', key: '', keyPassword: '' };
	it.each<[string, string, boolean, Partial<typeof files>, unknown]>([
		['postgresql', 'auto', true, {}, undefined],
		['postgresql', 'disable', true, {}, { mode: 'disable' }],
		['postgresql', 'prefer', true, {}, { mode: 'prefer' }],
		['postgresql', 'require', false, {}, { mode: 'require' }],
		['cockroachdb', 'verify-full', false, { ca: '/ca.pem' }, { mode: 'verify-full', caCert: '/ca.pem' }],
		['postgresql', 'verify-ca', true, { cert: '/c.pem', key: '/k.pem', keyPassword: 'kp' }, { mode: 'verify-ca', clientCert: '/c.pem', clientKey: '/k.pem', clientKeyPassword: 'kp' }],
		['mysql', 'disabled', true, {}, { mode: 'disable' }],
		['mysql', 'preferred', true, {}, { mode: 'prefer' }],
		['mariadb', 'required', true, {}, { mode: 'require' }],
		['mysql', 'verify_ca', false, {}, { mode: 'verify-ca' }],
		['mysql', 'verify_identity', false, { keyPassword: 'ignored' }, { mode: 'verify-full' }],
		['mongodb', 'false', true, {}, { mode: 'disable' }],
		['mongodb', 'auto', true, {}, undefined],
		['mssql', 'false', true, {}, { mode: 'disable' }],
		['mssql', 'true', true, { ca: '/ca.pem' }, { mode: 'verify-ca', caCert: '/ca.pem' }],
		['mssql', 'true', true, {}, { mode: 'verify-full' }],
		['mssql', 'true', false, { ca: '/ca.pem' }, { mode: 'require', caCert: '/ca.pem' }],
		['mssql', 'strict', false, { ca: '/ca.pem' }, { mode: 'verify-ca', caCert: '/ca.pem' }],
		['mssql', 'strict', false, {}, { mode: 'verify-full' }],
		['redis', 'disable', true, {}, undefined],
		['redis', 'verify-full', false, { ca: '/ca.pem' }, { mode: 'verify-full', caCert: '/ca.pem' }],
		['redis', 'verify-ca', true, { cert: '/c.pem', key: '/k.pem', keyPassword: 'pw' },
			{ mode: 'verify-ca', clientCert: '/c.pem', clientKey: '/k.pem', clientKeyPassword: 'pw' }],
		['redis', 'require', true, {}, { mode: 'require' }],
		['sqlite', 'disable', true, {}, undefined],
		['oracle', 'enable', true, {}, undefined]
	])('%s %s (reject unauthorized %s)', (type, mode, reject, given, expected) => {
		expect(buildSsl(type, mode, { ...files, ...given }, reject)).toEqual(expected);
	});

	it('choosing a mode switches TLS on exactly for encrypting modes', () => {
		const model = create('postgresql');
		expect(model.sslMode).toBe('auto');
		model.edit('sslMode', 'require');
		expect(model.sslEnabled).toBe(true);
		model.edit('sslMode', 'disable');
		expect(model.sslEnabled).toBe(false);
	});

	it('another engine from the picker starts with its own default mode', () => {
		const model = create('postgresql', { sslMode: 'verify-full' });
		model.handleBack();
		model.handleTypeSelect('mysql');
		expect([model.sslMode, model.sslEnabled]).toEqual(['auto', false]);
		// A new SQL Server connection encrypts and verifies the server.
		model.edit('sslRejectUnauthorized', false);
		model.handleBack();
		model.handleTypeSelect('mssql');
		expect([model.sslMode, model.sslEnabled, model.sslRejectUnauthorized]).toEqual(['true', true, true]);
	});

	it.each<[string, Record<string, unknown>, string, boolean, boolean]>([
		['postgresql', { ssl: { mode: 'verify-full', caCert: '/ca' } }, 'verify-full', true, true],
		['postgresql', { ssl: { mode: 'disable' } }, 'disable', false, false],
		['mysql', { ssl: { mode: 'prefer' } }, 'preferred', true, false],
		['mariadb', { ssl: { mode: 'verify-full' } }, 'verify_identity', true, true],
		['mysql', { ssl: { mode: 'disable' } }, 'disabled', false, false],
		['redis', { ssl: { mode: 'require' } }, 'require', true, false],
		['redis', { ssl: { mode: 'prefer' } }, 'require', true, false],
		['redis', { ssl: { mode: 'verify-full', caCert: '/ca' } }, 'verify-full', true, true],
		['mssql', { ssl: { mode: 'verify-ca' } }, 'true', true, true],
		['mongodb', { ssl: { mode: 'disable' } }, 'false', false, false],
		['postgresql', { sslMode: 'require', sslRootCert: '/root.pem' }, 'require', true, true],
		['mssql', { encrypt: true, trustServerCertificate: false }, 'strict', true, true],
		['mssql', { encrypt: true, trustServerCertificate: true }, 'true', true, true],
		// No TLS settings: encrypted, any certificate trusted, and saved so again.
		['mssql', {}, 'true', true, false],
		['mysql', {}, 'auto', false, true]
	])('loads %s %j as mode %s', (type, config, mode, enabled, reject) => {
		const model = edit({ type, config: { type, host: 'h', ...config } });
		expect([model.sslMode, model.sslEnabled, model.sslRejectUnauthorized]).toEqual([mode, enabled, reject]);
	});

	it('shows a client key file by its path and an inline key only as set, keeping it on save', () => {
		const byPath = edit({ type: 'postgresql', config: { type: 'postgresql', host: 'h', ssl: { mode: 'require', clientKey: '/certs/client.key' } } });
		expect([byPath.sslKeyPath, byPath.sslKeyIsSet]).toEqual(['/certs/client.key', false]);
		expect(byPath.getFormData().config.ssl?.clientKey).toBe('/certs/client.key');

		const inline = edit({ type: 'postgresql', config: { type: 'postgresql', host: 'h', ssl: { mode: 'require', hasClientKey: true } } });
		expect([inline.sslKeyPath, inline.sslKeyIsSet]).toEqual(['', true]);
		expect(inline.getFormData().config.ssl).not.toHaveProperty('clientKey');
	});
});

describe('SSH part', () => {
	it('sends the tunnel with only the secrets of its method', () => {
		const model = create('postgresql', {
			sshEnabled: true,
			sshHost: ' bastion ',
			sshUsername: 'ubuntu',
			sshAuthMethod: 'privateKey',
			sshPrivateKeyPath: ' ~/.ssh/id ',
			sshPassword: 'not-sent',
			sshKeepAlive: ''
		});
		expect(model.getFormData().config.sshTunnel).toEqual({
			enabled: true,
			host: 'bastion',
			port: 22,
			username: 'ubuntu',
			authMethod: 'privateKey',
			privateKeyPath: '~/.ssh/id'
		});
	});

	it('switches a stored tunnel off in edit mode', () => {
		const model = edit({
			type: 'postgresql',
			config: { host: 'h', sshTunnel: { enabled: true, host: 'b', port: 2222, username: 'u', authMethod: 'agent' } }
		});
		model.edit('sshEnabled', false);
		expect(model.getFormData().config.sshTunnel).toEqual({ enabled: false, host: 'b', port: 2222, username: 'u', authMethod: 'agent' });
		expect(create('postgresql').getFormData().config.sshTunnel).toBeUndefined();
	});
});

describe('validation', () => {
	it.each<[string, () => ConnectionEditorModel, Record<string, string>]>([
		[
			'an empty new PostgreSQL form',
			() => create('postgresql'),
			{ username: 'Username is required', database: 'Database name is required' }
		],
		['PostgreSQL with database and user', () => create('postgresql', { database: 'd', username: 'u' }), {}],
		['a tunnel without host', () => create('postgresql', { database: 'd', username: 'u', sshEnabled: true }), { host: 'Host is required' }],
		['edit with the port cleared', () => { const m = edit(PG_STORED); m.edit('port', ''); return m; }, { port: 'Port is required' }],
		['edit with port 70000', () => { const m = edit(PG_STORED); m.edit('port', '70000'); return m; }, { port: 'Port must be between 1 and 65535' }],
		['edit with port 0', () => { const m = edit(PG_STORED); m.edit('port', '0'); return m; }, { port: 'Port is required' }],
		['edit with the host cleared', () => { const m = edit(PG_STORED); m.edit('host', '  '); return m; }, { host: 'Host is required' }],
		['edit with the name cleared', () => { const m = edit(PG_STORED); m.edit('name', ''); return m; }, { name: 'Connection name is required' }],
		['Redis needs no user and no database', () => create('redis'), {}],
		['SQL Server needs a database', () => create('mssql', { username: 'sa' }), { database: 'Database name is required' }],
		['MongoDB without string', () => create('mongodb'), { connectionString: 'Connection string is required' }],
		['SQLite without file', () => create('sqlite'), { filePath: 'Database file is required' }],
		['SQLite with a relative path', () => create('sqlite', { filePath: 'data/shop.db' }), { filePath: 'Use the full path of the database file (starting with /)' }],
		['SQLite with a home-relative path', () => create('sqlite', { filePath: '~/shop.db' }), { filePath: 'Use the full path of the database file (starting with /)' }],
		['SQLite with a full path holding # and %', () => create('sqlite', { filePath: '/data/a#1 100%.db' }), {}],
		['Cassandra needs only host and port', () => create('cassandra'), {}]
	])('%s', (_label, make, errors) => {
		const model = make();
		expect(model.validateForm()).toBe(Object.keys(errors).length === 0);
		expect(model.errors).toEqual(errors);
	});

	it('typing clears that field’s error and the form-level one, and leaves the others', () => {
		const model = create('postgresql');
		model.validateForm();
		model.edit('username', 'u');
		expect(model.errors).toEqual({ database: 'Database name is required' });
		model.edit('database', 'd');
		expect(model.errors).toEqual({});
	});

	it('a refused save switches to the General pane', async () => {
		const model = create('postgresql');
		model.pane = 'organize';
		expect(await model.handleSave()).toBe(false);
		expect(model.pane).toBe('general');
	});
});

describe('save keeps an unsaved password for the run', () => {
	const filled = { host: 'db', database: 'shop', username: 'app', password: 'typed-pw' };
	it.each<[string, () => ConnectionEditorModel, boolean, [string, string][]]>([
		['a new connection saved without its password', () => create('postgresql', filled), false, [['new-id', 'typed-pw']]],
		['a new connection that stores its password', () => create('postgresql', filled), true, []],
		['an edit with the password typed again', () => {
			const m = edit(PG_STORED);
			m.edit('password', 'typed-pw');
			return m;
		}, false, [['c1', 'typed-pw']]],
		['an edit that leaves the password empty', () => edit(PG_STORED), false, []]
	])('%s', async (_label, make, store, kept) => {
		const model = make();
		model.savePassword = store;
		const onKeepPassword = vi.fn(async () => {});
		model.handlers = { onSave: async () => ({ id: model.mode === 'edit' ? 'c1' : 'new-id' }), onKeepPassword };
		expect(await model.handleSave()).toBe(true);
		expect(onKeepPassword.mock.calls).toEqual(kept);
	});

	it('a failure to keep the password does not fail the save', async () => {
		const model = create('postgresql', filled);
		model.handlers = { onSave: async () => ({ id: 'x' }), onKeepPassword: async () => Promise.reject(new Error('gone')) };
		expect(await model.handleSave()).toBe(true);
	});
});

describe('isDirty', () => {
	it('is false for an untouched form and true once something is typed', () => {
		const fresh = create('postgresql');
		expect(fresh.isDirty).toBe(false);
		fresh.edit('name', 'x');
		expect(fresh.isDirty).toBe(true);
		const opened = edit(PG_STORED);
		expect(opened.isDirty).toBe(false);
		opened.edit('password', 'p');
		expect(opened.isDirty).toBe(true);
	});

	it('an engine list with nothing typed has nothing to lose', () => {
		const model = new ConnectionEditorModel();
		model.reset('create');
		expect(model.isDirty).toBe(false);
	});
});

describe('test', () => {
	it.each<[string, unknown, Record<string, string>]>([
		['password authentication failed for user', { code: 'CONN_012', message: 'FATAL: password authentication failed for user "app"', category: 'CONNECTION' }, { username: 'Check credentials', password: 'Check credentials' }],
		['database missing', { code: 'CONN_020', message: 'database "x" does not exist', category: 'CONNECTION' }, { database: 'Database not found' }],
		['resource category', { code: 'RES_001', message: 'gone', category: 'RESOURCE' }, { database: 'Database not found' }],
		['connection refused', 'connect ECONNREFUSED 127.0.0.1:1', { host: 'Unable to connect', port: 'Check host/port' }],
		['connection category', { code: 'CONN_011', message: 'timeout', category: 'CONNECTION' }, { host: 'Unable to connect', port: 'Check host/port' }],
		['anything else', { code: 'SYS_001', message: 'weird', category: 'SYSTEM' }, {}]
	])('marks fields for %s', (_label, error, fields) => {
		expect(classifyTestError(error)).toEqual(fields);
	});

	it('shows the outcome and sends the test variant of the data', async () => {
		const onTestConnection = vi.fn(async () => true);
		const model = edit(PG_STORED);
		model.handlers = { onTestConnection };
		await model.handleTest();
		expect(model.testResult).toEqual({ success: true, message: TEST_OK });
		const [data, testId, connectionId] = onTestConnection.mock.calls[0] as unknown as [{ config: { auth: object } }, string, string];
		expect(testId).toMatch(/^test_[0-9a-f-]{36}$/);
		expect(connectionId).toBe('c1');
		expect(data.config.auth).toEqual({ type: 'password', username: 'app' });
		expect(model.paneStatus('general')).toBe('valid');
	});

	it('changing the host during a test cancels it with no result; renaming lets it finish', async () => {
		let finish: (ok: boolean) => void = () => {};
		const onCancelTest = vi.fn();
		const model = create('redis');
		model.handlers = { onTestConnection: () => new Promise((r) => (finish = r)), onCancelTest };
		const first = model.handleTest();
		const firstId = model.testId;
		model.edit('host', 'elsewhere');
		finish(true);
		await first;
		expect(model.testResult).toBeNull();
		expect(model.isTesting).toBe(false);
		expect(onCancelTest).toHaveBeenCalledWith(firstId);

		const second = model.handleTest();
		model.edit('name', 'Cache');
		finish(true);
		await second;
		expect(model.testResult?.message).toBe(TEST_OK);
	});

	it('Cancel Test says so and tells the host', async () => {
		const onCancelTest = vi.fn(async () => {
			throw new Error('ignored');
		});
		const model = create('redis');
		model.handlers = { onTestConnection: () => new Promise(() => {}), onCancelTest };
		void model.handleTest();
		model.cancelTest();
		expect(model.testResult).toEqual({ success: false, message: TEST_CANCELLED });
		expect(onCancelTest).toHaveBeenCalledTimes(1);
	});
});

describe('URL import into the form', () => {
	it.each([
		['rediss://:secret@cache.local', 'verify-full'],
		['rediss://:secret@cache.local#insecure', 'require']
	])('%s over a PostgreSQL form gives Redis with TLS %s', (url, mode) => {
		const model = create('postgresql');
		const parsed = parseDatabaseUrl(url);
		if (!parsed?.ok) throw new Error('expected a parse');
		model.initializeFromUrl({ name: 'Cache', type: parsed.value.engine, config: parsed.value.config });
		expect([model.selectedType, model.port, model.sslEnabled, model.sslMode]).toEqual(['redis', '6379', true, mode]);
		expect([model.password, model.savePassword, model.step]).toEqual(['secret', true, 'connection-form']);
	});
});

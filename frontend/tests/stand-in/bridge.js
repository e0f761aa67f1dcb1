// @ts-nocheck -- a plain script injected into pages as it stands; it is not part of the typed app.
/*
 * A stand-in for the desktop shell's page bridge (window.__KORVANEST__), for
 * looking at the front end in a plain browser. It answers the commands the
 * connection screens send from an in-memory library, records every call, and
 * lets a driver fire native events.
 *
 * Load it before the page's own scripts (a browser driver's "init script").
 * Optional set-up, also before the page loads:
 *   window.__KORVANEST_FIXTURE__ = { library: 'empty' | 'grouped', platform: 'linux', recent: [ids] }
 * From a driver afterwards:
 *   window.__standIn.emit('ssh-host-key-prompt', { requestId, host, port, fingerprint })
 *   window.__standIn.calls            // [{ name, args }]
 *   window.__standIn.clipboard        // last text written
 */
(() => {
	'use strict';
	if (window.__KORVANEST__) return;
	const fixture = window.__KORVANEST_FIXTURE__ || {};
	// Connections opened earlier, as the recent list in local storage keeps them.
	if (Array.isArray(fixture.recent)) {
		try { localStorage.setItem('korvanest:recent-connections', JSON.stringify(fixture.recent)); } catch (error) { /* private mode */ }
	}
	const now = Date.now();
	const iso = (msAgo) => new Date(now - msAgo).toISOString();
	const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
	const fail = (code, message, category) => ({ code, message, category });

	let seq = 0;
	const nextId = (prefix) => `${prefix}-${++seq}`;

	function conn(id, name, type, config, extra = {}) {
		return {
			id, name, type, config: { type, ...config }, groupId: null, color: null, icon: null,
			favorite: false, readOnly: false, notes: null, tags: [], status: 'inactive',
			lastConnected: null, orderIndex: 0, createdAt: iso(86400000 * 30), updatedAt: iso(86400000), ...extra
		};
	}

	const tags = [
		{ id: 'tag-prod', label: 'prod', color: '#ef4444' },
		{ id: 'tag-analytics', label: 'analytics', color: '#8b5cf6' },
		{ id: 'tag-cache', label: 'cache', color: '#f59e0b' },
		{ id: 'tag-local', label: 'local', color: '#22c55e' }
	];

	const groups = [
		{ id: 'grp-prod', name: 'Production', description: 'Live systems', parentId: null, order: 1, expanded: true, color: null },
		{ id: 'grp-eu', name: 'EU region', parentId: 'grp-prod', order: 0, expanded: true, color: null },
		{ id: 'grp-staging', name: 'Staging', parentId: null, order: 2, expanded: false, color: null },
		{ id: 'grp-local', name: 'Local development', parentId: null, order: 3, expanded: true, color: null }
	];

	const connections = fixture.library === 'empty' ? [] : [
		conn('c-orders', 'orders-primary', 'postgresql',
			{ host: 'orders.db.internal', port: 5432, database: 'orders', auth: { type: 'password', username: 'app', hasPassword: true }, ssl: { mode: 'verify-full' } },
			{ groupId: 'grp-prod', tags: ['tag-prod'], favorite: true, lastConnected: iso(120000), status: 'active' }),
		conn('c-billing', 'billing', 'mysql',
			{ host: 'billing.db.internal', port: 3306, database: 'billing', auth: { type: 'password', username: 'billing_ro' } },
			{ groupId: 'grp-prod', tags: ['tag-prod', 'tag-analytics'], lastConnected: iso(3600000 * 5) }),
		conn('c-eu-warehouse', 'warehouse-eu', 'postgresql',
			{ host: 'wh.eu-west-1.internal', port: 5432, database: 'warehouse', auth: { type: 'password', username: 'analyst' },
				sshTunnel: { enabled: true, host: 'bastion.eu.example.com', port: 22, username: 'ops', authMethod: 'agent' } },
			{ groupId: 'grp-eu', tags: ['tag-analytics', 'tag-prod', 'tag-cache'] }),
		conn('c-sessions', 'sessions-cache', 'redis',
			{ host: 'cache.internal', port: 6379, db: 2 },
			{ groupId: 'grp-prod', tags: ['tag-cache'], lastConnected: iso(86400000 * 2) }),
		conn('c-stage-api', 'api-staging', 'mariadb',
			{ host: 'staging-db', port: 3306, database: 'api', auth: { type: 'password', username: 'api' } },
			{ groupId: 'grp-staging' }),
		conn('c-events', 'events', 'mongodb',
			{ connectionString: 'mongodb://reader:s3cret@mongo-1.internal:27017,mongo-2.internal:27017/events?replicaSet=rs0' },
			{ groupId: 'grp-staging' }),
		conn('c-local-pg', 'localhost', 'postgresql',
			{ host: 'localhost', port: 5432, database: 'dev', auth: { type: 'password', username: 'postgres' } },
			{ groupId: 'grp-local', tags: ['tag-local'], lastConnected: iso(600000) }),
		conn('c-sample', 'Sample Database', 'sqlite',
			{ mode: 'readwrite', foreignKeys: true, filePath: '/home/dev/.local/share/com.korvanest.desktop/sample.db' },
			{ orderIndex: 0, lastConnected: iso(86400000 * 9) }),
		conn('c-scratch', 'scratch.sqlite', 'sqlite',
			{ filePath: '/home/dev/projects/experiments/data/2026/january/very-long-folder-name/scratch.sqlite' },
			{ orderIndex: 5 })
	];

	// A small catalogue for the workspace: customers (keyed by id) and a key-less log table.
	const workspaceTables = [
		{ name: 'customers', schema: 'public', type: 'table', isSystem: false, rowCount: null, size: null },
		{ name: 'orders', schema: 'public', type: 'table', isSystem: false, rowCount: null, size: null },
		{ name: 'audit_log', schema: 'public', type: 'table', isSystem: false, rowCount: null, size: null },
		{ name: 'daily_revenue', schema: 'reporting', type: 'view', isSystem: false, rowCount: null, size: null }
	];
	const col = (name, type, extra = {}) => ({ name, type, kind: { group: 'variant' }, editability: 'native', nullable: true, primaryKey: false, unique: false, autoIncrement: false, ...extra });
	const cities = ['Lisbon', 'Oslo', 'Kraków', 'Austin', 'Osaka', 'Nairobi', 'Lima', 'Ghent'];
	const tableData = {
		customers: {
			key: ['id'],
			columns: [col('id', 'integer', { nullable: false, primaryKey: true, autoIncrement: true }), col('name', 'text'), col('email', 'text'), col('city', 'text'), col('credit_limit', 'numeric(10,2)'), col('active', 'boolean'), col('created_at', 'timestamp with time zone')],
			rows: Array.from({ length: 1200 }, (_, i) => [i + 1, `Customer ${i + 1}`, i % 7 === 3 ? null : `customer${i + 1}@example.com`, cities[i % cities.length], i % 5 === 0 ? null : String((i * 37) % 5000) + '.00', i % 4 !== 0, new Date(Date.UTC(2025, i % 12, (i % 27) + 1, 9, 30)).toISOString()])
		},
		orders: {
			key: ['id'],
			columns: [col('id', 'bigint', { nullable: false, primaryKey: true }), col('customer_id', 'integer'), col('status', 'text'), col('total', 'numeric(12,2)'), col('placed_at', 'timestamp')],
			rows: Array.from({ length: 10000 }, (_, i) => [String(i + 1), (i * 13) % 1200 + 1, ['open', 'paid', 'shipped', 'cancelled'][i % 4], ((i * 7919) % 100000) / 100, new Date(Date.UTC(2025, 0, 1) + i * 3600000).toISOString()])
		},
		audit_log: {
			key: null,
			columns: [col('at', 'timestamp'), col('actor', 'text'), col('action', 'text')],
			rows: Array.from({ length: 40 }, (_, i) => [new Date(Date.UTC(2025, 5, 1) + i * 60000).toISOString(), ['ann', 'bob', 'cid'][i % 3], i % 2 ? 'login' : 'update'])
		}
	};

	function resultOf(columns, rows, extra = {}) {
		return { contractVersion: 1, columns, rows, rowKeys: rows.map((_, i) => String(i)), totalRows: rows.length, rowsInPage: rows.length, page: 0, pageSize: 0, warnings: [], kind: 'read', isReadOnly: true, executionTime: 12, ...extra };
	}

	// Answers the statements the workspace builds (and a few typed by hand) from the tables above.
	function runStatement(sql, options) {
		const text = sql.trim();
		const params = (options.params || []).map((p) => p.value);
		const limit = options.autoLimit && options.autoLimit.mode === 'explicit' ? options.autoLimit.value : null;
		const offset = options.offset || 0;
		const from = /FROM\s+(?:"(\w+)"\.)?"?(\w+)"?/i.exec(text);
		const data = from && tableData[from[2]];
		if (/^select\s+count\(\*\)/i.test(text)) {
			const inner = /FROM \(\n([\s\S]*)\n\) as subquery/.exec(text);
			const n = inner ? runStatement(inner[1], {}).rows.length : data ? data.rows.length : 0;
			return resultOf([col('count', 'bigint')], [[n]]);
		}
		if (/^(update|delete|insert)/i.test(text)) return resultOf([], [], { totalRows: 1, kind: 'write', isReadOnly: false, rowKeys: [] });
		if (/generate_series/i.test(text)) {
			const total = 10000;
			const start = offset;
			const end = Math.min(total, limit ? start + limit : total);
			const rows = [];
			for (let i = start; i < end; i++) rows.push([i + 1, `item-${String(i + 1).padStart(5, '0')}`, (i * 2654435761 % 1000000) / 100, ['north', 'south', 'east', 'west'][i % 4], i % 9 === 0 ? null : new Date(Date.UTC(2025, 0, 1) + i * 60000).toISOString()]);
			return resultOf([col('n', 'integer'), col('label', 'text'), col('amount', 'numeric'), col('region', 'text'), col('seen_at', 'timestamptz')], rows, { estimatedCount: total });
		}
		if (!data) throw fail('QUERY_001', `relation "${from ? from[2] : text.slice(0, 20)}" does not exist`, 'QUERY');
		let rows = data.rows;
		const where = /WHERE (.*?)(?: ORDER BY| LIMIT| OFFSET|$)/i.exec(text);
		if (where) {
			const m = /"(\w+)"(?:::text)? (=|ILIKE) \$1/.exec(where[1]);
			if (m) {
				const ci = data.columns.findIndex((c) => c.name === m[1]);
				const needle = String(params[0]).replaceAll('%', '').toLowerCase();
				rows = rows.filter((r) => (m[2] === '=' ? String(r[ci]) === String(params[0]) : String(r[ci] ?? '').toLowerCase().includes(needle)));
			}
		}
		const order = /ORDER BY "(\w+)" (ASC|DESC)/i.exec(text);
		if (order) {
			const ci = data.columns.findIndex((c) => c.name === order[1]);
			rows = [...rows].sort((a, b) => (a[ci] > b[ci] ? 1 : a[ci] < b[ci] ? -1 : 0) * (order[2].toUpperCase() === 'DESC' ? -1 : 1));
		}
		const paged = /LIMIT (\d+) OFFSET (\d+)/i.exec(text);
		if (paged) rows = rows.slice(Number(paged[2]), Number(paged[2]) + Number(paged[1]));
		else if (limit) rows = rows.slice(offset, offset + limit);
		return resultOf(data.columns, rows);
	}

	const runtime = {};
	const version = { n: 10 };
	function setRuntime(id, state, errorMessage) {
		version.n += 1;
		runtime[id] = {
			connectionId: id, state, stateVersion: version.n, attemptCount: state === 'reconnecting' ? 2 : 0,
			leaseExpiry: null, lastPing: null, errorMessage: errorMessage || null, retryCount: 0, nextRetryAt: null,
			createdAt: iso(10000), updatedAt: new Date().toISOString()
		};
		return runtime[id];
	}
	if (fixture.library !== 'empty') {
		setRuntime('c-orders', 'connected');
		setRuntime('c-local-pg', 'connected');
		setRuntime('c-billing', 'error', 'connection refused (billing.db.internal:3306)');
		setRuntime('c-sessions', 'reconnecting');
	}

	const settings = { 'auto_limit.enabled': 'true', 'auto_limit.limit': '500' };
	const files = {};
	const calls = [];
	const listeners = new Map();
	const hostKeyWaits = new Map();

	function tree() {
		const byParent = (parentId) =>
			groups.filter((g) => (g.parentId || null) === parentId).map((g) => ({
				...clone(g),
				connections: clone(connections.filter((c) => c.groupId === g.id)),
				children: byParent(g.id)
			}));
		return { groups: byParent(null), ungroupedConnections: clone(connections.filter((c) => !c.groupId)) };
	}

	function emit(event, payload) {
		for (const handler of Array.from(listeners.get(event) || [])) {
			try { handler({ event, id: 0, payload: clone(payload) }); } catch (error) { setTimeout(() => { throw error; }); }
		}
	}

	function find(id) {
		const c = connections.find((x) => x.id === id);
		if (!c) throw fail('CONN_002', `Connection not found: ${id}`, 'CONNECTION');
		return c;
	}

	function withoutSecrets(config) {
		const out = clone(config) || {};
		if (out.auth && out.auth.password !== undefined) {
			out.auth.hasPassword = out.auth.password !== '';
			delete out.auth.password;
		}
		if (out.sshTunnel && out.sshTunnel.password !== undefined) {
			out.sshTunnel.hasPassword = true;
			delete out.sshTunnel.password;
		}
		return out;
	}

	const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

	const commands = {
		app_get_version: () => '0.10.0',
		settings_list: () => clone(settings),
		settings_get: ({ key }) => (key in settings ? { key, value: settings[key] } : null),
		settings_set: ({ key, value }) => { settings[key] = String(value); return null; },
		settings_delete: ({ key }) => { delete settings[key]; return null; },
		connections_get_tree: () => tree(),
		connections_tags_list: () => clone(tags),
		connections_tags_create: ({ data }) => { const t = { id: nextId('tag'), ...data }; tags.push(t); return clone(t); },
		connections_tags_update: ({ id, data }) => { const t = tags.find((x) => x.id === id); Object.assign(t, data); return clone(t); },
		connections_tags_delete: ({ id }) => { tags.splice(tags.findIndex((t) => t.id === id), 1); return null; },
		connections_list_runtime_info: () => clone(runtime),
		connections_create: ({ data }) => {
			const c = conn(nextId('conn'), data.name, data.type, withoutSecrets(data.config), { tags: data.tags || [], groupId: data.groupId || null });
			connections.push(c);
			return clone(c);
		},
		connections_update: ({ id, data }) => {
			const c = find(id);
			Object.assign(c, { name: data.name, type: data.type, config: withoutSecrets(data.config), tags: data.tags || [], groupId: data.groupId || null });
			return clone(c);
		},
		connections_patch: ({ id, data }) => { const c = find(id); Object.assign(c, data); return clone(c); },
		connections_delete: ({ id }) => { find(id); connections.splice(connections.findIndex((c) => c.id === id), 1); return null; },
		connections_duplicate: ({ id, targetGroupId }) => {
			const c = clone(find(id));
			c.id = nextId('conn');
			c.name = `${c.name} (copy)`;
			if (targetGroupId !== undefined) c.groupId = targetGroupId || null;
			connections.push(c);
			return clone(c);
		},
		connections_toggle_favorite: ({ id }) => { const c = find(id); c.favorite = !c.favorite; return null; },
		connections_move_to_group: ({ connectionId, targetGroupId }) => { find(connectionId).groupId = targetGroupId || null; return null; },
		connections_url: ({ id }) => {
			const c = find(id);
			const cfg = c.config || {};
			if (c.type === 'sqlite') return `sqlite:${cfg.filePath}`;
			if (cfg.connectionString) return cfg.connectionString;
			const user = cfg.auth && cfg.auth.username ? `${cfg.auth.username}:decrypted-secret@` : '';
			return `${c.type}://${user}${cfg.host || 'localhost'}:${cfg.port || ''}/${cfg.database || ''}`;
		},
		connections_groups_create: ({ data }) => {
			const g = { id: nextId('grp'), name: data.name, description: data.description || null, parentId: data.parentId || null, order: groups.length + 10, expanded: true };
			groups.push(g);
			return clone(g);
		},
		connections_groups_update: ({ id, data }) => { Object.assign(groups.find((g) => g.id === id), data); return null; },
		connections_groups_delete: ({ id }) => {
			const doomed = new Set([id]);
			for (let grew = true; grew;) {
				grew = false;
				for (const g of groups) if (g.parentId && doomed.has(g.parentId) && !doomed.has(g.id)) { doomed.add(g.id); grew = true; }
			}
			for (let i = groups.length - 1; i >= 0; i--) if (doomed.has(groups[i].id)) groups.splice(i, 1);
			for (let i = connections.length - 1; i >= 0; i--) if (doomed.has(connections[i].groupId)) connections.splice(i, 1);
			return null;
		},
		connections_groups_move: ({ groupId, targetIndex }) => { groups.find((g) => g.id === groupId).order = targetIndex; return null; },
		connections_ensure_sample_db: () => '/home/dev/.local/share/com.korvanest.desktop/sample.db',
		connections_export: () => JSON.stringify({ version: 1, encryption: { kdf: 'stand-in' }, data: 'c3RhbmQtaW4=' }),
		connections_import: ({ password }) => {
			if (password !== 'correct') throw fail('ENC_002', 'Decryption failed', 'ENCRYPTION');
			return { connectionsImported: 2, connectionsSkipped: 1, connectionsOverwritten: 0, groupsCreated: 1, tagsImported: 0, warnings: [] };
		},
		connections_test_config: async ({ data }) => {
			await delay(fixture.testDelayMs ?? 300);
			const host = (data.config && data.config.host) || '';
			if (host.includes('wrong-password')) throw fail('CONN_012', 'FATAL: password authentication failed for user "app"', 'CONNECTION');
			if (host.includes('unreachable')) throw fail('CONN_011', 'could not connect to server: Connection refused', 'CONNECTION');
			return true;
		},
		connections_cancel_test: () => null,
		connections_set_runtime_password: () => null,
		connections_activate: ({ id }) => { find(id).status = 'active'; return null; },
		connections_deactivate: ({ id }) => { find(id).status = 'inactive'; return null; },
		connections_disconnect: ({ id }) => { emit('conn://status', setRuntime(id, 'disconnected')); return null; },
		connections_connect: async ({ id }) => {
			const c = find(id);
			emit('conn://status', setRuntime(id, 'connecting'));
			const tunnel = c.config && c.config.sshTunnel;
			if (tunnel && tunnel.enabled) {
				const requestId = nextId('hostkey');
				const answer = new Promise((resolve) => hostKeyWaits.set(requestId, resolve));
				emit('ssh-host-key-prompt', { requestId, host: tunnel.host, port: tunnel.port || 22, fingerprint: 'SHA256:q3V7ZJxYb5n0mJc9kYh1x3pUo7F6wQm2tLzR8aXy0cE' });
				if (!(await answer)) {
					emit('conn://status', setRuntime(id, 'error', 'Host key rejected'));
					throw fail('CONN_011', 'SSH host key was not trusted', 'CONNECTION');
				}
			}
			c.lastConnected = new Date().toISOString();
			emit('conn://status', setRuntime(id, 'connected'));
			return null;
		},
		ssh_host_key_respond: ({ requestId, trusted }) => {
			const resolve = hostKeyWaits.get(requestId);
			hostKeyWaits.delete(requestId);
			if (resolve) resolve(trusted === true);
			return null;
		},
		// --- workspace: databases, tables, structures and statements -----------------------------
		databases_list: () => ['orders', 'analytics', 'postgres'],
		connections_current_database: () => 'orders',
		connections_switch_database: () => null,
		tables_list: () => clone(workspaceTables),
		tables_get_estimated_count: ({ table }) => (table === 'customers' ? 1200 : 10000),
		schemas_get: () => ({ tables: workspaceTables.map((t) => ({ name: t.name, schema: t.schema, columns: (tableData[t.name] || { columns: [] }).columns.map((c) => ({ name: c.name, dataType: c.type })) })) }),
		structures_get_table: ({ table }) => {
			const name = String(table).split('.').pop();
			const data = tableData[name];
			if (!data) throw fail('SCHEMA_001', `Table not found: ${table}`, 'SCHEMA');
			return {
				type: 'Relational',
				data: {
					columns: data.columns.map((c) => ({ name: c.name, dataType: c.type, nullable: c.nullable, isPrimaryKey: !!c.primaryKey, isUnique: false })),
					indexes: data.key ? [{ name: `${name}_pkey`, columns: data.key, isUnique: true, isPrimary: true }] : [],
					foreignKeys: [], triggers: [], checkConstraints: [], tableProperties: null, isEditable: true
				}
			};
		},
		db_queries_cancel: () => null,
		db_queries_execute: async ({ query, options }) => {
			await delay(fixture.queryDelayMs ?? 40);
			const started = Date.now();
			try {
				const result = runStatement(String(query), options || {});
				emit('execution-log', { id: nextId('log'), tabId: options && options.tabId, statement: String(query), statementType: result.kind === 'write' ? 'UPDATE' : 'SELECT', database: (options && options.database) || 'orders', timestamp: new Date().toISOString(), isError: false, executionTimeMs: Date.now() - started + 12, rowCount: result.kind === 'write' ? null : result.rows.length, rowsAffected: result.kind === 'write' ? result.totalRows : null, errorMessage: null });
				return result;
			} catch (error) {
				emit('execution-log', { id: nextId('log'), tabId: options && options.tabId, statement: String(query), statementType: 'SELECT', database: (options && options.database) || 'orders', timestamp: new Date().toISOString(), isError: true, executionTimeMs: 3, rowCount: null, rowsAffected: null, errorMessage: error.message });
				throw error;
			}
		},
		'plugin:window|is_maximized': () => false,
		'plugin:window|minimize': () => null,
		'plugin:window|maximize': () => null,
		'plugin:window|unmaximize': () => null,
		'plugin:window|close': () => null,
		'plugin:window|start_dragging': () => null,
		'plugin:window|set_theme': () => null,
		'plugin:clipboard-manager|write_text': ({ text }) => { standIn.clipboard = text; return null; },
		'plugin:clipboard-manager|read_text': () => standIn.clipboard || '',
		'plugin:dialog|open': () => standIn.nextOpenPath,
		'plugin:dialog|save': () => standIn.nextSavePath,
		'plugin:dialog|message': () => true,
		'plugin:fs|read_text_file': ({ path }) => {
			if (!(path in files)) throw `forbidden path: ${path}`;
			return files[path];
		},
		'plugin:fs|write_text_file': ({ path, data }) => { files[path] = data; return null; },
		'plugin:opener|open_url': () => null
	};

	let nextChannel = 1;
	class Channel {
		constructor(onmessage) {
			this.id = nextChannel++;
			this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
		}
		toJSON() { return `__CHANNEL__:${this.id}`; }
		close() {}
	}

	const standIn = {
		calls,
		files,
		clipboard: '',
		nextOpenPath: null,
		nextSavePath: '/home/dev/korvanest-connections.json',
		emit,
		setRuntime: (id, state, message) => emit('conn://status', setRuntime(id, state, message)),
		commands
	};

	window.__standIn = standIn;
	window.__KORVANEST__ = Object.freeze({
		os: Object.freeze({ platform: fixture.platform || 'linux', version: '12', arch: 'x86_64' }),
		Channel,
		invoke(name, args) {
			const copy = clone(args || {});
			calls.push({ name, args: copy });
			const command = commands[name];
			if (!command) return Promise.reject(fail('SYS_001', `Unknown command: ${name}`, 'SYSTEM'));
			return Promise.resolve().then(() => command(copy)).then(clone);
		},
		listen(event, handler) {
			const set = listeners.get(event) || new Set();
			set.add(handler);
			listeners.set(event, set);
			return Promise.resolve(() => set.delete(handler));
		}
	});
})();

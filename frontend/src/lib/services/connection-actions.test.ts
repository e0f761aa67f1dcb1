import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { connectionsStore } from '$lib/stores/connections.svelte';
import { passwordPromptStore } from '$lib/stores/prompts.svelte';
import { resetReporting } from '$lib/client/invoke';
import {
	checkEnvelope,
	connectWithPasswordPrompt,
	exportFileName,
	forgetDeclinedPasswords,
	importConnectionsFromText,
	initializeConnections,
	prefetchConnectionTree,
	reloadConnectionTree,
	ensureSampleConnection
} from './connection-actions';

const conn = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id, type: 'postgresql', config: {}, ...extra });
const tree = {
	groups: [
		{ id: 'g1', name: 'Prod', connections: [conn('a')], children: [{ id: 'g2', name: 'EU', parentId: 'g1', connections: [conn('b')] }] },
		{ id: 'g3', name: 'Dev', connections: [] }
	],
	ungroupedConnections: [conn('c')]
};
const AUTH = { code: 'CONN_012', message: 'password authentication failed', category: 'CONNECTION' };

beforeEach(() => {
	connectionsStore.reset();
	forgetDeclinedPasswords();
	resetReporting();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('connection tree', () => {
	it('flattens groups parents first and finds connections anywhere', async () => {
		installFakeBridge({ connections_get_tree: () => tree });
		await reloadConnectionTree();
		expect(connectionsStore.connectionGroups.map((g) => g.id)).toEqual(['g1', 'g2', 'g3']);
		expect(connectionsStore.getConnectionById('b')?.id).toBe('b');
		connectionsStore.setSelectedConnectionId('b');
		expect(connectionsStore.selectedConnection?.id).toBe('b');
		expect(connectionsStore.selectedConnectionIds).toEqual(['b']);
	});
});

describe('start-up', () => {
	it('takes the tree asked for early once, then asks again', async () => {
		let asked = 0;
		installFakeBridge({ connections_get_tree: () => (++asked === 1 ? tree : { groups: [], ungroupedConnections: [conn('late')] }) });
		prefetchConnectionTree();
		prefetchConnectionTree(); // a second early ask reuses the first
		expect(asked).toBe(1);
		expect(connectionsStore.loaded).toBe(false);
		await initializeConnections();
		expect(asked).toBe(1);
		expect(connectionsStore.loaded).toBe(true);
		expect(connectionsStore.allConnections.map((c) => c.id)).toEqual(['c', 'a', 'b']);
		await initializeConnections();
		expect(asked).toBe(2);
		expect(connectionsStore.allConnections.map((c) => c.id)).toEqual(['late']);
	});

	it("takes the page's own early ask before asking again", async () => {
		let asked = 0;
		const fake = installFakeBridge({ connections_get_tree: () => (++asked, tree) });
		const page = window as unknown as { __KORVANEST_EARLY_TREE__?: unknown };
		page.__KORVANEST_EARLY_TREE__ = Promise.resolve({ groups: [], ungroupedConnections: [conn('early')] });
		prefetchConnectionTree();
		expect(asked).toBe(0);
		expect(page.__KORVANEST_EARLY_TREE__).toBeUndefined(); // taken once
		await initializeConnections();
		expect(connectionsStore.allConnections.map((c) => c.id)).toEqual(['early']);
		prefetchConnectionTree();
		await initializeConnections();
		expect(asked).toBe(1);
		expect(connectionsStore.allConnections.map((c) => c.id)).toEqual(['c', 'a', 'b']);
		expect(fake.invoke).toHaveBeenCalledTimes(1);
	});

	it('reports an early failure as a failed load', async () => {
		installFakeBridge({
			connections_get_tree: () => {
				throw { code: 'SYS_002', message: 'disk I/O error', category: 'SYSTEM' };
			}
		});
		prefetchConnectionTree();
		await initializeConnections();
		expect(connectionsStore.error).toBe('Failed to load connections');
		expect(connectionsStore.loaded).toBe(false);
		expect(connectionsStore.isLoading).toBe(false);
	});
});

describe('connect with the password prompt', () => {
	it('asks once after an authentication failure and retries with the typed password', async () => {
		const connects: unknown[] = [];
		installFakeBridge({
			connections_get_tree: () => tree,
			connections_connect: (args) => {
				connects.push(args);
				if (connects.length === 1) throw AUTH;
			}
		});
		await reloadConnectionTree();
		const pending = connectWithPasswordPrompt('a');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		expect(passwordPromptStore.connection?.id).toBe('a');
		passwordPromptStore.submit('s3cret');
		await pending;
		expect(connects).toEqual([{ id: 'a' }, { id: 'a', password: 's3cret' }]);
	});

	it('a cancelled prompt says that no password was given, with the first error; no attempt follows', async () => {
		const connects: unknown[] = [];
		installFakeBridge({
			connections_get_tree: () => tree,
			connections_connect: (args) => {
				connects.push(args);
				throw AUTH;
			}
		});
		await reloadConnectionTree();
		const pending = connectWithPasswordPrompt('a');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		passwordPromptStore.cancel();
		await expect(pending).rejects.toMatchObject({
			code: AUTH.code,
			message: 'Not connected: no password was given. Without one the server answered: password authentication failed'
		});
		// Connecting again asks first: Cancel there tries nothing, a password is tried once.
		const again = connectWithPasswordPrompt('a');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		passwordPromptStore.cancel();
		await expect(again).rejects.toMatchObject({ code: 'CONN_012' });
		expect(connects).toEqual([{ id: 'a' }]);
		const typed = connectWithPasswordPrompt('a');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		passwordPromptStore.submit('pw');
		await expect(typed).rejects.toBe(AUTH);
		expect(connects).toEqual([{ id: 'a' }, { id: 'a', password: 'pw' }]);
	});

	it.each([
		['the authentication code', AUTH, true],
		['a connect failure with the authentication code', {
			code: 'CONN_012',
			message: 'Failed to create provider: [CONN_012] Failed to create connection pool: fe_sendauth: no password supplied',
			category: 'CONNECTION'
		}, true],
		['a connect failure with another code', {
			code: 'CONN_001',
			message: 'Failed to create provider: [CONN_001] Failed to create connection pool: Connection refused',
			category: 'CONNECTION'
		}, false],
		['the authentication code only inside the text', {
			code: 'CONN_009',
			message: 'Failed to create provider: [CONN_012] x',
			category: 'CONNECTION'
		}, false]
	])('reads %s as an authentication failure or not', async (_what, failure, prompts) => {
		installFakeBridge({ connections_get_tree: () => tree, connections_connect: () => { throw failure; } });
		await reloadConnectionTree();
		const pending = connectWithPasswordPrompt('a');
		if (prompts) {
			await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
			passwordPromptStore.cancel();
			await expect(pending).rejects.toMatchObject({ code: failure.code, message: expect.stringContaining(failure.message) });
		} else await expect(pending).rejects.toBe(failure);
		expect(passwordPromptStore.open).toBe(false);
	});

	it('other failures are rethrown without a prompt', async () => {
		const refused = { code: 'CONN_011', message: 'refused', category: 'CONNECTION' };
		installFakeBridge({ connections_get_tree: () => tree, connections_connect: () => { throw refused; } });
		await reloadConnectionTree();
		await expect(connectWithPasswordPrompt('a')).rejects.toBe(refused);
		expect(passwordPromptStore.open).toBe(false);
	});
});

describe('sample database', () => {
	it('reuses a SQLite connection to the sample file, else creates one', async () => {
		const created: unknown[] = [];
		const sample = conn('s', { type: 'sqlite', config: { filePath: '/data/sample.db' } });
		let connections = [sample];
		installFakeBridge({
			connections_ensure_sample_db: () => '/data/sample.db',
			connections_get_tree: () => ({ groups: [], ungroupedConnections: connections }),
			connections_create: (args) => {
				created.push(args);
				return conn('new');
			}
		});
		await reloadConnectionTree();
		expect((await ensureSampleConnection()).id).toBe('s');
		connections = [];
		await reloadConnectionTree();
		expect((await ensureSampleConnection()).id).toBe('new');
		expect(created).toEqual([
			{
				data: {
					name: 'Sample Database',
					type: 'sqlite',
					config: { mode: 'readwrite', foreignKeys: true, type: 'sqlite', filePath: '/data/sample.db' },
					tags: []
				}
			}
		]);
	});
});

describe('connection import', () => {
	const good = JSON.stringify({ version: 1, encryption: {}, data: 'x' });
	it.each([
		['not JSON', '{', 'INVALID_FILE'],
		['an array', '[]', 'INVALID_FILE'],
		['no encryption', JSON.stringify({ version: 1, data: 'x' }), 'INVALID_FILE'],
		['a newer version', JSON.stringify({ version: 2, encryption: {}, data: 'x' }), 'NEWER_VERSION']
	])('refuses %s before sending anything', (_label, text, word) => {
		expect(() => checkEnvelope(text)).toThrow(word);
	});

	it.each([
		[{ code: 'ENC_002', message: 'bad', category: 'ENCRYPTION' }, 'WRONG_PASSWORD'],
		[{ code: 'ENC_005', message: 'bad', category: 'ENCRYPTION' }, 'CORRUPTED_DATA'],
		[{ code: 'IMPORT_001', message: 'disk full', category: 'IMPORT' }, 'disk full'],
		[{ code: 'IMPORT_001', message: '', category: 'IMPORT' }, 'INVALID_FILE']
	])('maps %j to %s', async (error, word) => {
		installFakeBridge({ connections_import: () => { throw error; } });
		await expect(importConnectionsFromText(good, 'pw')).rejects.toThrow(word);
	});

	it('sends the file text, the password and the strategy', async () => {
		const bridge = installFakeBridge({ connections_import: () => ({ connectionsImported: 1 }) });
		await importConnectionsFromText(good, 'pw', 'keep_both');
		expect(bridge.invoke).toHaveBeenCalledWith('connections_import', { envelopeJson: good, password: 'pw', strategy: 'keep_both' });
	});

	it('names the export file by the local date', () => {
		expect(exportFileName(new Date(2026, 0, 5))).toBe('korvanest-connections-2026-01-05.json');
	});
});

describe('connect failures and notices', () => {
	it('an authentication failure opens only the prompt; another failure is reported', async () => {
		const { notificationQueue } = await import('$lib/stores/notifications.svelte');
		notificationQueue.dismissAll();
		installFakeBridge({ connections_get_tree: () => tree, connections_connect: () => { throw AUTH; } });
		await reloadConnectionTree();
		const pending = connectWithPasswordPrompt('a');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		expect(notificationQueue.total).toBe(0);
		passwordPromptStore.cancel();
		await expect(pending).rejects.toMatchObject({ code: AUTH.code });
		forgetDeclinedPasswords();

		const timeout = { code: 'CONN_020', message: 'timed out', category: 'CONNECTION' };
		installFakeBridge({ connections_get_tree: () => tree, connections_connect: () => { throw timeout; } });
		await expect(connectWithPasswordPrompt('a')).rejects.toBe(timeout);
		expect(notificationQueue.current).toMatchObject({ title: 'Connection Error', description: 'timed out' });
	});
});

describe('copy as URL', () => {
	it.each([
		['a plain copy', false, { id: 'a' }],
		['a copy with the password', true, { id: 'a', includePassword: true }]
	])('%s asks the back end for exactly that', async (_, includePassword, expected) => {
		const { connectionService } = await import('./connection-service');
		const fake = installFakeBridge({ connections_url: () => 'postgresql://u@h:5432/d' });
		await connectionService.url('a', includePassword);
		expect(fake.invoke).toHaveBeenCalledWith('connections_url', expected);
	});
});

describe('events', () => {
	it('hands the listener what the shell sends: the name, the listener id and the payload', async () => {
		const { listen } = await import('$lib/client/events');
		const fake = installFakeBridge();
		const seen: unknown[] = [];
		const stop = await listen<{ n: number }>('e2e:ping', (event) => seen.push(event));
		fake.emit('e2e:ping', { n: 1 });
		stop();
		fake.emit('e2e:ping', { n: 2 });
		expect(seen).toEqual([{ event: 'e2e:ping', id: expect.any(Number), payload: { n: 1 } }]);
	});
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeBridge } from '$lib/native/bridge';
import { notificationQueue } from '$lib/stores/notifications.svelte';
import {
	checkResultContract,
	invokeCommand,
	invokeQuiet,
	invokeResult,
	reportFailure,
	resetReporting
} from './invoke';

function withBridge(invoke: NativeBridge['invoke']) {
	vi.stubGlobal('window', {
		__KORVANEST__: { invoke, listen: async () => () => {}, Channel: class {} }
	});
}

beforeEach(() => {
	resetReporting();
	notificationQueue.dismissAll();
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('the four ways', () => {
	const failure = { code: 'SCHEMA_002', message: 'no such table', category: 'SCHEMA' };

	it('sends the arguments without undefined members', async () => {
		const invoke = vi.fn(async () => 'ok');
		withBridge(invoke);
		await invokeQuiet('connections_connect', { id: 'a', password: undefined });
		expect(invoke).toHaveBeenCalledWith('connections_connect', { id: 'a' });
	});

	it('toasting reports and rethrows the same value', async () => {
		withBridge(() => Promise.reject(failure));
		await expect(invokeCommand('schemas_get')).rejects.toBe(failure);
		expect(notificationQueue.queue).toMatchObject([{ type: 'error', title: 'Schema Error', description: 'no such table' }]);
	});

	it('quiet rethrows without a notice', async () => {
		withBridge(() => Promise.reject(failure));
		await expect(invokeQuiet('schemas_get')).rejects.toBe(failure);
		expect(notificationQueue.total).toBe(0);
	});

	it('envelope never throws', async () => {
		withBridge(() => Promise.reject(failure));
		const result = await invokeResult('connections_import');
		expect(result.data).toBeNull();
		expect(result.error).toMatchObject({ code: 'SCHEMA_002', category: 'SCHEMA' });
		withBridge(async () => ({ connectionsImported: 2 }));
		expect(await invokeResult('connections_import')).toEqual({ data: { connectionsImported: 2 }, error: null });
	});

	it('fails at once outside the desktop shell, naming the command', async () => {
		vi.stubGlobal('window', {});
		await expect(invokeQuiet('connections_get_tree')).rejects.toThrow(/desktop runtime is not available.*connections_get_tree/);
		const { error } = await invokeResult('app_get_version');
		expect(error?.message).toMatch(/app_get_version/);
	});

	it('prefixes an Error rejection with the command name', async () => {
		withBridge(() => Promise.reject(new Error('channel closed')));
		await expect(invokeQuiet('tables_list')).rejects.toThrow('Command tables_list failed: channel closed');
	});
});

describe('reporting a failed command', () => {
	it('shows one notice per distinct message per second', () => {
		const error = { code: 'QUERY_001', message: 'syntax error', category: 'QUERY' };
		reportFailure('db_queries_execute', error, 10_000);
		reportFailure('db_queries_execute', error, 10_500);
		expect(notificationQueue.queue[0]?.count).toBe(1);
		reportFailure('db_queries_execute', error, 11_200);
		expect(notificationQueue.queue[0]?.count).toBe(2);
	});

	it.each([
		['a cancelled query', { code: 'QUERY_002', message: 'cancelled', category: 'QUERY' }],
		['a connection error the runtime state shows', { code: 'CONN_011', message: 'refused', category: 'CONNECTION' }],
		['a validation error', { code: 'VALID_001', message: 'bad', category: 'VALIDATION' }]
	])('shows no notice for %s', (_label, error) => {
		reportFailure('x', error, 1000);
		expect(notificationQueue.total).toBe(0);
	});

	it('turns a crash text into the internal-error notice', () => {
		reportFailure('connections_connect', 'panicked at src/x.rs', 1);
		expect(notificationQueue.current).toMatchObject({
			title: 'Error',
			description: 'An internal error occurred. The issue has been logged — please try again.'
		});
	});

	it.each([
		[
			'a failed connect: the engine message, its code apart',
			{ code: 'CONN_001', message: 'Failed to create provider: [CONN_001] Failed to create connection pool: Connection refused' },
			'Failed to create connection pool: Connection refused\nCode: CONN_001'
		],
		['any other failure as it is', { code: 'QUERY_001', message: 'Failed to create provider: none' }, 'Failed to create provider: none']
	])('words the notice of %s', (_label, failure, description) => {
		reportFailure('connections_connect', { ...failure, category: 'SYSTEM' }, 1);
		expect(notificationQueue.current?.description).toBe(description);
	});

	it('warns about a non-record failure at most once per 30 s', () => {
		const warn = vi.mocked(console.warn);
		reportFailure('a', 'boom', 0);
		reportFailure('a', 'boom', 29_000);
		expect(warn).toHaveBeenCalledTimes(1);
		reportFailure('a', 'boom', 30_000);
		expect(warn).toHaveBeenCalledTimes(2);
	});
});

describe('result contract', () => {
	it.each([
		[{ contractVersion: 1, rows: [] }, null],
		[{ rows: [] }, null],
		[{ contractVersion: 2 }, 'Query result contract version mismatch: app expects v1, backend sent v2. Please update the app.']
	])('%j', (result, failure) => {
		if (failure === null) expect(checkResultContract(result)).toBe(result);
		else expect(() => checkResultContract(result)).toThrow(failure);
	});
});

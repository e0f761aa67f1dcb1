import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { dropTable, renameTable, tableEntryKey, truncateOptionsFor, truncateTable } from './table-admin';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('table administration from the object list', () => {
	it('keys "a.b" in public apart from b in schema a', () => {
		const keys = [
			{ schema: 'public', name: 'a.b' },
			{ schema: 'a', name: 'b' },
			{ schema: null, name: 'a.b' },
			{ schema: 'public', name: 'f', signature: 'integer' },
			{ schema: 'public', name: 'f', signature: 'text' }
		].map(tableEntryKey);
		expect(new Set(keys).size).toBe(keys.length);
	});

	it('always sends the schema apart from the name, null where the engine has none', async () => {
		const sent: Record<string, unknown>[] = [];
		const record = (args: Record<string, unknown>) => {
			sent.push(args);
			return null;
		};
		installFakeBridge({ tables_drop: record, tables_rename: record, tables_truncate: record });
		await dropTable('c1', 'shop', { schema: 'public', name: 'a.b', type: 'table' });
		await dropTable('c1', 'shop', { schema: 'sales', name: 'v', type: 'view' });
		await renameTable('c1', 'shop', { schema: 'sales', name: 'orders' }, 'orders.2024');
		await truncateTable('c1', 'main', { name: 'a.b' });
		expect(sent).toEqual([
			{ connectionId: 'c1', databaseName: 'shop', schema: 'public', table: 'a.b', tableType: 'table', signature: null },
			{ connectionId: 'c1', databaseName: 'shop', schema: 'sales', table: 'v', tableType: 'view', signature: null },
			{ connectionId: 'c1', databaseName: 'shop', schema: 'sales', oldName: 'orders', newName: 'orders.2024' },
			{ connectionId: 'c1', databaseName: 'main', schema: null, table: 'a.b', options: { restartIdentity: false, cascade: false, disableFkChecks: false } }
		]);
	});

	it.each([
		['postgresql', ['restartIdentity', 'cascade'], { restartIdentity: true, cascade: true, disableFkChecks: false }],
		['cockroachdb', ['cascade'], { restartIdentity: false, cascade: true, disableFkChecks: false }],
		['mysql', ['disableFkChecks'], { restartIdentity: false, cascade: false, disableFkChecks: true }],
		['sqlite', [], { restartIdentity: false, cascade: false, disableFkChecks: false }]
	])('truncate on %s sends only the switches the engine offers', async (_engine, kinds, expected) => {
		// Every switch ticked (a stale state from another engine): only the offered ones go out.
		const chosen = { restartIdentity: true, cascade: true, disableFkChecks: true };
		const sent: Record<string, unknown>[] = [];
		installFakeBridge({ tables_truncate: (args: Record<string, unknown>) => (sent.push(args), null) });
		await truncateTable('c1', 'db', { name: 't' }, truncateOptionsFor(kinds, chosen));
		expect(sent[0]!.options).toEqual(expected);
	});
});

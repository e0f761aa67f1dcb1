import { beforeEach, describe, expect, it, vi } from 'vitest';
import { adapterFor } from '$lib/engines/registry';
import { toGridData } from '$lib/grid/grid-model';
import { buildCommitPlan, CommitError, heldTransaction, runCommitPlan, type ExecutedStatement } from './commit';
import { PendingEditStore, sameValue } from './pending-edits.svelte';
import { identityFromStructure, keyValuesOf, NO_KEY_MESSAGE, readOnlyReasonOf, rowKeyNamer, rowKeyOf, type ReadOnlyState } from './row-identity';
import { transactionMode } from './transaction-mode';

const pg = adapterFor('postgresql');
const target = {
	adapter: pg,
	table: { schema: 'public', name: 'people' },
	database: 'app',
	columns: [
		{ name: 'id', type: 'integer' },
		{ name: 'name', type: 'text' },
		{ name: 'note', type: 'text' }
	]
};

// Two pages of a table keyed by id: the same positions hold other rows.
const page1 = toGridData({
	columns: [{ name: 'id' }, { name: 'name' }, { name: 'note' }],
	rows: [
		[1, 'Ann', null],
		[2, 'Bob', 'x']
	]
});
const page2 = toGridData({
	columns: [{ name: 'id' }, { name: 'name' }, { name: 'note' }],
	rows: [
		[51, 'Cid', null],
		[52, 'Dee', 'y']
	]
});
const identity = { columns: ['id'], source: 'primary key' as const };
const rowIdOf = (row: unknown[]) => rowKeyOf(keyValuesOf(row, page1.columns, identity));

describe('row identity', () => {
	it.each([
		['primary key from the indexes', { indexes: [{ columns: ['a', 'b'], isPrimary: true, isUnique: true }] }, ['a', 'b']],
		['primary key from the columns', { columns: [{ name: 'id', isPrimaryKey: true, nullable: false }] }, ['id']],
		[
			'a unique index over non-null columns',
			{ columns: [{ name: 'email', nullable: false }], indexes: [{ columns: ['email'], isUnique: true }] },
			['email']
		],
		['no unique index over a nullable column', { columns: [{ name: 'email', nullable: true }], indexes: [{ columns: ['email'], isUnique: true }] }, null],
		['no partial unique index', { columns: [{ name: 'e', nullable: false }], indexes: [{ columns: ['e'], isUnique: true, condition: 'e > 0' }] }, null],
		// The old rule guessed an id-like name or the first five columns; a column named id is no key.
		['no key: nothing to edit by', { columns: [{ name: 'id', nullable: true }, { name: 'name' }] }, null]
	])('%s', (_name, structure, columns) => {
		expect(identityFromStructure(structure)?.columns ?? null).toEqual(columns);
	});
	it('falls back to the key flags the result carries, and needs the key columns on the page', () => {
		const cols = toGridData({ columns: [{ name: 'k', primaryKey: true }, { name: 'v' }] }).columns;
		expect(identityFromStructure(null, cols)?.columns).toEqual(['k']);
		expect(identityFromStructure({ columns: [{ name: 'hidden', isPrimaryKey: true }] }, cols)).toBeNull();
	});
	it.each([
		['one integer key', ['id'], [7, 'x']],
		['two keys, text with quotes and a backslash', ['b', 'id'], [1, 'say "hi" \\ \u2028']],
		['NULL and a missing value', ['b', 'id'], [null, undefined]],
		['a key column the page lacks', ['id', 'gone'], [3, 'x']],
		['a name that reads as an index', ['b', '10'], [1, 2]],
		['a name given twice', ['id', 'id'], [4, 'x']],
		['documents and numbers as text', ['b', 'id'], [{ a: [1, 2] }, '12345678901234567890']]
	])('names many rows as one at a time would: %s', (_name, key, row) => {
		const columns = toGridData({ columns: [{ name: 'id' }, { name: 'b' }, { name: '10' }] }).columns;
		const identity = { columns: key, source: 'primary key' as const };
		const full = [...row, 'ten'];
		expect(rowKeyNamer(columns, identity)(full)).toBe(rowKeyOf(keyValuesOf(full, columns, identity)));
	});
});

describe('why a table view cannot be edited', () => {
	const keyed: ReadOnlyState = {
		rowEditing: true,
		shown: true,
		readOnlyConnection: false,
		objectType: 'table',
		identity,
		identityKnown: true,
		canEdit: true
	};
	it.each<[string, Partial<ReadOnlyState>, string | null]>([
		['a keyed table: nothing to say', {}, null],
		// The page is shown before the structure is read: the key is not known yet, so no
		// notice comes and goes above the grid (moving the headers under the pointer).
		['the structure still being read', { identity: null, identityKnown: false }, null],
		['the structure read, and no key in it', { identity: null }, NO_KEY_MESSAGE],
		['a view, before its structure is read', { objectType: 'view', identity: null, identityKnown: false }, 'This is a view: its rows cannot be edited here.'],
		['a materialized view', { objectType: 'materialized_view', identity: null }, 'This is a materialized view: its rows cannot be edited here.'],
		['another tab holds the edits', { canEdit: false }, 'Another tab holds unsaved edits; commit or discard them there first.'],
		['no page yet', { shown: false, identity: null }, null],
		['a read-only connection says so in its toolbar', { readOnlyConnection: true, identity: null }, null],
		['an engine without row editing', { rowEditing: false, identity: null }, null]
	])('%s', (_name, change, reason) => {
		expect(readOnlyReasonOf({ ...keyed, ...change })).toBe(reason);
	});
});

describe('pending edits', () => {
	let store: PendingEditStore;
	beforeEach(() => (store = new PendingEditStore()));

	it('null stays null: the editor opens empty, an untouched NULL cell records nothing', () => {
		const row = page1.rows[0]!;
		store.startEdit(rowIdOf(row), 'note', row[2], 'text', { id: 1 });
		expect(store.editingValue).toBe('');
		store.stopEdit(true, 'tab-a');
		expect(store.hasChanges).toBe(false);
	});

	it.each([
		[null, null, true],
		[null, '', false],
		[5, '5', true],
		['5', '5.0', false],
		[{ a: 1, b: 2 }, '{"b":2,"a":1}', true],
		['x', 'y', false],
		[true, 'true', true]
	])('same value %o ~ %o is %s', (a, b, same) => {
		expect(sameValue(a, b)).toBe(same);
	});

	it('an edit on page 1, then page 2, then commit changes the right rows', () => {
		const ann = page1.rows[0]!;
		store.updateCell(rowIdOf(ann), keyValuesOf(ann, page1.columns, identity), 'name', 'Ann', 'Anna', 'tab-a');
		// The user pages on; the first position now holds another row, which shows no change.
		const cid = page2.rows[0]!;
		expect(store.hasCellChange(rowIdOf(cid), 'name')).toBe(false);
		store.updateCell(rowIdOf(cid), keyValuesOf(cid, page2.columns, identity), 'note', null, 'hello', 'tab-a');
		const plan = buildCommitPlan(store.getChanges(), target);
		expect(plan.map((p) => [p.statement.sql, p.statement.params.map((x) => x.value)])).toEqual([
			['UPDATE ONLY "public"."people" SET "name" = $1 WHERE "id" = $2', ['Anna', 1]],
			['UPDATE ONLY "public"."people" SET "note" = $1 WHERE "id" = $2', ['hello', 51]]
		]);
	});

	it('a row holding NULL is found by its key, and Set NULL binds a real NULL', () => {
		const bob = page1.rows[1]!;
		const ann = page1.rows[0]!;
		store.updateCell(rowIdOf(ann), { id: 1 }, 'name', 'Ann', 'Anne', 'tab-a');
		store.updateCell(rowIdOf(bob), { id: 2 }, 'note', 'x', null, 'tab-a');
		const [first, second] = buildCommitPlan(store.getChanges(), target);
		expect(first!.statement.sql).not.toMatch(/note|NULL/);
		expect(second!.statement.params).toEqual([
			{ name: 'note', value: null },
			{ name: 'id', value: 2 }
		]);
	});

	it('changes of one row, its key column included, go into one UPDATE keyed by the old key', () => {
		store.updateCell('r1', { id: 1 }, 'id', 1, '10', 'tab-a');
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'Zed', 'tab-a');
		const plan = buildCommitPlan(store.getChanges(), target);
		expect(plan).toHaveLength(1);
		expect(plan[0]!.statement.sql).toBe('UPDATE ONLY "public"."people" SET "id" = $1, "name" = $2 WHERE "id" = $3');
		expect(plan[0]!.statement.params.map((p) => p.value)).toEqual([10, 'Zed', 1]);
	});

	it('a new row with its cells filled counts as one change, as it is one INSERT', () => {
		store.addNewRow('new_1', {}, 'tab-a');
		store.updateCell('new_1', {}, 'name', '', 'Zed', 'tab-a');
		store.updateCell('new_1', {}, 'note', '', 'n', 'tab-a');
		expect(buildCommitPlan(store.getChanges(), target).map((p) => p.kind)).toEqual(['insert']);
		expect(store.changeCount).toBe(1);
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'B', 'tab-a');
		expect(store.changeCount).toBe(2);
	});

	it('setting a cell back removes its change; deleting a new row leaves no DELETE; ownership follows', () => {
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'B', 'tab-a');
		expect(store.canEdit('tab-b')).toBe(false);
		store.updateCell('r1', { id: 1 }, 'name', 'B', 'Ann', 'tab-a');
		expect(store.hasChanges).toBe(false);
		expect(store.changeHistory).toHaveLength(0);
		expect(store.canEdit('tab-b')).toBe(true);
		store.addNewRow('new_1', {}, 'tab-a');
		store.deleteRow('new_1', {}, 'tab-a');
		expect(buildCommitPlan(store.getChanges(), target)).toEqual([]);
	});

	it('deleting a loaded row drops its cell changes; undo goes back change by change', () => {
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'B', 'tab-a');
		store.deleteRow('r1', { id: 1 }, 'tab-a');
		expect(store.getChanges().cellChanges).toHaveLength(0);
		store.updateCell('r2', { id: 2 }, 'name', 'Bob', 'C', 'tab-a');
		expect(store.rollbackLastChange()).toBe(true);
		expect(store.hasCellChange('r2', 'name')).toBe(false);
		expect(store.rollbackLastChange()).toBe(true);
		expect(store.isDeletedRow('r1')).toBe(false);
		expect(store.rollbackLastChange()).toBe(false);
	});

	it('a new row inserts only the fields that were set; one with none is refused', () => {
		store.addNewRow('new_1', {}, 'tab-a');
		store.updateCell('new_1', {}, 'name', undefined, "O'Hara", 'tab-a');
		const plan = buildCommitPlan(store.getChanges(), target);
		expect(plan.map((p) => p.statement.sql)).toEqual(['INSERT INTO "public"."people" ("name") VALUES ($1)']);
		store.addNewRow('new_2', {}, 'tab-a');
		expect(() => buildCommitPlan(store.getChanges(), target)).toThrow('Cannot insert row with no data');
	});

	it('changes of a closed owner tab are dropped', () => {
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'B', 'tab-a');
		store.reconcileOwner(['tab-a', 'tab-b']);
		expect(store.hasChanges).toBe(true);
		store.reconcileOwner(['tab-b']);
		expect(store.hasChanges).toBe(false);
	});
});

describe('running a commit', () => {
	const plan = () => {
		const store = new PendingEditStore();
		store.updateCell('r1', { id: 1 }, 'name', 'Ann', 'A', 't');
		store.updateCell('r2', { id: 2 }, 'name', 'Bob', 'B', 't');
		store.deleteRow('r3', { id: 3 }, 't');
		return { store, plan: buildCommitPlan(store.getChanges(), target) };
	};

	it('without a transaction, each applied statement leaves the pending store; a retry repeats none', async () => {
		const { store, plan: statements } = plan();
		const results: ExecutedStatement[] = [{ totalRows: 1 }, { totalRows: 0 }];
		const execute = vi.fn(async () => results.shift() ?? { totalRows: 1 });
		const error = await runCommitPlan(statements, { execute, onApplied: (p) => store.dropApplied(p) }).catch((e) => e);
		expect(error).toBeInstanceOf(CommitError);
		expect(error.message).toBe(
			'Edit 2 of 3 (the edited row) failed: No row matched the edited row: it was changed or deleted since it was ' +
				'loaded. Refresh and try again. Applied and kept: edit 1 of 3. Not applied, still pending: edits 2 and 3.'
		);
		expect([error.failedIndex, error.applied]).toEqual([1, 1]);
		expect(store.hasCellChange('r1', 'name')).toBe(false);
		expect(store.hasCellChange('r2', 'name')).toBe(true);
		expect(store.isDeletedRow('r3')).toBe(true);
		const retry = buildCommitPlan(store.getChanges(), target);
		expect(retry.map((p) => p.rowId)).toEqual(['r2', 'r3']);
	});

	// A table that cannot roll back is committed edit by edit: a failure
	// names exactly what reached the table and what is still pending.
	it('without a transaction, the failure says which edits were applied', async () => {
		const cases: { results: (ExecutedStatement | Error)[]; message: string; applied: number; pending: string[] }[] = [
			{
				results: [{ totalRows: 1 }, { totalRows: 1 }, new Error('Duplicate entry')],
				message: 'Edit 3 of 3 (the deleted row) failed: Duplicate entry Applied and kept: edits 1 and 2 of 3. Not applied, still pending: edit 3.',
				applied: 2,
				pending: ['r3']
			},
			{
				results: [new Error('Lock wait timeout')],
				message: 'Edit 1 of 3 (the edited row) failed: Lock wait timeout No edit was applied. Not applied, still pending: edits 1, 2 and 3.',
				applied: 0,
				pending: ['r1', 'r2', 'r3']
			},
			{
				// Two rows changed: the edit ran and stays, it is no longer pending.
				results: [{ totalRows: 1 }, { totalRows: 2 }],
				message:
					'Edit 2 of 3 (the edited row) failed: 2 rows matched the edited row where exactly one was expected. ' +
					'Applied and kept: edits 1 and 2 of 3. Not applied, still pending: edit 3.',
				applied: 2,
				pending: ['r3']
			},
			{
				results: [{ totalRows: 1 }, { totalRows: 0, error: 'Data too long' }],
				message: 'Edit 2 of 3 (the edited row) failed: Data too long Applied and kept: edit 1 of 3. Not applied, still pending: edits 2 and 3.',
				applied: 1,
				pending: ['r2', 'r3']
			}
		];
		for (const c of cases) {
			const { store, plan: statements } = plan();
			const results = [...c.results];
			const error = await runCommitPlan(statements, {
				execute: async () => {
					const next = results.shift() ?? { totalRows: 1 };
					if (next instanceof Error) throw next;
					return next;
				},
				onApplied: (p) => store.dropApplied(p)
			}).catch((e) => e);
			expect(error.message).toBe(c.message);
			expect(error.applied).toBe(c.applied);
			expect(buildCommitPlan(store.getChanges(), target).map((p) => p.rowId)).toEqual(c.pending);
		}
	});

	it('in a transaction, a statement hitting two rows rolls everything back and keeps every change', async () => {
		const { store, plan: statements } = plan();
		const calls: string[] = [];
		const tx = {
			begin: async () => void calls.push('begin'),
			commit: async () => void calls.push('commit'),
			rollback: async () => void calls.push('rollback')
		};
		const results: ExecutedStatement[] = [{ totalRows: 1 }, { totalRows: 2 }];
		const error = await runCommitPlan(statements, {
			execute: async () => results.shift() ?? { totalRows: 1 },
			transaction: tx,
			onApplied: (p) => store.dropApplied(p)
		}).catch((e) => e);
		expect(error.message).toBe(
			'Edit 2 of 3 (the edited row) failed: 2 rows matched the edited row where exactly one was expected. All changes were rolled back.'
		);
		expect(calls).toEqual(['begin', 'rollback']);
		expect(store.changeCount).toBe(3);
	});

	it('as one back-end batch: a failure keeps every change, success clears them all', async () => {
		const { store, plan: statements } = plan();
		const execute = vi.fn(async () => ({ totalRows: 1 }));
		const error = await runCommitPlan(statements, {
			execute,
			batch: async () => {
				throw new Error('Transaction failed and was rolled back: 2 rows matched statement 1');
			},
			onApplied: (p) => store.dropApplied(p)
		}).catch((e) => e);
		expect(error).toBeInstanceOf(CommitError);
		expect(error.message).toMatch(/rolled back/);
		expect(execute).not.toHaveBeenCalled();
		// The back end says which statement failed: the message names that edit.
		const named = await runCommitPlan(statements, {
			execute,
			batch: async () => {
				throw Object.assign(new Error('Transaction failed and was rolled back: check constraint'), { failedIndex: 2 });
			},
			onApplied: (p) => store.dropApplied(p)
		}).catch((e) => e);
		expect(named.failedIndex).toBe(2);
		expect(named.message).toMatch(/^Edit 3 of 3 \(the deleted row\) failed: .*check constraint/);
		expect(store.changeCount).toBe(3);
		expect(store.changeCount).toBe(3);
		const sent: number[] = [];
		await runCommitPlan(statements, {
			execute,
			batch: async (list) => void sent.push(list.length),
			onApplied: (p) => store.dropApplied(p)
		});
		expect(sent).toEqual([3]);
		expect(store.changeCount).toBe(0);
	});

	it('in a transaction, a failing statement rolls back; success commits and clears', async () => {
		const { store, plan: statements } = plan();
		const calls: string[] = [];
		const tx = {
			begin: async () => void calls.push('begin'),
			commit: async () => void calls.push('commit'),
			rollback: async () => void calls.push('rollback')
		};
		await expect(
			runCommitPlan(statements, {
				execute: async () => {
					throw { code: 'QUERY_001', message: 'duplicate key' };
				},
				transaction: tx,
				onApplied: (p) => store.dropApplied(p)
			})
		).rejects.toThrow('duplicate key');
		await runCommitPlan(statements, { execute: async () => ({ totalRows: 1 }), transaction: tx, onApplied: (p) => store.dropApplied(p) });
		expect(calls).toEqual(['begin', 'rollback', 'begin', 'commit']);
		expect(store.hasChanges).toBe(false);
	});

	it('in a transaction, a refused commit ends the transaction and keeps every change', async () => {
		const { store, plan: statements } = plan();
		const calls: string[] = [];
		const tx = {
			begin: async () => void calls.push('begin'),
			commit: async () => {
				calls.push('commit');
				throw { code: 'QUERY_004', message: 'server closed the connection unexpectedly' };
			},
			rollback: async () => {
				calls.push('rollback');
				throw { code: 'TX_005', message: 'No active transaction' };
			}
		};
		const error = await runCommitPlan(statements, {
			execute: async () => ({ totalRows: 1 }),
			transaction: tx,
			onApplied: (p) => store.dropApplied(p)
		}).catch((e) => e);
		expect(error).toBeInstanceOf(CommitError);
		expect(error.message).toBe('The commit failed: server closed the connection unexpectedly');
		expect(calls).toEqual(['begin', 'commit', 'rollback']);
		expect(store.changeCount).toBe(3);
	});
	describe('inside a transaction the tab already holds', () => {
		it.each([
			['postgres', ['SAVEPOINT korvanest_grid_edits'], ['RELEASE SAVEPOINT korvanest_grid_edits'], ['ROLLBACK TO SAVEPOINT korvanest_grid_edits', 'RELEASE SAVEPOINT korvanest_grid_edits']],
			['mysql', ['SAVEPOINT korvanest_grid_edits'], ['RELEASE SAVEPOINT korvanest_grid_edits'], ['ROLLBACK TO SAVEPOINT korvanest_grid_edits', 'RELEASE SAVEPOINT korvanest_grid_edits']],
			['sqlite', ['SAVEPOINT korvanest_grid_edits'], ['RELEASE SAVEPOINT korvanest_grid_edits'], ['ROLLBACK TO SAVEPOINT korvanest_grid_edits', 'RELEASE SAVEPOINT korvanest_grid_edits']],
			['mssql', ['SAVE TRANSACTION korvanest_grid_edits'], [], ['ROLLBACK TRANSACTION korvanest_grid_edits']]
		] as const)('%s: a savepoint around the edits, never the end of the held transaction', async (dialect, set, release, undo) => {
			const { store, plan: statements } = plan();
			const sent: string[] = [];
			const tx = heldTransaction(dialect, async (sql) => void sent.push(sql))!;
			const execute = async (s: { sql: string }) => {
				sent.push('edit');
				return { totalRows: s.sql.startsWith('DELETE') ? 0 : 1 };
			};
			// The delete matches no row: the edits before it are undone, the store keeps all three.
			const error = await runCommitPlan(statements, { execute, transaction: tx, onApplied: (p) => store.dropApplied(p) }).catch((e) => e);
			expect(error).toBeInstanceOf(CommitError);
			expect(error.message).toMatch(/^Edit 3 of 3 \(the deleted row\) failed: No row matched .* None of the edits were applied; the open transaction keeps its earlier work\.$/);
			expect(sent).toEqual([...set, 'edit', 'edit', 'edit', ...undo]);
			expect(store.changeCount).toBe(3);

			sent.length = 0;
			await runCommitPlan(statements, { execute: async () => (sent.push('edit'), { totalRows: 1 }), transaction: tx, onApplied: (p) => store.dropApplied(p) });
			expect(sent).toEqual([...set, 'edit', 'edit', 'edit', ...release]);
			expect(sent.some((s) => /^(COMMIT|ROLLBACK)$|^BEGIN/.test(s))).toBe(false);
			expect(store.hasChanges).toBe(false);
		});

		it('a rollback that could not undo everything says what stays and which edits were applied', async () => {
			const kept = 'Some changes were kept: a table changed in this transaction cannot roll back.';
			// The held road reads the core's answer to ROLLBACK TO SAVEPOINT; the own road, the rollback command's.
			const roads = [
				heldTransaction('mysql', async (sql) => (sql.startsWith('ROLLBACK TO') ? { kept } : {}))!,
				{ begin: async () => undefined, commit: async () => undefined, rollback: async () => ({ rolledBack: false, kept }) }
			];
			for (const tx of roads) {
				const { store, plan: statements } = plan();
				const results: ExecutedStatement[] = [{ totalRows: 1 }, { totalRows: 1 }, { totalRows: 0, error: 'Duplicate entry' }];
				const error = await runCommitPlan(statements, {
					execute: async () => results.shift()!,
					transaction: tx,
					onApplied: (p) => store.dropApplied(p)
				}).catch((e) => e);
				expect(error).toBeInstanceOf(CommitError);
				expect(error.message).toBe(
					`Edit 3 of 3 (the deleted row) failed: Duplicate entry ${kept} Applied and kept: edits 1 and 2 of 3. Not applied, still pending: edit 3.`
				);
				expect(error.message).not.toMatch(/rolled back|None of the edits/);
				expect(error.applied).toBe(2);
				expect(buildCommitPlan(store.getChanges(), target).map((p) => p.kind)).toEqual(['delete']);
			}
		});

		it('an engine without savepoints has no held form', () => {
			expect(heldTransaction(null, async () => undefined)).toBeNull();
		});
	});
});

describe('transaction mode of a connection', () => {
	it.each([
		['postgresql', true, 'on'],
		['mysql', false, 'off'],
		['sqlite', true, 'on'],
		['mssql', true, 'on'],
		// No dialect: its edits go statement by statement, so nothing may claim atomic commits.
		['oracle', true, 'na'],
		['mongodb', true, 'na'],
		['redis', true, 'na']
	] as const)('%s with the setting %s is %s', (engine, setting, mode) => {
		expect(transactionMode(adapterFor(engine), setting)).toBe(mode);
	});
});

import { describe, expect, it } from 'vitest';
import { buildCommitPlan } from '$lib/editing/commit';
import { identityFromStructure, readOnlyColumnsOf } from '$lib/editing/row-identity';
import { PendingEditStore } from '$lib/editing/pending-edits.svelte';
import { adapterFor } from '$lib/engines/registry';
import { base64ToHex, fromMultilineEditor, normalizeHexInput, toMultilineEditor, CR_MARK } from './cell-values';
import { cellText, toGridData } from './grid-model';

describe('bytes cells', () => {
	it('Base64 from the back end becomes hex; text that is not Base64 stays as it is', () => {
		const cases: Array<[string, string | null]> = [
			['', '\\x'],
			['AP8Q', '\\x00ff10'],
			['YQ==', '\\x61'],
			['YWI=', '\\x6162'],
			['not base64!', null],
			['abc', null]
		];
		for (const [text, hex] of cases) expect(base64ToHex(text), text).toBe(hex);
	});

	it('typed hex is read with or without a prefix and spaces; anything else is refused', () => {
		const cases: Array<[string, string | null]> = [
			['\\x00FF', '\\x00ff'],
			['0xdead BEEF', '\\xdeadbeef'],
			['00 01\n02', '\\x000102'],
			['', '\\x'],
			['abc', null],
			['zz', null],
			['\\x0g', null]
		];
		for (const [text, hex] of cases) expect(normalizeHexInput(text), text).toBe(hex);
	});

	it('a BLOB or bytea column is shown as hex, other columns keep their text', () => {
		const grid = toGridData({
			columns: [
				{ name: 'data', type: 'BLOB', kind: { group: 'primitive', kind: 'bytes' } },
				{ name: 'raw', type: 'bytea' },
				{ name: 'note', type: 'TEXT' }
			],
			rows: [['AAEC/w==', 'YQ==', 'AAEC/w=='], [null, null, null]]
		});
		expect(grid.columns.map((c) => !!c.bytes)).toEqual([true, true, false]);
		expect(grid.rows).toEqual([['\\x000102ff', '\\x61', 'AAEC/w=='], [null, null, null]]);
		expect(cellText(grid.rows[0]![0])).toBe('\\x000102ff');
	});

	it.each([
		['sqlite', '?', '?', '?'],
		['postgresql', '$1', '$2', '$1']
	])('%s: edits, keys, Duplicate Row and filters bind bytes as bytes, never as text', (engine, set, key, filter) => {
		const adapter = adapterFor(engine);
		const columns = [
			{ name: 'k', type: engine === 'sqlite' ? 'BLOB' : 'bytea' },
			{ name: 'data', type: engine === 'sqlite' ? 'blob' : 'bytea' },
			{ name: 'note', type: 'text' }
		];
		const table = { name: 'files', schema: engine === 'sqlite' ? null : 'public' };
		const update = adapter.buildUpdateRowQuery({ table, key: { k: '\\x01' }, values: { data: '\\x00ff', note: '\\x00' }, columns });
		expect(update.sql).toContain(`"data" = ${set}`);
		expect(update.sql).toContain(`"k" = ${engine === 'sqlite' ? key : '$3'}`);
		expect(update.params).toEqual([
			{ name: 'data', value: '\\x00ff', type: 'bytes' },
			{ name: 'note', value: '\\x00' },
			{ name: 'k', value: '\\x01', type: 'bytes' }
		]);
		const insert = adapter.buildInsertRowQuery({ table, values: { data: '\\xdead', note: null }, columns });
		expect(insert.params).toEqual([
			{ name: 'data', value: '\\xdead', type: 'bytes' },
			{ name: 'note', value: null }
		]);
		const remove = adapter.buildDeleteRowQuery({ table, key: { k: '\\x01' }, columns });
		expect(remove.params).toEqual([{ name: 'k', value: '\\x01', type: 'bytes' }]);
		const where = adapter.buildWhereClause([{ column: 'data', operator: '=', value: 'DE AD', enabled: true }], 'AND', columns);
		expect(where.sql).toBe(` WHERE "data" = ${filter}`);
		expect(where.params).toEqual([{ name: 'data', value: '\\xdead', type: 'bytes' }]);
		// A BLOB column holding text (SQLite allows it) keeps it as text.
		const odd = adapter.buildUpdateRowQuery({ table, key: { k: 'plain' }, values: { data: 'plain' }, columns });
		expect(odd.params.every((p) => p.type === undefined)).toBe(true);
	});
});

describe('multi-line texts', () => {
	it('every CR, LF and tab survives the text area', () => {
		const texts = ['a\r\nb\r\n', 'a\nb', 'lone\rcr', 'tab\there\r\n\r\n', '\r', 'plain'];
		// What a textarea does to its value: CRLF and CR become LF.
		const textarea = (t: string) => t.replace(/\r\n?/g, '\n');
		for (const text of texts) {
			const shown = toMultilineEditor(text)!;
			expect(textarea(shown), JSON.stringify(text)).toBe(shown);
			expect(fromMultilineEditor(textarea(shown), text), JSON.stringify(text)).toBe(text);
		}
		// An edit keeps the marks the user left and the line breaks typed.
		const shown = toMultilineEditor('one\r\ntwo')!;
		expect(fromMultilineEditor(`${shown}\nthree`, 'one\r\ntwo')).toBe('one\r\ntwo\nthree');
	});

	it('a text that holds the mark itself keeps it', () => {
		expect(fromMultilineEditor(`x${CR_MARK}\ny`, `x${CR_MARK}\ny`)).toBe(`x${CR_MARK}\ny`);
		expect(toMultilineEditor(`x${CR_MARK}\r`)).toBeNull();
	});

	it('an edited multi-line cell is committed with its line breaks', () => {
		const store = new PendingEditStore();
		const text = 'first\r\n\tsecond\nthird';
		store.updateCell('k:1', { id: 1 }, 'note', 'old', text, 'tab');
		const plan = buildCommitPlan(store.getChanges(), {
			adapter: adapterFor('sqlite'),
			table: { name: 'notes' },
			database: null,
			columns: [{ name: 'note', type: 'TEXT' }]
		});
		expect(plan[0]!.statement.params[0]).toEqual({ name: 'note', value: text });
	});
});

describe('columns the server fills and keyless tables', () => {
	it('generated and identity ALWAYS columns are read-only; BY DEFAULT identity is not', () => {
		const structure = {
			columns: [
				{ name: 'id', isPrimaryKey: true, isIdentity: true, identityGeneration: 'ALWAYS' },
				{ name: 'n', isIdentity: true, identityGeneration: 'BY DEFAULT' },
				{ name: 'total', isGenerated: true },
				{ name: 'note' }
			]
		};
		const identity = identityFromStructure(structure);
		expect(identity).toEqual({ columns: ['id'], source: 'primary key' });
		expect([...readOnlyColumnsOf(structure, identity)].sort()).toEqual(['id', 'total']);
	});

	it('a table without a key is keyed by its rowid, selected with the page; a key or unique index comes first', () => {
		const keyless = { columns: [{ name: 'note' }], indexes: [], rowIdColumn: 'rowid' };
		const identity = identityFromStructure(keyless, []);
		expect(identity).toEqual({ columns: ['rowid'], source: 'rowid' });
		expect([...readOnlyColumnsOf(keyless, identity)]).toEqual(['rowid']);
		const unique = { ...keyless, columns: [{ name: 'code', isUnique: true, nullable: false }] };
		expect(identityFromStructure(unique)?.source).toBe('unique index');
		expect(identityFromStructure({ columns: [{ name: 'note' }] })).toBeNull();

		const sqlite = adapterFor('sqlite');
		const page = sqlite.buildFullDataQuery({ table: { name: 'log' }, limit: 10, offset: 0, rowIdColumn: '_rowid_' });
		expect(page.sql).toBe('SELECT "_rowid_" AS "_rowid_", * FROM "log" LIMIT 10 OFFSET 0');
		expect(adapterFor('postgresql').buildFullDataQuery({ table: { name: 'log' }, limit: 1, offset: 0, rowIdColumn: 'rowid' }).sql).toBe(
			'SELECT * FROM "log" LIMIT 1 OFFSET 0'
		);
	});
});

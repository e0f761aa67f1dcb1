import { describe, expect, it } from 'vitest';
import {
	activeFilterCount,
	applyInlineEdit,
	ELEMENT_SPECS,
	elementRows,
	filteredFooterText,
	filterRows,
	inlineEdit,
	searchGoesOn,
	type ElementItem,
	type ElementType
} from './elements';
import { operationPreview, saveOrder, type StagedOperation } from './staged';

const hash: ElementItem[] = [
	{ field: 'name', value: 'Ada Lovelace', size: 12 },
	{ field: 'city', value: 'London', size: 6 },
	{ field: 'note', value: 'cut…', size: 20_000, truncated: true }
];

describe('element filter bar', () => {
	const rows = elementRows('hash', hash, [], 3);

	it.each([
		['no text', {}, ['name', 'city', 'note']],
		['blanks only', { 0: '  ' }, ['name', 'city', 'note']],
		['one column, letter case aside', { 1: 'LOND' }, ['city']],
		['two columns, both must hold', { 0: 'n', 1: 'ada' }, ['name']],
		['nothing matching', { 1: 'Paris' }, []]
	])('%s', (_what, filters, names) => {
		expect(filterRows(rows, filters).map((r) => r.cells[0])).toEqual(names);
		expect(activeFilterCount(filters)).toBe(Object.values(filters).filter((t) => (t as string).trim()).length);
	});

	it('says what it found while searching and at the end', () => {
		expect(filteredFooterText(ELEMENT_SPECS.set, 4, true)).toBe('Searching members… 4 matched');
		expect(filteredFooterText(ELEMENT_SPECS.zset, 1, false)).toBe('1 matching entries');
	});

	it.each([
		['a cursor that moved', '10', '20', true],
		['the end', '10', null, false],
		['a cursor that stayed', '10', '10', false]
	])('goes on after %s', (_what, before, after, goes) => {
		expect(searchGoesOn(before, after)).toBe(goes);
	});
});

describe('inline element edits', () => {
	it('stages a hash value, a list item and a sorted-set score', () => {
		const [name] = elementRows('hash', hash, [], 3);
		expect(inlineEdit('hash', name!, 'Ada King')).toEqual({ op: { kind: 'hashSet', field: 'name', value: 'Ada King', isNew: false } });
		const [item] = elementRows('list', [{ index: 4, value: 'a' }], [], 5);
		expect(inlineEdit('list', item!, 'b')).toEqual({ op: { kind: 'listSet', index: 4, value: 'b' } });
		const [entry] = elementRows('zset', [{ member: 'm', score: 1 }], [], 1);
		expect(inlineEdit('zset', entry!, ' 2.5 ')).toEqual({ op: { kind: 'zsetSet', member: 'm', score: 2.5, isNew: false } });
	});

	it.each(['abc', '', '1e999', 'NaN'])('refuses the score %j', (text) => {
		const [entry] = elementRows('zset', [{ member: 'm', score: 1 }], [], 1);
		expect(inlineEdit('zset', entry!, text)).toEqual({ error: 'Score must be a number' });
	});

	it('stages nothing for an unchanged text, a cut value, a deleted row or a set member', () => {
		const del: StagedOperation = { opId: 'o1', kind: 'hashDel', field: 'city' };
		const [name, city, note] = elementRows('hash', hash, [del], 3);
		expect(inlineEdit('hash', name!, 'Ada Lovelace')).toBeNull();
		expect(inlineEdit('hash', city!, 'Paris')).toBeNull();
		expect(inlineEdit('hash', note!, 'short')).toBeNull();
		const [member] = elementRows('set', [{ member: 'x' }], [], 1);
		expect(inlineEdit('set', member!, 'y')).toBeNull();
	});

	it('an edit back to the server’s value drops the staged change instead of staging another', () => {
		const staged: StagedOperation = { opId: 'o1', kind: 'hashSet', field: 'name', value: 'Ada King', isNew: false };
		const [name] = elementRows('hash', hash, [staged], 3);
		const edit = inlineEdit('hash', name!, 'Ada Lovelace');
		expect(edit && 'restore' in edit && edit.restore(staged)).toBe(true);
		expect(edit && 'restore' in edit && edit.restore({ ...staged, field: 'city' })).toBe(false);
	});
});

/** Edits typed in place one after the other, as the key view applies them. */
function typeInto(type: ElementType, items: ElementItem[], edits: Array<[string, number, string]>) {
	let ops: StagedOperation[] = [];
	let n = 0;
	const results: unknown[] = [];
	for (const [rowName, column, text] of edits) {
		const rows = elementRows(type, items, ops, items.length);
		const row = rows.find((r) => r.cells[type === 'stream' ? 0 : 0] === rowName || r.item?.field === rowName || r.item?.id === rowName)!;
		const result = inlineEdit(type, row, text, column, rows);
		results.push(result);
		if (!result || 'error' in result) continue;
		const { keep, add } = applyInlineEdit(ops, result);
		ops = [...keep, ...add.map((op) => ({ ...op, opId: `o${++n}` }) as StagedOperation)];
	}
	const rows = elementRows(type, items, ops, items.length);
	return {
		ops,
		results,
		rows: rows.map((r) => `${r.cells.slice(0, 2).join('=')}${r.mark ? ` (${r.mark})` : ''}`),
		sent: saveOrder(ops).map((o) => operationPreview('k', o))
	};
}

describe('hash fields renamed in place', () => {
	it.each([
		['a plain rename', [['city', 0, 'town']], ['town=London (added)', 'name=Ada Lovelace', 'city=London (deleted)', 'note=cut…'], ['HSET k town ‹value of city›; HDEL k city']],
		['a name with quotes, dots and spaces', [['city', 0, 'home "town".v2']], ['home "town".v2=London (added)', 'name=Ada Lovelace', 'city=London (deleted)', 'note=cut…'], ['HSET k "home \\"town\\".v2" ‹value of city›; HDEL k city']],
		// The value edited first goes to the new name, after the rename.
		['a value edit, then a rename', [['city', 1, 'Paris'], ['city', 0, 'town']], ['town=Paris (added)', 'name=Ada Lovelace', 'city=London (deleted)', 'note=cut…'], ['HSET k town ‹value of city›; HDEL k city', 'HSET k town Paris']],
		// A cut value may be renamed: the server moves it whole.
		['a field whose value is cut', [['note', 0, 'memo']], ['memo=cut… (added)', 'name=Ada Lovelace', 'city=London', 'note=cut… (deleted)'], ['HSET k memo ‹value of note›; HDEL k note']],
		['a blank name', [['city', 0, '  ']], ['name=Ada Lovelace', 'city=London', 'note=cut…'], []]
	] as Array<[string, Array<[string, number, string]>, string[], string[]]>)('%s', (_what, edits, rows, sent) => {
		const out = typeInto('hash', hash, edits);
		expect(out.rows).toEqual(rows);
		expect(out.sent).toEqual(sent);
	});

	it('refuses a name another field holds, even one staged for deletion or added', () => {
		const out = typeInto('hash', hash, [
			['name', 0, 'city'],
			['city', 0, 'town'],
			['name', 0, 'town'],
			['name', 0, 'note']
		]);
		expect(out.results[0]).toEqual({ error: "Field 'city' already exists" });
		expect(out.results[2]).toEqual({ error: "Field 'town' already exists" });
		expect(out.results[3]).toEqual({ error: "Field 'note' already exists" });
		expect(out.sent).toEqual(['HSET k town ‹value of city›; HDEL k city']);
	});

	it('a renamed field is not edited again in place, and a lossy name is never renamed', () => {
		const out = typeInto('hash', hash, [['city', 0, 'town']]);
		const rows = elementRows('hash', hash, out.ops, 3);
		for (const row of rows.filter((r) => r.cells[0] === 'town' || r.cells[0] === 'city')) expect(inlineEdit('hash', row, 'x', 0, rows)).toBeNull();
		const [lossy] = elementRows('hash', [{ field: 'f\uFFFD', value: 'v', size: 1, lossy: true }], [], 1);
		expect(inlineEdit('hash', lossy!, 'g', 0)).toBeNull();
	});
});

describe('stream entries edited in place', () => {
	const stream: ElementItem[] = [
		{ id: '1-0', fields: { name: 'Ada', n: '1' } },
		{ id: '2-0', fields: { big: 'cut…' }, truncated: true }
	];

	it.each([
		['changed fields', [['1-0', 1, '{"name": "Ada King", "n": 2, "new": "x"}']], ['1-0={"name":"Ada King","n":"2","new":"x"} (modified)', '2-0={"big":"cut…"}'], ['XADD k * name "Ada King" n 2 new x', 'XDEL k 1-0']],
		['edited twice: the last one counts', [['1-0', 1, '{"name": "B"}'], ['1-0', 1, '{"name": "C"}']], ['1-0={"name":"C"} (modified)', '2-0={"big":"cut…"}'], ['XADD k * name C', 'XDEL k 1-0']],
		['edited back to what the server holds', [['1-0', 1, '{"name": "B"}'], ['1-0', 1, '{"name":"Ada","n":"1"}']], ['1-0={"name":"Ada","n":"1"}', '2-0={"big":"cut…"}'], []]
	] as Array<[string, Array<[string, number, string]>, string[], string[]]>)('%s', (_what, edits, rows, sent) => {
		const out = typeInto('stream', stream, edits);
		expect(out.rows).toEqual(rows);
		expect(out.sent).toEqual(sent);
	});

	it.each([
		['not JSON', '{name: Ada}', 'Fields must be a JSON object of text values, e.g. {"name": "value"}'],
		['an array', '["a", "b"]', 'Fields must be a JSON object of text values, e.g. {"name": "value"}'],
		['a nested value', '{"a": {"b": 1}}', 'Fields must be a JSON object of text values, e.g. {"name": "value"}'],
		['a null value', '{"a": null}', 'Fields must be a JSON object of text values, e.g. {"name": "value"}'],
		['no field', '{}', 'Add at least one field']
	])('refuses %s', (_what, text, error) => {
		const [row] = elementRows('stream', stream, [], 2);
		expect(inlineEdit('stream', row!, text)).toEqual({ error });
	});

	it('a cut entry is not edited in place', () => {
		const [, cut] = elementRows('stream', stream, [], 2);
		expect(inlineEdit('stream', cut!, '{"big": "short"}')).toBeNull();
	});
});

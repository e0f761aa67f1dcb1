import { describe, expect, it } from 'vitest';
import { activeFilterCount, ELEMENT_SPECS, elementRows, filteredFooterText, filterRows, inlineEdit, searchGoesOn, type ElementItem } from './elements';
import type { StagedOperation } from './staged';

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

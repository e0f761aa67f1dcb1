import { describe, expect, it } from 'vitest';
import { buildKeyTree, compareNames, visibleTreeRows, type KeyRow, type ScannedKey } from './browser';
import { flatRowList, KeyIndex, SortedList, treeRowList } from './key-index';

const key = (name: string, keyType = 'string'): ScannedKey => ({ name, keyType, ttlSeconds: null });
const shape = (rows: KeyRow[]) => rows.map((r) => `${r.depth}|${r.kind}|${r.label}|${r.path}|${r.count}`);

/** A small seeded generator, so a failure names the same keys every run. */
function random(seed: number) {
	let s = seed >>> 0;
	return () => {
		s = (s * 1664525 + 1013904223) >>> 0;
		return s / 2 ** 32;
	};
}

const NAMES = [
	'user:1', 'user:2', 'user:10', 'User:3', 'user:admin:9', 'user:admin:1', 'session', 'a', 'a:', ':lead', 'a::b', 'a::c',
	'é:x', 'e:x', 'order 7:line "1"', 'order 7:line 2', 'cache.v1:x', 'z', 'user:admin:', 'b:c:d:e'
];

describe('key index', () => {
	it.each([
		[':', new Set<string>()],
		[':', new Set(['user:', 'user:admin:', 'a:'])],
		[':', new Set(['user:admin:'])], // inside a closed group: not shown
		['::', new Set(['a::'])],
		['', new Set(['b:', 'b:c:', 'b:c:d:'])],
		['.', new Set(['cache.'])]
	])('pages in any order give the rows of the whole sorted tree (separator %j, open %j)', (separator, open) => {
		const next = random(7);
		for (let round = 0; round < 5; round++) {
			const shuffled = [...NAMES].sort(() => next() - 0.5).map((n) => key(n));
			const index = new KeyIndex();
			index.tree('all', separator);
			for (let i = 0; i < shuffled.length; i += 3) {
				index.add(shuffled.slice(i, i + 3));
				// Read between pages in some rounds, with some of the groups open: waiting inserts are
				// then merged into placed ones, and a group opened late takes the keys counted in it.
				if (round % 2 === 1) treeRowList(index.tree('all', separator), new Set([...open].slice(0, i % (open.size + 1)))).slice(0, 100);
			}
			const expected = visibleTreeRows(buildKeyTree(shuffled, separator), open);
			const rows = treeRowList(index.tree('all', separator), open);
			expect(rows.length).toBe(expected.length);
			expect(shape(rows.slice(0, rows.length))).toEqual(shape(expected));
			// Any window of the list is the same window of the whole.
			expect(shape(rows.slice(3, 8))).toEqual(shape(expected.slice(3, 8)));
			expect(shape(rows.slice(-5, 2))).toEqual(shape(expected.slice(0, 2)));
			expect(rows.slice(rows.length, rows.length + 10)).toEqual([]);
		}
	});

	it('holds a repeated key once, keeps scan order in the flat list, and filters by type', () => {
		const index = new KeyIndex();
		expect(index.add([key('b', 'hash'), key('a'), key('b', 'hash')])).toBe(2);
		expect(index.add([key('a'), key('c', 'hash')])).toBe(1);
		expect(index.keys.map((k) => k.name)).toEqual(['b', 'a', 'c']);
		expect(flatRowList(index.ofType('hash')).slice(0, 10).map((r) => r.label)).toEqual(['b', 'c']);
		expect(index.ofType('zset')).toEqual([]);
		// The tree of a type is kept up to date by later pages.
		const tree = index.tree('hash', ':');
		index.add([key('d', 'hash'), key('e')]);
		expect(treeRowList(tree, new Set()).slice(0, 10).map((r) => r.label)).toEqual(['b', 'c', 'd']);
	});

	it('changes one entry in place; a new type moves it between the type lists and trees', () => {
		const index = new KeyIndex();
		index.add([key('x:1'), key('x:2', 'hash')]);
		const strings = () => treeRowList(index.tree('string', ':'), new Set(['x:'])).slice(0, 10).map((r) => r.path);
		expect(strings()).toEqual(['x:1']); // a group of one key is drawn as the key
		expect(index.update('x:1', { ttlSeconds: 90 })).toBe(true);
		expect(index.get('x:1')?.ttlSeconds).toBe(90);
		index.update('x:2', { keyType: 'string' });
		expect(strings()).toEqual(['x:', 'x:1', 'x:2']);
		expect(index.ofType('hash')).toEqual([]);
		expect(index.update('gone', { ttlSeconds: 1 })).toBe(false);
	});

	it('a page costs about its own size, not the size of what was loaded before it', () => {
		// Counted comparisons: a re-sort or a merge of everything loaded would show here as
		// tens of thousands per page; inserts cost a few dozen each.
		let compares = 0;
		const counting = new SortedList<string>((a, b) => {
			compares++;
			return compareNames(a, b);
		});
		const next = random(3);
		const names = Array.from({ length: 12_000 }, (_, i) => `k:${Math.floor(next() * 1e9)}:${i}`);
		for (const n of names.slice(0, 10_000)) counting.insert(n);
		// Nobody has read the list yet (a closed group): nothing was compared.
		expect(compares).toBe(0);
		expect(counting.length).toBe(10_000);
		counting.slice(0, 1);
		compares = 0;
		for (const n of names.slice(10_000)) counting.insert(n);
		expect(counting.slice(0, 3)).toEqual([...names].sort(compareNames).slice(0, 3));
		expect(compares / 2_000).toBeLessThan(40);
		expect(counting.length).toBe(12_000);
		const all = counting.toArray();
		expect(all).toEqual([...names].sort(compareNames));
		expect(counting.slice(11_990, 20_000)).toEqual(all.slice(11_990));
		expect(counting.indexOf(all[7_337]!)).toBe(7_337);
		expect(counting.indexOf('k:absent')).toBe(-1);
	});
});

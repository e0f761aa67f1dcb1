import { describe, expect, it } from 'vitest';

import { dropPositionAt, insidePosition, placeAt } from './drop';
import { collapsedText, durationText, groupByDay } from './history-view';
import { buildTree, selectRange, untitledName, visibleItems, type TreeItem } from './tree';
import type { HistoryEntry, QueryFolder, SavedQuery } from './types';

const folder = (id: string, extra: Partial<QueryFolder> = {}): QueryFolder => ({
	id,
	name: id,
	createdAt: '2026-01-01T00:00:00+00:00',
	updatedAt: '2026-01-01T00:00:00+00:00',
	...extra
});
const query = (id: string, extra: Partial<SavedQuery> = {}): SavedQuery => ({
	id,
	name: id,
	query: `SELECT ${id}`,
	queryLanguage: 'sql',
	tags: [],
	createdAt: '2026-01-01T00:00:00+00:00',
	updatedAt: '2026-01-01T00:00:00+00:00',
	...extra
});
const shape = (items: TreeItem[]): unknown[] =>
	items.map((i) => (i.children.length ? { [i.id]: shape(i.children) } : i.id));

describe('buildTree', () => {
	it.each([
		{
			name: 'nests by parentId and folderId; unknown parents go to the root',
			folders: [folder('a'), folder('b', { parentId: 'a' }), folder('orphan', { parentId: 'gone' })],
			queries: [query('q1', { folderId: 'b' }), query('q2'), query('q3', { folderId: 'gone' })],
			search: '',
			want: [{ a: [{ b: ['q1'] }] }, 'orphan', 'q2', 'q3']
		},
		{
			name: 'sorts by position (missing last), folders before queries, then createdAt',
			folders: [folder('f2', { position: 2 }), folder('f-none'), folder('f1', { position: 1 })],
			queries: [
				query('q1', { position: 1 }),
				query('late', { createdAt: '2026-02-01T00:00:00+00:00' }),
				query('early', { createdAt: '2025-02-01T00:00:00+00:00' })
			],
			search: '',
			want: ['f1', 'q1', 'f2', 'f-none', 'early', 'late']
		},
		{
			name: 'a query whose folder is filtered out shows at the root',
			folders: [folder('Reports'), folder('Other')],
			queries: [query('monthly', { folderId: 'Other', query: 'select * from reports' }), query('x', { folderId: 'Reports' })],
			search: 'REPORT',
			want: ['Reports', 'monthly']
		},
		{
			name: 'a folder loop in the data loses no folder',
			folders: [folder('a', { parentId: 'b' }), folder('b', { parentId: 'a' })],
			queries: [],
			search: '',
			want: ['a', 'b']
		}
	])('$name', ({ folders, queries, search, want }) => {
		expect(shape(buildTree(folders, queries, search))).toEqual(want);
	});
});

describe('selection', () => {
	const tree = buildTree([folder('a', { position: 1 }), folder('b', { position: 2 })], [
		query('q1', { folderId: 'a', position: 1 }),
		query('q2', { folderId: 'a', position: 2 }),
		query('q3', { position: 3 })
	]);
	it('lists only what is open', () => {
		expect(visibleItems(tree, new Set()).map((i) => i.id)).toEqual(['a', 'b', 'q3']);
		expect(visibleItems(tree, new Set(['a'])).map((i) => i.id)).toEqual(['a', 'q1', 'q2', 'b', 'q3']);
	});
	it.each([
		{ anchor: 'q1', item: 'q3', want: ['q1', 'q2', 'q3'] },
		{ anchor: 'q3', item: 'q1', want: ['q1', 'q2', 'q3'] },
		{ anchor: null, item: 'q2', want: ['q2'] },
		{ anchor: 'gone', item: 'q2', want: ['q2'] }
	])('range $anchor..$item', ({ anchor, item, want }) => {
		expect(selectRange(['q1', 'q2', 'q3'], anchor, item)).toEqual(want);
	});
});

describe('untitledName', () => {
	it.each([
		{ names: [], want: 'Untitled Query' },
		{ names: ['Untitled Query'], want: 'Untitled Query 2' },
		{ names: ['Untitled Query', 'Untitled Query 2', 'Other'], want: 'Untitled Query 3' }
	])('$want', ({ names, want }) => expect(untitledName(names)).toBe(want));
});

describe('drops', () => {
	it.each([
		{ kind: 'folder' as const, y: 2, want: 'above' },
		{ kind: 'folder' as const, y: 10, want: 'inside' },
		{ kind: 'folder' as const, y: 19, want: 'below' },
		{ kind: 'query' as const, y: 9, want: 'above' },
		{ kind: 'query' as const, y: 11, want: 'below' }
	])('$kind at $y', ({ kind, y, want }) => expect(dropPositionAt(kind, y, 20)).toBe(want));

	it.each([
		{ name: 'below the last', siblings: [{ id: 'a', position: 1 }, { id: 'b', position: 4 }], index: 2, position: 5, renumber: [] },
		{ name: 'into a gap', siblings: [{ id: 'a', position: 1 }, { id: 'b', position: 4 }], index: 1, position: 2, renumber: [] },
		{ name: 'above the first with room', siblings: [{ id: 'a', position: 3 }], index: 0, position: 1, renumber: [] },
		{
			name: 'no number free: the level is renumbered',
			siblings: [{ id: 'a', position: 1 }, { id: 'b', position: 2 }, { id: 'c', position: 3 }],
			index: 1,
			position: 2,
			renumber: [{ id: 'b', position: 3 }, { id: 'c', position: 4 }]
		},
		{
			name: 'siblings without positions are numbered',
			siblings: [{ id: 'a' }, { id: 'b' }],
			index: 2,
			position: 3,
			renumber: [{ id: 'a', position: 1 }, { id: 'b', position: 2 }]
		}
	])('$name', ({ siblings, index, position, renumber }) => {
		const plan = placeAt(siblings, index);
		expect(plan).toEqual({ position, renumber });
		expect(Number.isInteger(plan.position)).toBe(true);
	});

	it('inside a folder goes after its last child', () => {
		expect(insidePosition([])).toBe(1);
		expect(insidePosition([{ id: 'a', position: 7 }, { id: 'b' }])).toBe(8);
	});
});

describe('history view', () => {
	const entry = (executedAt: string, id = executedAt): HistoryEntry => ({
		id,
		connectionId: 'c',
		database: '',
		query: 'SELECT 1',
		executedAt,
		status: 'success'
	});
	it('groups by local day in arrival order', () => {
		const now = new Date(2026, 11, 15, 12, 0, 0);
		const at = (d: number, h: number) => new Date(2026, 11, d, h, 0, 0).toISOString();
		const groups = groupByDay([entry(at(15, 11)), entry(at(15, 1)), entry(at(14, 23)), entry(at(10, 9))], now);
		expect(groups.map((g) => [g.label, g.entries.length])).toEqual([
			['Today', 2],
			['Yesterday', 1],
			['10/12/2026', 1]
		]);
	});
	it.each([
		{ ms: 0, want: '0ms' },
		{ ms: 999, want: '999ms' },
		{ ms: 1000, want: '1.00s' },
		{ ms: 12345, want: '12.35s' }
	])('duration $ms', ({ ms, want }) => expect(durationText(ms)).toBe(want));
	it('collapses white space', () => expect(collapsedText('SELECT *\n  FROM\tt ')).toBe('SELECT * FROM t'));
});

import { describe, expect, it } from 'vitest';
import { abbreviation, connectionDisplayUrl, locationSummary, relativeTime, shortenMiddle, tlsSummary } from './display';
import {
	connectionVisible,
	dropPosition,
	flattenTree,
	groupShown,
	resolveConnectionDrop,
	resolveGroupDrop,
	rangeSelection,
	rootItems,
	rowOffsets,
	visibleRange
} from './tree';
import { exportCounts, importResultLines, importToast } from './transfer';
import type { ConnectionGroup, SavedConnection } from './types';

const c = (id: string, type: string, config: Record<string, unknown> = {}, extra: Partial<SavedConnection> = {}): SavedConnection => ({
	id,
	name: id,
	type,
	config,
	...extra
});
const g = (id: string, connections: SavedConnection[] = [], extra: Partial<ConnectionGroup> = {}): ConnectionGroup => ({ id, name: id, connections, ...extra });

describe('connection texts', () => {
	it.each<[SavedConnection, string | undefined, string]>([
		[c('a', 'postgresql', { host: 'db', auth: { username: 'app', password: 'never' } }), undefined, 'postgresql://app@db:5432/'],
		[c('a', 'mysql', {}), 'shop', 'mysql://localhost:3306/shop'],
		[c('a', 'redis', { host: 'cache', port: 6380, database: '2' }), undefined, 'redis://cache:6380'],
		[c('a', 'sqlite', {}), undefined, 'sqlite:local.db'],
		[c('a', 'mongodb', { connectionString: 'mongodb://u:secret@h:27018/app' }), undefined, 'mongodb://u:***@h:27018/app'],
		[c('a', 'mongodb', { connectionString: 'mongodb://u:secret@h1,h2/app' }), 'other', 'mongodb://u@h1:27017/other'],
		[c('a', 'cassandra', { host: 'k', port: 9042 }), undefined, 'cassandra://k:9042']
	])('display URL %#', (connection, db, text) => {
		expect(connectionDisplayUrl(connection, db)).toBe(text);
		expect(connectionDisplayUrl(connection, db)).not.toMatch(/secret|never/);
	});

	it('summarises where a connection points', () => {
		expect(locationSummary(c('a', 'postgresql', { host: 'db', port: 5432, database: 'x' }))).toBe('db:5432/x');
		expect(locationSummary(c('a', 'mongodb', { connectionString: 'mongodb://h:27017/app' }))).toBe('h:27017/app');
		expect(locationSummary(c('a', 'sqlite', { filePath: '/home/ann/data/app.db' }))).toBe('~/data/app.db');
		expect(locationSummary(c('a', 'sqlite', {}))).toBe('local file');
		expect(shortenMiddle('~/projects/experiments/data/2026/january/very-long-folder-name/scratch.sqlite')).toBe(
			'~/projects/experiments/data/…/scratch.sqlite'
		);
		expect(shortenMiddle('/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/b.db')).toBe('/…/b.db');
	});

	it.each([
		[30_000, 'Just now'],
		[5 * 60_000, '5m ago'],
		[3 * 3600_000, '3h ago'],
		[24 * 3600_000, 'Yesterday'],
		[3 * 86400_000, '3d ago'],
		[15 * 86400_000, '2w ago']
	])('relative time %i ms ago', (ago, text) => {
		const now = Date.parse('2026-03-01T12:00:00Z');
		expect(relativeTime(new Date(now - ago).toISOString(), now)).toBe(text);
	});

	it.each([
		['orders', 'ORD'],
		['orders-primary db', 'OPD'],
		['  a.b/c_d ', 'ABC']
	])('abbreviates %s as %s', (name, short) => {
		expect(abbreviation(name)).toBe(short);
	});
});

describe('connection tree', () => {
	it('orders root connections and groups by order, connections first on a tie', () => {
		const items = rootItems([c('x', 'sqlite', {}, { orderIndex: 1 }), c('y', 'sqlite')], [g('G', [], { order: 1 }), g('H', [], { order: 0 })]);
		expect(items.map((i) => i.item.id)).toEqual(['y', 'H', 'x', 'G']);
	});

	it('hides groups without favourites only while a filter is in use', () => {
		const group = g('G', [c('a', 'sqlite')]);
		expect(groupShown(group, { search: '', favoritesOnly: true })).toBe(false);
		expect(groupShown(group, { search: '', favoritesOnly: false })).toBe(true);
		expect(connectionVisible(c('a', 'postgresql', { host: 'Orders.DB' }), { search: 'orders', favoritesOnly: false })).toBe(true);
	});

	it.each([
		['group', 0.1, 'above'],
		['group', 0.5, 'inside'],
		['group', 0.75, 'below'],
		['connection', 0.49, 'above'],
		['connection', 0.5, 'below']
	] as const)('a %s row at %f of its height is %s', (kind, ratio, position) => {
		expect(dropPosition(kind, ratio * 40, 40)).toBe(position);
	});

	it('resolves drops of connections and groups', () => {
		const group = g('G', [c('a', 'sqlite'), c('b', 'sqlite')]);
		const nested = g('N', [c('n', 'sqlite')], { parentId: 'G' });
		expect(resolveConnectionDrop({ kind: 'group', group, isRoot: true, rootIndex: 2 }, 'inside')).toEqual({ targetGroupId: 'G', position: 2 });
		expect(resolveConnectionDrop({ kind: 'group', group, isRoot: true, rootIndex: 2 }, 'above')).toEqual({ targetGroupId: '', position: 2 });
		expect(resolveConnectionDrop({ kind: 'group', group: nested, isRoot: false, rootIndex: -1 }, 'below')).toBeNull();
		expect(resolveConnectionDrop({ kind: 'connection', connection: c('b', 'sqlite'), group, groupIndex: 1, rootIndex: -1 }, 'below')).toEqual({ targetGroupId: 'G', position: 2 });
		expect(resolveGroupDrop({ kind: 'group', group, isRoot: true, rootIndex: 3 }, 'below')).toBe(4);
		expect(resolveGroupDrop({ kind: 'group', group: nested, isRoot: false, rootIndex: -1 }, 'above')).toBeNull();
		expect(resolveGroupDrop({ kind: 'group', group, isRoot: true, rootIndex: 0 }, 'inside')).toBeNull();
	});

	it('shift-click selects a range only within the anchor\'s list', () => {
		expect(rangeSelection(['a', 'b', 'c', 'd'], 'd', 'b')).toEqual(['b', 'c', 'd']);
		expect(rangeSelection(['a', 'b'], 'z', 'b')).toEqual(['b']);
	});

	// Root connection r, group G (expanded) holding subgroup N (expanded, one connection) and
	// two connections, then group H (collapsed) with one connection.
	const nestedN = g('N', [c('n1', 'sqlite')], { parentId: 'G' });
	const groupG = g('G', [c('g1', 'sqlite'), c('g2', 'sqlite')], { order: 1 });
	const groupH = g('H', [c('h1', 'sqlite')], { order: 2 });
	const shape = (expanded: string[]) => ({
		roots: rootItems([c('r', 'sqlite')], [groupG, groupH]),
		subgroups: (group: ConnectionGroup) => (group.id === 'G' ? [nestedN] : []),
		connections: (group: ConnectionGroup) => group.connections ?? [],
		expanded: new Set(expanded)
	});

	it('lays the rows out in display order with their depth and space', () => {
		const rows = flattenTree(shape(['G', 'N']));
		expect(rows.map((r) => `${r.key}@${r.depth}`)).toEqual(['c:r@0', 'g:G@0', 'g:N@1', 'c:n1@2', 'c:g1@1', 'c:g2@1', 'g:H@0']);
		// Root connection 44 + 8, root group 32 + 8, nested group 32 + 4, nested connections 44 + 4.
		expect(rowOffsets(rows)).toEqual([0, 52, 92, 128, 176, 224, 272, 312]);
		expect(flattenTree(shape(['N'])).map((r) => r.key)).toEqual(['c:r', 'g:G', 'g:H']); // N sits in a collapsed parent
		expect(flattenTree(shape(['G', 'H'])).map((r) => r.key)).toEqual(['c:r', 'g:G', 'g:N', 'c:g1', 'c:g2', 'g:H', 'c:h1']);
	});

	it.each([
		['the top of the list', 0, 100, 0, { start: 0, end: 3 }],
		['a band inside one row', 60, 10, 0, { start: 1, end: 2 }],
		['a band starting on a row boundary', 92, 36, 0, { start: 2, end: 3 }],
		['the margin widening both sides', 130, 10, 40, { start: 1, end: 5 }],
		['past the end', 5000, 300, 0, { start: 6, end: 7 }],
		['a view taller than the list', 0, 5000, 480, { start: 0, end: 7 }],
		['a view not yet measured', 0, 0, 0, { start: 0, end: 1 }]
	])('draws the rows that meet %s', (_what, top, height, overscan, range) => {
		expect(visibleRange(rowOffsets(flattenTree(shape(['G', 'N']))), top, height, overscan)).toEqual(range);
	});

	it('draws nothing for an empty list', () => {
		expect(visibleRange(rowOffsets([]), 0, 500, 100)).toEqual({ start: 0, end: 0 });
	});
});

describe('transfer dialogs', () => {
	it('counts one group with three connections and two distinct tags', () => {
		const group = g('G', [c('a', 'sqlite', {}, { tags: ['t1'] }), c('b', 'sqlite', {}, { tags: ['t1', 't2'] }), c('d', 'sqlite')]);
		expect(exportCounts({ type: 'group', groupId: 'G', groupName: 'G' }, { connections: group.connections, groups: [group], tagCount: 9 })).toEqual({
			connections: 3,
			groups: 1,
			tags: 2
		});
	});

	it('an import that only skipped shows the skipped line and no toast', () => {
		const summary = { connectionsImported: 0, connectionsSkipped: 2, connectionsOverwritten: 0, groupsCreated: 0, tagsImported: 1, warnings: ['x'] };
		expect(importResultLines(summary)).toEqual(['2 skipped (already exists)', '1 tag imported', 'x']);
		expect(importToast(summary)).toBeNull();
		expect(importToast({ ...summary, connectionsImported: 1, connectionsOverwritten: 3 })).toBe('Connections: 1 imported, 3 overwritten');
	});
});

describe('tlsSummary', () => {
	it.each([
		[{ mode: 'verify-full', encrypted: true, protocol: 'TLSv1.3', cipher: 'TLS_AES_256_GCM_SHA384' }, 'TLS TLSv1.3, TLS_AES_256_GCM_SHA384 (mode verify-full)'],
		[{ mode: 'REQUIRED', encrypted: true, protocol: null, cipher: 'ECDHE-RSA-AES256-GCM-SHA384' }, 'TLS ECDHE-RSA-AES256-GCM-SHA384 (mode REQUIRED)'],
		[{ mode: 'require', encrypted: true, protocol: null, cipher: null }, 'TLS (mode require)'],
		// A preferring mode that fell back says it is plain.
		[{ mode: 'PREFERRED', encrypted: false, protocol: null, cipher: null }, 'Not encrypted (mode PREFERRED)'],
		[{ mode: 'disable', encrypted: false, protocol: null, cipher: null }, 'Not encrypted (mode disable)']
	])('%o', (info, text) => {
		expect(tlsSummary(info)).toBe(text);
	});
});

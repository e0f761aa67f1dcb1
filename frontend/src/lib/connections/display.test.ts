import { describe, expect, it } from 'vitest';
import { abbreviation, connectionDisplayUrl, locationSummary, relativeTime, shortenMiddle } from './display';
import { connectionVisible, dropPosition, groupShown, resolveConnectionDrop, resolveGroupDrop, rangeSelection, rootItems } from './tree';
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

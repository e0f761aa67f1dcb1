/** The connection tree's ordering, filtering and drop rules, apart from the view. */
import type { ConnectionGroup, SavedConnection } from './types';

export type RootItem =
	| { kind: 'connection'; item: SavedConnection }
	| { kind: 'group'; item: ConnectionGroup };

/** Root connections and root groups in one list by order; on a tie connections come first. */
export function rootItems(connections: SavedConnection[], groups: ConnectionGroup[]): RootItem[] {
	const items: RootItem[] = [
		...connections.map((item) => ({ kind: 'connection' as const, item })),
		...groups.map((item) => ({ kind: 'group' as const, item }))
	];
	const order = (r: RootItem) => (r.kind === 'connection' ? (r.item.orderIndex ?? 0) : (r.item.order ?? 0));
	return items
		.map((r, i) => ({ r, i }))
		.sort((a, b) => order(a.r) - order(b.r) || a.i - b.i)
		.map(({ r }) => r);
}

export function sortByOrder(groups: ConnectionGroup[]): ConnectionGroup[] {
	return [...groups].sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
}

export interface TreeFilter {
	search: string;
	favoritesOnly: boolean;
}

export function connectionVisible(connection: SavedConnection, filter: TreeFilter): boolean {
	if (filter.favoritesOnly && !connection.favorite) return false;
	const search = filter.search.trim().toLowerCase();
	if (search === '') return true;
	return (
		connection.name.toLowerCase().includes(search) ||
		(connection.config?.host ?? '').toLowerCase().includes(search)
	);
}

export function filterActive(filter: TreeFilter): boolean {
	return filter.favoritesOnly || filter.search.trim() !== '';
}

/** A group stays shown while it keeps a connection, or when no filter is in use. */
export function groupShown(group: ConnectionGroup, filter: TreeFilter): boolean {
	if (!filterActive(filter)) return true;
	return (group.connections ?? []).some((c) => connectionVisible(c, filter));
}

/** Groups with their children, nested from the flat list (parents before children). */
export function nestGroups(flat: ConnectionGroup[]): { roots: ConnectionGroup[]; children: Map<string, ConnectionGroup[]> } {
	const ids = new Set(flat.map((g) => g.id));
	const children = new Map<string, ConnectionGroup[]>();
	const roots: ConnectionGroup[] = [];
	for (const group of flat) {
		if (group.parentId && ids.has(group.parentId)) {
			const list = children.get(group.parentId) ?? [];
			list.push(group);
			children.set(group.parentId, list);
		} else roots.push(group);
	}
	for (const [key, list] of children) children.set(key, sortByOrder(list));
	return { roots: sortByOrder(roots), children };
}

export type DropPosition = 'above' | 'below' | 'inside';

export function dropPosition(kind: 'connection' | 'group', offsetY: number, height: number): DropPosition {
	const ratio = height > 0 ? offsetY / height : 0;
	if (kind === 'group') {
		if (ratio < 0.3) return 'above';
		if (ratio > 0.7) return 'below';
		return 'inside';
	}
	return ratio < 0.5 ? 'above' : 'below';
}

export type DropTarget =
	| { kind: 'group'; group: ConnectionGroup; isRoot: boolean; rootIndex: number }
	| { kind: 'connection'; connection: SavedConnection; rootIndex: number; groupIndex: number; group: ConnectionGroup | null };

export type MoveConnectionsTo = { targetGroupId: string; position: number } | null;

/** Where dropped connections go; null when the drop does nothing. */
export function resolveConnectionDrop(target: DropTarget, position: DropPosition): MoveConnectionsTo {
	const after = position === 'below' ? 1 : 0;
	if (target.kind === 'group' && position === 'inside')
		return { targetGroupId: target.group.id, position: (target.group.connections ?? []).length };
	if (target.kind === 'group' && target.isRoot) return { targetGroupId: '', position: target.rootIndex + after };
	if (target.kind === 'connection' && target.group === null)
		return { targetGroupId: '', position: target.rootIndex + after };
	if (target.kind === 'connection' && target.group)
		return { targetGroupId: target.group.id, position: target.groupIndex + after };
	return null;
}

/** Groups move only next to a root item. */
export function resolveGroupDrop(target: DropTarget, position: DropPosition): number | null {
	if (position === 'inside') return null;
	const isRoot = target.kind === 'group' ? target.isRoot : target.group === null;
	if (!isRoot) return null;
	return target.rootIndex + (position === 'below' ? 1 : 0);
}

/** The ids between anchor and clicked (inclusive) in `list`; only the clicked when the anchor is elsewhere. */
export function rangeSelection(list: string[], anchor: string | null, clicked: string): string[] {
	const to = list.indexOf(clicked);
	const from = anchor === null ? -1 : list.indexOf(anchor);
	if (from < 0 || to < 0) return [clicked];
	const [a, b] = from <= to ? [from, to] : [to, from];
	return list.slice(a, b + 1);
}

export function autoScrollStep(distance: number, band = 48): number {
	return Math.max(2, Math.round(16 * (1 - distance / band)));
}

/** One drawn line of the tree: a group or a connection at its nesting depth. */
export type TreeRow =
	| { kind: 'group'; item: ConnectionGroup; depth: number; key: string }
	| { kind: 'connection'; item: SavedConnection; depth: number; key: string };

/**
 * Vertical space of a row: its fixed height plus the space below it (root rows
 * 0.5 rem, nested rows 0.25 rem). The row classes draw exactly these sizes.
 */
export function rowSpace(kind: TreeRow['kind'], depth: number): number {
	return (kind === 'group' ? 32 : 44) + (depth === 0 ? 8 : 4);
}

export interface TreeShape {
	roots: RootItem[];
	/** The shown subgroups of a group, in order. */
	subgroups: (group: ConnectionGroup) => ConnectionGroup[];
	/** The visible connections of a group, in order. */
	connections: (group: ConnectionGroup) => SavedConnection[];
	expanded: ReadonlySet<string>;
}

/** The rows in display order: each expanded group followed by its subgroups, then its connections. */
export function flattenTree(shape: TreeShape): TreeRow[] {
	const rows: TreeRow[] = [];
	const group = (g: ConnectionGroup, depth: number) => {
		rows.push({ kind: 'group', item: g, depth, key: `g:${g.id}` });
		if (!shape.expanded.has(g.id)) return;
		for (const child of shape.subgroups(g)) group(child, depth + 1);
		for (const c of shape.connections(g)) rows.push({ kind: 'connection', item: c, depth: depth + 1, key: `c:${c.id}` });
	};
	for (const root of shape.roots) {
		if (root.kind === 'group') group(root.item, 0);
		else rows.push({ kind: 'connection', item: root.item, depth: 0, key: `c:${root.item.id}` });
	}
	return rows;
}

/** Where each row starts; the last entry is the height of all rows. */
export function rowOffsets(rows: readonly TreeRow[]): number[] {
	const offsets = new Array<number>(rows.length + 1);
	offsets[0] = 0;
	for (let i = 0; i < rows.length; i++) offsets[i + 1] = offsets[i]! + rowSpace(rows[i]!.kind, rows[i]!.depth);
	return offsets;
}

/**
 * The rows [start, end) that meet the band from `top` to `top + height`,
 * widened by `overscan` pixels on each side.
 */
export function visibleRange(
	offsets: readonly number[],
	top: number,
	height: number,
	overscan: number
): { start: number; end: number } {
	const count = offsets.length - 1;
	if (count <= 0) return { start: 0, end: 0 };
	const from = Math.max(0, top - overscan);
	const to = Math.max(from, top + height + overscan);
	// First row that ends after `from`.
	let lo = 0;
	let hi = count;
	while (lo < hi) {
		const mid = (lo + hi) >> 1;
		if (offsets[mid + 1]! <= from) lo = mid + 1;
		else hi = mid;
	}
	const start = Math.min(lo, count - 1);
	// First row that starts at or after `to`.
	lo = start;
	hi = count;
	while (lo < hi) {
		const mid = (lo + hi) >> 1;
		if (offsets[mid]! < to) lo = mid + 1;
		else hi = mid;
	}
	return { start, end: Math.max(lo, start + 1) };
}

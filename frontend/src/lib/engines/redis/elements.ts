/** The element panels of the key view: what each type reads, and its rows with the staged edits laid over. */
import type { StagedOperation } from './staged';

export type ElementType = 'hash' | 'list' | 'set' | 'zset' | 'stream';

export interface ElementItem {
	field?: string;
	value?: string;
	size?: number;
	index?: number;
	member?: string;
	score?: number | null;
	id?: string;
	fields?: Record<string, string>;
	truncated?: boolean;
	lossy?: boolean;
}

export interface ElementSpec {
	command: string;
	panel: string;
	unit: string;
	columns: string[];
	empty: string;
	failure: string;
}

export const ELEMENT_SPECS: Record<ElementType, ElementSpec> = {
	hash: { command: 'redis_hscan_paged', panel: 'Fields', unit: 'fields', columns: ['Field', 'Value', 'Size'], empty: 'No fields', failure: 'Failed to scan hash fields' },
	list: { command: 'redis_lrange_paged', panel: 'Items', unit: 'items', columns: ['Index', 'Value'], empty: 'Empty list', failure: 'Failed to load list items' },
	set: { command: 'redis_sscan_paged', panel: 'Members', unit: 'members', columns: ['Member'], empty: 'Empty set', failure: 'Failed to scan set members' },
	zset: { command: 'redis_zrange_paged', panel: 'Entries', unit: 'entries', columns: ['Score', 'Member'], empty: 'Empty sorted set', failure: 'Failed to load sorted set' },
	stream: { command: 'redis_xrevrange_paged', panel: 'Stream Data', unit: 'entries', columns: ['ID', 'Fields'], empty: 'Empty stream', failure: 'Failed to load stream entries' }
};

export type RowMark = 'added' | 'modified' | 'deleted' | null;

export interface ElementRow {
	/** Unique within the panel. */
	rowId: string;
	cells: string[];
	mark: RowMark;
	/** The loaded item, absent for a staged addition. */
	item?: ElementItem;
	/** The staged operation a row of its own stands for. */
	staged?: StagedOperation;
	/** Whether the row's text is the server's value (neither cut nor replaced). */
	editable: boolean;
}

const scoreText = (s: number | null | undefined) => (s === null || s === undefined ? (s === null ? 'inf' : '') : String(s));

/** The cells of a loaded item. */
export function itemCells(type: ElementType, item: ElementItem): string[] {
	switch (type) {
		case 'hash':
			return [item.field ?? '', item.value ?? '', String(item.size ?? '')];
		case 'list':
			return [String(item.index ?? ''), item.value ?? ''];
		case 'set':
			return [item.member ?? ''];
		case 'zset':
			return [scoreText(item.score), item.member ?? ''];
		case 'stream':
			return [item.id ?? '', JSON.stringify(item.fields ?? {})];
	}
}

/** The name an item is edited by (field, member, index or id). */
export function itemName(type: ElementType, item: ElementItem): string {
	switch (type) {
		case 'hash':
			return item.field ?? '';
		case 'list':
			return String(item.index ?? '');
		case 'set':
		case 'zset':
			return item.member ?? '';
		case 'stream':
			return item.id ?? '';
	}
}

/** The rows shown: the loaded items with the staged edits laid over, staged additions in their places. */
export function elementRows(type: ElementType, items: ElementItem[], ops: StagedOperation[], total: number | null): ElementRow[] {
	const editable = (item: ElementItem) => !item.truncated && !item.lossy;
	const loaded = (item: ElementItem): ElementRow => ({ rowId: `i:${itemName(type, item)}`, cells: itemCells(type, item), mark: null, item, editable: editable(item) });
	if (type === 'hash' || type === 'set' || type === 'zset') {
		const last = new Map<string, StagedOperation>();
		for (const op of ops) {
			const name = op.kind === 'hashSet' || op.kind === 'hashDel' ? op.field : op.kind === 'setAdd' || op.kind === 'setDel' || op.kind === 'zsetSet' || op.kind === 'zsetDel' ? op.member : null;
			if (name !== null) last.set(name, op);
		}
		const known = new Set(items.map((i) => itemName(type, i)));
		const added: ElementRow[] = [];
		for (const [name, op] of last) {
			if (known.has(name)) continue;
			if (op.kind === 'hashSet') added.push({ rowId: `s:${name}`, cells: [name, op.value, String(new TextEncoder().encode(op.value).length)], mark: 'added', staged: op, editable: true });
			else if (op.kind === 'setAdd') added.push({ rowId: `s:${name}`, cells: [name], mark: 'added', staged: op, editable: true });
			else if (op.kind === 'zsetSet') added.push({ rowId: `s:${name}`, cells: [String(op.score), name], mark: 'added', staged: op, editable: true });
		}
		return added.concat(
			items.map((item) => {
				const row = loaded(item);
				const op = last.get(itemName(type, item));
				if (!op) return row;
				if (op.kind === 'hashDel' || op.kind === 'setDel' || op.kind === 'zsetDel') return { ...row, mark: 'deleted' as const };
				if (op.kind === 'hashSet') return { ...row, cells: [row.cells[0]!, op.value, String(new TextEncoder().encode(op.value).length)], mark: 'modified' as const };
				if (op.kind === 'zsetSet') return { ...row, cells: [String(op.score), row.cells[1]!], mark: 'modified' as const };
				return row;
			})
		);
	}
	if (type === 'list') {
		const heads = ops.filter((o) => o.kind === 'listPush' && o.side === 'head').reverse();
		const tails = ops.filter((o) => o.kind === 'listPush' && o.side === 'tail');
		const sets = new Map<number, string>();
		for (const o of ops) if (o.kind === 'listSet') sets.set(o.index, o.value);
		const lastIndex = (total ?? items.length) - 1;
		const popped = new Set<number>();
		for (const o of ops) if (o.kind === 'listPop') popped.add(o.side === 'head' ? 0 : lastIndex);
		return [
			...heads.map((o, i) => ({ rowId: `h:${o.opId}`, cells: [`head+${i}`, o.kind === 'listPush' ? o.value : ''], mark: 'added' as const, staged: o, editable: false })),
			...items.map((item) => {
				const row = loaded(item);
				const index = item.index ?? -1;
				if (popped.has(index)) return { ...row, mark: 'deleted' as const };
				if (sets.has(index)) return { ...row, cells: [row.cells[0]!, sets.get(index)!], mark: 'modified' as const };
				return row;
			}),
			...tails.map((o, i) => ({ rowId: `t:${o.opId}`, cells: [`tail+${i}`, o.kind === 'listPush' ? o.value : ''], mark: 'added' as const, staged: o, editable: false }))
		];
	}
	// stream
	const removed = new Set(ops.filter((o) => o.kind === 'streamDel').map((o) => (o.kind === 'streamDel' ? o.id : '')));
	const appends = ops.filter((o) => o.kind === 'streamAdd');
	return [
		...appends.map((o, i) => ({
			rowId: `p:${o.opId}`,
			cells: [`pending+${i}`, JSON.stringify(Object.fromEntries(o.kind === 'streamAdd' ? o.fields.map((f) => [f.field, f.value]) : []))],
			mark: 'added' as const,
			staged: o,
			editable: false
		})),
		...items.map((item) => {
			const row = loaded(item);
			return removed.has(item.id ?? '') ? { ...row, mark: 'deleted' as const } : row;
		})
	];
}

/** The footer of an element panel. */
export function footerText(spec: ElementSpec, loaded: number, total: number | null, state: { started: boolean; loading: boolean; ended: boolean }): string {
	if (!state.started) return `Load ${spec.unit}`;
	if (state.loading) return 'Loading...';
	if (state.ended) return total !== null ? `End of ${spec.unit} · ${loaded} / ${total} ${spec.unit}` : `End of ${spec.unit} · ${loaded} ${spec.unit}`;
	return total !== null ? `Load more · ${loaded} / ${total} ${spec.unit}` : `Load more · ${loaded} ${spec.unit}`;
}

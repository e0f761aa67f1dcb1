/** The element panels of the key view: what each type reads, and its rows with the staged edits laid over. */
import type { StagedKind, StagedOperation } from './staged';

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
			if (op.kind === 'hashRename') {
				last.set(op.field, op);
				last.set(op.newField, op);
				continue;
			}
			const name = op.kind === 'hashSet' || op.kind === 'hashDel' ? op.field : op.kind === 'setAdd' || op.kind === 'setDel' || op.kind === 'zsetSet' || op.kind === 'zsetDel' ? op.member : null;
			if (name !== null) last.set(name, op);
		}
		const known = new Set(items.map((i) => itemName(type, i)));
		const added: ElementRow[] = [];
		for (const [name, op] of last) {
			if (known.has(name)) continue;
			if (op.kind === 'hashSet') added.push({ rowId: `s:${name}`, cells: [name, op.value, String(new TextEncoder().encode(op.value).length)], mark: 'added', staged: op, editable: true });
			else if (op.kind === 'hashRename' && name === op.newField) {
				const from = items.find((i) => i.field === op.field);
				added.push({ rowId: `s:${name}`, cells: [name, from?.value ?? '', String(from?.size ?? '')], mark: 'added', staged: op, editable: false });
			}
			else if (op.kind === 'setAdd') added.push({ rowId: `s:${name}`, cells: [name], mark: 'added', staged: op, editable: true });
			else if (op.kind === 'zsetSet') added.push({ rowId: `s:${name}`, cells: [String(op.score), name], mark: 'added', staged: op, editable: true });
		}
		return added.concat(
			items.map((item) => {
				const row = loaded(item);
				const op = last.get(itemName(type, item));
				if (!op) return row;
				if (op.kind === 'hashDel' || op.kind === 'setDel' || op.kind === 'zsetDel') return { ...row, mark: 'deleted' as const };
				if (op.kind === 'hashRename') return op.field === item.field ? { ...row, mark: 'deleted' as const } : row;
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
	const replaced = new Map<string, Array<{ field: string; value: string }>>();
	for (const o of ops) if (o.kind === 'streamReplace') replaced.set(o.id, o.fields);
	const appends = ops.filter((o) => o.kind === 'streamAdd');
	return [
		...appends.map((o, i) => ({
			rowId: `p:${o.opId}`,
			cells: [`pending+${i}`, fieldsText(o.kind === 'streamAdd' ? o.fields : [])],
			mark: 'added' as const,
			staged: o,
			editable: false
		})),
		...items.map((item) => {
			const row = loaded(item);
			if (removed.has(item.id ?? '')) return { ...row, mark: 'deleted' as const };
			const fields = replaced.get(item.id ?? '');
			if (fields) return { ...row, cells: [row.cells[0]!, fieldsText(fields)], mark: 'modified' as const };
			return row;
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

// ---------------------------------------------------------------- filter bar

/** One text per column; a row stays when every non-blank text is in its cell (letter case aside). */
export type ElementFilters = Record<number, string>;

export function activeFilterCount(filters: ElementFilters): number {
	return Object.values(filters).filter((t) => t.trim() !== '').length;
}

export function filterRows(rows: ElementRow[], filters: ElementFilters): ElementRow[] {
	const wanted = Object.entries(filters)
		.map(([c, t]) => [Number(c), t.trim().toLowerCase()] as const)
		.filter(([, t]) => t !== '');
	if (wanted.length === 0) return rows;
	return rows.filter((r) => wanted.every(([c, t]) => (r.cells[c] ?? '').toLowerCase().includes(t)));
}

/** The footer while filters are applied: the search runs through every page. */
export function filteredFooterText(spec: ElementSpec, matched: number, searching: boolean): string {
	return searching ? `Searching ${spec.unit}… ${matched} matched` : `${matched} matching ${spec.unit}`;
}

/**
 * Whether a filtered search should ask for one more page: not at the end, and
 * not when the last page left the cursor where it was (a server that repeats
 * a cursor would keep the loop going for ever).
 */
export function searchGoesOn(previousCursor: string | null | undefined, nextCursor: string | null | undefined): boolean {
	return nextCursor !== null && nextCursor !== undefined && nextCursor !== previousCursor;
}

// ---------------------------------------------------------------- inline editing

/** A stream entry's fields as its cell shows them. */
export function fieldsText(fields: Array<{ field: string; value: string }>): string {
	return JSON.stringify(Object.fromEntries(fields.map((f) => [f.field, f.value])));
}

export const STREAM_FIELDS_MESSAGE = 'Fields must be a JSON object of text values, e.g. {"name": "value"}';

/** The fields typed into a stream entry's cell, or the reason they cannot be sent. */
export function parseStreamFields(text: string): { fields: Array<{ field: string; value: string }> } | { error: string } {
	let parsed: unknown;
	try {
		parsed = JSON.parse(text);
	} catch {
		return { error: STREAM_FIELDS_MESSAGE };
	}
	if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { error: STREAM_FIELDS_MESSAGE };
	const fields: Array<{ field: string; value: string }> = [];
	for (const [field, value] of Object.entries(parsed as Record<string, unknown>)) {
		if (typeof value === 'string') fields.push({ field, value });
		else if (typeof value === 'number' || typeof value === 'boolean') fields.push({ field, value: String(value) });
		else return { error: STREAM_FIELDS_MESSAGE };
	}
	if (fields.length === 0) return { error: 'Add at least one field' };
	return { fields };
}

/** The columns edited in place: a hash's Field and Value, a list's Value, a sorted set's Score, a stream entry's Fields. */
export function inlineColumns(type: ElementType): number[] {
	switch (type) {
		case 'hash':
			return [0, 1];
		case 'list':
		case 'stream':
			return [1];
		case 'zset':
			return [0];
		case 'set':
			return [];
	}
}

/**
 * Whether a row's cell may be edited in place. Rows that stand for a staged
 * addition or deletion are not; a value that is cut or not UTF-8 is not
 * (its text is not the server's). A hash field whose value is cut may still
 * be renamed: the server moves the whole value.
 */
export function canEditInline(type: ElementType, row: ElementRow, column: number): boolean {
	if (!inlineColumns(type).includes(column) || !row.item || row.mark === 'deleted') return false;
	if (type === 'hash' && column === 0) return !row.item.lossy;
	return row.editable;
}

export type InlineEdit =
	| { op: StagedKind; replaces?: (op: StagedOperation) => boolean; then?: StagedKind[] }
	| { error: string }
	| { restore: (op: StagedOperation) => boolean }
	| null;

/**
 * What an edit typed into a row's cell stages: nothing when the text is what
 * the cell shows, an error for a score that is no number, a field name that
 * is taken or fields that are not a JSON object. `replaces` names staged
 * operations the new one takes the place of, `then` what is staged after it;
 * `restore` names those that go when the text is the server's again.
 */
export function inlineEdit(type: ElementType, row: ElementRow, text: string, column = inlineColumns(type).at(-1) ?? -1, rows: ElementRow[] = []): InlineEdit {
	if (!canEditInline(type, row, column)) return null;
	if (text === row.cells[column]) return null;
	const item = row.item!;
	if (type === 'hash' && column === 0) {
		if (text.trim() === '') return null;
		if (rows.some((r) => r.rowId !== row.rowId && r.cells[0] === text)) return { error: `Field '${text}' already exists` };
		const field = item.field ?? '';
		const rename: StagedKind = { kind: 'hashRename', field, newField: text };
		// A value edited before the rename follows the field to its new name.
		if (row.mark === 'modified') {
			return { op: rename, replaces: (op) => op.kind === 'hashSet' && op.field === field, then: [{ kind: 'hashSet', field: text, value: row.cells[1] ?? '', isNew: true }] };
		}
		return { op: rename };
	}
	if (type === 'stream') {
		const parsed = parseStreamFields(text);
		if ('error' in parsed) return parsed;
		const id = item.id ?? '';
		const original = Object.entries(item.fields ?? {}).map(([field, value]) => ({ field, value }));
		if (fieldsText(parsed.fields) === fieldsText(original)) {
			return row.mark === 'modified' ? { restore: (op) => op.kind === 'streamReplace' && op.id === id } : null;
		}
		if (fieldsText(parsed.fields) === row.cells[1]) return null;
		return { op: { kind: 'streamReplace', id, fields: parsed.fields }, replaces: (op) => op.kind === 'streamReplace' && op.id === id };
	}
	// Back to what the server holds: the staged change of this element goes, nothing new is staged.
	if (row.mark === 'modified' && text === itemCells(type, item)[column]) {
		if (type === 'hash') return { restore: (op) => op.kind === 'hashSet' && op.field === item.field };
		if (type === 'list') return { restore: (op) => op.kind === 'listSet' && op.index === item.index };
		return { restore: (op) => op.kind === 'zsetSet' && op.member === item.member };
	}
	if (type === 'hash') return { op: { kind: 'hashSet', field: item.field ?? '', value: text, isNew: false } };
	if (type === 'list') return { op: { kind: 'listSet', index: item.index ?? 0, value: text } };
	const score = text.trim() === '' ? Number.NaN : Number(text);
	if (!Number.isFinite(score)) return { error: 'Score must be a number' };
	return { op: { kind: 'zsetSet', member: item.member ?? '', score, isNew: false } };
}

/** The staged operations after an inline edit: those kept, then those to stage in order. */
export function applyInlineEdit(ops: StagedOperation[], edit: Exclude<InlineEdit, null | { error: string }>): { keep: StagedOperation[]; add: StagedKind[] } {
	if ('restore' in edit) return { keep: ops.filter((o) => !edit.restore(o)), add: [] };
	return { keep: edit.replaces ? ops.filter((o) => !edit.replaces!(o)) : ops, add: [edit.op, ...(edit.then ?? [])] };
}

/**
 * The side panel's object list: the schema picker, type groups with pinned
 * objects first, system schemas below a divider, and multi-selection. Every
 * entry is named by a key that keeps schema, name and signature apart, so
 * that no two objects can share one.
 */
import type { TableEntry } from '$lib/stores/workspace.svelte';
import { tableEntryKey } from '$lib/services/table-admin';

export { tableEntryKey as objectKey };

export type GroupId = 'tables' | 'views' | 'functions';

export interface ObjectGroup {
	id: GroupId;
	label: string;
	items: TableEntry[];
}

export interface SystemSchemaGroup {
	schema: string;
	items: TableEntry[];
}

export interface ObjectListOptions {
	/** The engine has schemas (the picker may show). */
	hasSchemas: boolean;
	/** The chosen schema, or null for the default. */
	schema: string | null;
	search: string;
	/** Keys of pinned objects, in pin order. */
	pins: string[];
	showSystem: boolean;
	/** Groups with headers; false gives one flat group. */
	grouped: boolean;
}

export interface ObjectList {
	/** The picker's schemas ("public" first, then by name); empty when no picker is shown. */
	schemas: string[];
	schema: string | null;
	groups: ObjectGroup[];
	system: SystemSchemaGroup[];
	/** Every listed user object in the order shown (selection ranges follow it). */
	order: TableEntry[];
	/** Groups have headers (empty ones are left out); false: one flat group. */
	groupedBy: boolean;
}

const GROUP_LABELS: Record<GroupId, string> = { tables: 'Tables', views: 'Views', functions: 'Functions' };
const GROUP_ORDER: GroupId[] = ['tables', 'views', 'functions'];

export function groupOf(entry: TableEntry): GroupId {
	const type = String(entry.type ?? 'table').toLowerCase();
	if (type === 'view' || type === 'materialized_view') return 'views';
	if (type === 'function' || type === 'procedure') return 'functions';
	return 'tables';
}

export function isRoutine(entry: TableEntry): boolean {
	return groupOf(entry) === 'functions';
}

/** The row's text: the bare name, with the signature of a routine. */
export function displayName(entry: TableEntry): string {
	return entry.signature ? `${entry.name}(${entry.signature})` : entry.name;
}

// One collator for every comparison: the locale order of localeCompare, without its set-up per call.
const collator = new Intl.Collator();
const byName = (a: TableEntry, b: TableEntry) =>
	collator.compare(a.name, b.name) || collator.compare(a.schema ?? '', b.schema ?? '') || collator.compare(a.signature ?? '', b.signature ?? '');

// Entries are replaced, never changed in place: what is worked out from one is kept with it.
const keys = new WeakMap<TableEntry, string>();
const lowerNames = new WeakMap<TableEntry, string>();

/** `objectKey`, worked out once per entry. */
export function keyOf(entry: TableEntry): string {
	let key = keys.get(entry);
	if (key === undefined) keys.set(entry, (key = tableEntryKey(entry)));
	return key;
}

function lowerName(entry: TableEntry): string {
	let lower = lowerNames.get(entry);
	if (lower === undefined) lowerNames.set(entry, (lower = entry.name.toLowerCase()));
	return lower;
}

const nameMatches = (needle: string) => (e: TableEntry) => !needle || lowerName(e).includes(needle);

/** Sorted by name; a list already in that order (as servers mostly send it) is only checked. */
function sortedByName(items: TableEntry[]): TableEntry[] {
	for (let i = 1; i < items.length; i++) if (byName(items[i - 1]!, items[i]!) > 0) return items.slice().sort(byName);
	return items;
}

// The lower-cased names of a group's items, index by index: filtering reads plain strings from an array.
const lowerLists = new WeakMap<TableEntry[], string[]>();

function lowerNamesOf(items: TableEntry[]): string[] {
	let names = lowerLists.get(items);
	if (names === undefined) lowerLists.set(items, (names = items.map(lowerName)));
	return names;
}

// The last search on each built list: a text that holds the last one only narrows what that one kept.
const lastSearch = new WeakMap<ObjectList, { needle: string; shown: ObjectList }>();

/**
 * The list as shown for a search text. Sorting and grouping do not depend on
 * the text, so typing only filters a list built once (`buildObjectList` with
 * no search) and keeps its order.
 */
export function filterObjectList(list: ObjectList, search: string): ObjectList {
	const needle = search.trim().toLowerCase();
	if (!needle) return list;
	const last = lastSearch.get(list);
	// Every name that holds the new text holds the last one: typing on filters what is shown, not everything.
	const from = last && needle.includes(last.needle) ? last.shown : list;
	const shown = last?.needle === needle ? last.shown : narrow(from, needle);
	lastSearch.set(list, { needle, shown });
	return shown;
}

function narrow(list: ObjectList, needle: string): ObjectList {
	// A group every entry of which matches is kept as it is: a text all names hold gives back the same list.
	let same = true;
	const keep = <T extends { items: TableEntry[] }>(g: T): T => {
		const names = lowerNamesOf(g.items);
		const items: TableEntry[] = [];
		const kept: string[] = [];
		for (let i = 0; i < names.length; i++) {
			if (!names[i]!.includes(needle)) continue;
			items.push(g.items[i]!);
			kept.push(names[i]!);
		}
		if (items.length === g.items.length) return g;
		same = false;
		lowerLists.set(items, kept);
		return { ...g, items };
	};
	const groups = list.groups.map(keep).filter((g) => !list.groupedBy || g.items.length > 0);
	const system = list.system.map(keep).filter((s) => s.items.length > 0);
	if (same) return list;
	return { ...list, groups, system, order: groups.flatMap((g) => g.items) };
}

export function buildObjectList(entries: TableEntry[], options: ObjectListOptions): ObjectList {
	const user = entries.filter((e) => !e.isSystem);
	const schemaOf = (e: TableEntry) => e.schema || 'public';
	let schemas: string[] = [];
	let schema: string | null = null;
	let shown = user;
	if (options.hasSchemas) {
		const all = [...new Set(user.map(schemaOf))];
		if (all.length > 1) {
			schemas = all.sort((a, b) => (a === 'public' ? -1 : b === 'public' ? 1 : a.localeCompare(b)));
			schema = options.schema && schemas.includes(options.schema) ? options.schema : schemas[0]!;
			shown = user.filter((e) => schemaOf(e) === schema);
		}
	}
	const needle = options.search.trim().toLowerCase();
	const matches = nameMatches(needle);
	shown = shown.filter(matches);

	const pinRank = new Map(options.pins.map((k, i) => [k, i]));
	const ordered = (items: TableEntry[]) => {
		if (pinRank.size === 0) return sortedByName(items);
		const pinned: TableEntry[] = [];
		const rest: TableEntry[] = [];
		for (const e of items) (pinRank.has(keyOf(e)) ? pinned : rest).push(e);
		return [...sortedByName(pinned), ...sortedByName(rest)];
	};

	let groups: ObjectGroup[];
	if (options.grouped) {
		// One pass into the groups, each in the order given.
		const byGroup: Record<GroupId, TableEntry[]> = { tables: [], views: [], functions: [] };
		for (const e of shown) byGroup[groupOf(e)].push(e);
		groups = GROUP_ORDER.map((id) => ({ id, label: GROUP_LABELS[id], items: ordered(byGroup[id]) })).filter((g) => g.items.length > 0);
	} else {
		groups = [{ id: 'tables', label: GROUP_LABELS.tables, items: ordered(shown) }];
	}

	const system: SystemSchemaGroup[] = [];
	if (options.showSystem) {
		const bySchema = new Map<string, TableEntry[]>();
		for (const e of entries) {
			if (!e.isSystem || !matches(e)) continue;
			const s = e.schema || 'system';
			const items = bySchema.get(s);
			if (items) items.push(e);
			else bySchema.set(s, [e]);
		}
		for (const s of [...bySchema.keys()].sort()) {
			const items = bySchema.get(s)!;
			system.push({ schema: s, items: GROUP_ORDER.flatMap((g) => items.filter((e) => groupOf(e) === g).sort(byName)) });
		}
	}
	return { schemas, schema, groups, system, order: groups.flatMap((g) => g.items), groupedBy: options.grouped };
}

/** One row of the list as drawn: a group header, an object, the divider or a system schema's header. */
export type ListRow =
	| { kind: 'group'; id: GroupId; label: string; count: number }
	| { kind: 'item'; entry: TableEntry; key: string; system: boolean }
	| { kind: 'divider' }
	| { kind: 'system'; schema: string; count: number };

/** The rows of a list, worked out one at a time: a list of 10,000 objects makes no 10,000 row objects. */
export interface ListRows {
	length: number;
	at(index: number): ListRow;
	/** The place of the object's row, or -1 when it is not shown. */
	indexOfKey(key: string): number;
}

type Segment =
	| { start: number; kind: 'row'; row: ListRow }
	| { start: number; kind: 'items'; items: TableEntry[]; system: boolean };

/** The rows of `list`: headers of groups when grouped, the items of open groups, then the system schemas. */
export function listRows(list: ObjectList, open: { collapsed: Record<string, boolean>; expandedSystem: Record<string, boolean> }): ListRows {
	const segments: Segment[] = [];
	let length = 0;
	const row = (r: ListRow) => {
		segments.push({ start: length, kind: 'row', row: r });
		length += 1;
	};
	const items = (entries: TableEntry[], system: boolean) => {
		if (entries.length === 0) return;
		segments.push({ start: length, kind: 'items', items: entries, system });
		length += entries.length;
	};
	for (const g of list.groups) {
		if (list.groupedBy) row({ kind: 'group', id: g.id, label: g.label, count: g.items.length });
		if (!list.groupedBy || !open.collapsed[g.id]) items(g.items, false);
	}
	if (list.system.length) {
		row({ kind: 'divider' });
		for (const s of list.system) {
			row({ kind: 'system', schema: s.schema, count: s.items.length });
			if (open.expandedSystem[s.schema]) items(s.items, true);
		}
	}
	const segmentAt = (index: number) => {
		let lo = 0;
		let hi = segments.length - 1;
		while (lo < hi) {
			const mid = (lo + hi + 1) >> 1;
			if (segments[mid]!.start <= index) lo = mid;
			else hi = mid - 1;
		}
		return segments[lo]!;
	};
	return {
		length,
		at(index) {
			if (!Number.isInteger(index) || index < 0 || index >= length) throw new RangeError(`No row ${index} in a list of ${length}`);
			const s = segmentAt(index);
			if (s.kind === 'row') return s.row;
			const entry = s.items[index - s.start]!;
			return { kind: 'item', entry, key: keyOf(entry), system: s.system };
		},
		indexOfKey(key) {
			for (const s of segments) {
				if (s.kind !== 'items') continue;
				const i = s.items.findIndex((e) => keyOf(e) === key);
				if (i >= 0) return s.start + i;
			}
			return -1;
		}
	};
}

/** The rows drawn of a list scrolled to `scrollTop`: the first one and how many. */
export interface RowWindow {
	first: number;
	size: number;
}

/**
 * The rows in sight and `overscan` more on each side, always `size` of them
 * while the list holds that many (at the end the window stops rather than
 * shrinks), so that scrolling only changes which rows the drawn ones show.
 */
export function rowWindow(count: number, scrollTop: number, viewport: number, rowHeight: number, overscan: number): RowWindow {
	const size = Math.min(count, Math.ceil(Math.max(0, viewport) / rowHeight) + 1 + 2 * overscan);
	const first = Math.max(0, Math.min(count - size, Math.floor(Math.max(0, scrollTop) / rowHeight) - overscan));
	return { first, size };
}

/**
 * Which row each drawn slot shows: row r always lands in slot r mod size, so a
 * slot keeps its row while that row stays in the window, and moving the
 * window by k rows gives new rows to k slots only.
 */
export function slotRows({ first, size }: RowWindow): number[] {
	const out = new Array<number>(size);
	for (let r = first; r < first + size; r++) out[r % size] = r;
	return out;
}

/** Pins after "Pin to Top" / "Unpin" on these targets: unpin when all are pinned, else append the others. */
export function togglePins(pins: string[], targets: string[]): string[] {
	if (targets.length > 0 && targets.every((k) => pins.includes(k))) return pins.filter((k) => !targets.includes(k));
	return [...pins, ...targets.filter((k) => !pins.includes(k))];
}

export interface Selection {
	keys: string[];
	anchor: string | null;
}

/** A click on `key`: alone, Shift extends the range from the anchor in list order, Ctrl/Cmd toggles. */
export function clickSelection(current: Selection, order: string[], key: string, mods: { shift?: boolean; toggle?: boolean }): Selection {
	if (mods.shift && current.anchor && order.includes(current.anchor)) {
		const a = order.indexOf(current.anchor);
		const b = order.indexOf(key);
		const [from, to] = a <= b ? [a, b] : [b, a];
		return { keys: order.slice(from, to + 1), anchor: current.anchor };
	}
	if (mods.toggle) {
		const keys = current.keys.includes(key) ? current.keys.filter((k) => k !== key) : [...current.keys, key];
		return { keys, anchor: key };
	}
	return { keys: [key], anchor: key };
}

/** Drops keys that left the list; the anchor moves to the last one that remains. */
export function pruneSelection(current: Selection, order: string[]): Selection {
	const present = new Set(order);
	const keys = current.keys.filter((k) => present.has(k));
	const anchor = current.anchor && present.has(current.anchor) ? current.anchor : (keys[keys.length - 1] ?? null);
	return keys.length === current.keys.length && anchor === current.anchor ? current : { keys, anchor };
}

/** The objects an action on `key` reaches: the whole selection (in list order) when the row is part of one of two or more. */
export function actionTargets(selection: Selection, order: TableEntry[], key: string): TableEntry[] {
	if (selection.keys.length >= 2 && selection.keys.includes(key)) {
		const chosen = new Set(selection.keys);
		return order.filter((e) => chosen.has(keyOf(e)));
	}
	const one = order.find((e) => keyOf(e) === key);
	return one ? [one] : [];
}

/** Several scripts as one clipboard text. */
export function joinScripts(scripts: string[]): string {
	return scripts.filter((s) => s.trim() !== '').join('\n\n-- ----------------\n\n');
}

/**
 * The key browser's loaded keys, kept ready to draw as pages arrive: a page
 * costs about its own size whatever was loaded before it. Keys are held once
 * (SCAN may repeat one), per type, and in a tree at the separator whose levels
 * stay sorted as keys are inserted. The rows to draw are a list read by range,
 * so only the drawn window is ever made into row objects.
 */
import { compareNames, type KeyRow, type ScannedKey } from './browser';

/**
 * A list kept sorted, in short blocks: an insert is a search and a short
 * move, not a copy of the list. Inserts wait in arrival order until the list
 * is first read, so a list nobody reads (the keys of a closed group) costs no
 * comparison at all.
 */
export class SortedList<T> {
	#blocks: T[][] = [];
	/** Items in the blocks. */
	#size = 0;
	/** Inserted, not placed yet, in the order they came. */
	#pending: T[] = [];
	/** The first position of each block; rebuilt after inserts, when read. */
	#starts: number[] | null = null;

	constructor(
		readonly compare: (a: T, b: T) => number,
		readonly blockSize = 256
	) {}

	get length(): number {
		return this.#size + this.#pending.length;
	}

	/** After the items it equals, so equal items keep the order they came in. */
	insert(item: T): void {
		this.#pending.push(item);
	}

	/** Places the waiting items. */
	#settle(): void {
		const pending = this.#pending;
		if (pending.length === 0) return;
		this.#pending = [];
		this.#starts = null;
		if (pending.length >= this.#size) {
			// Many at once (the first read of a long list): one stable sort, one merge.
			pending.sort(this.compare);
			const merged = this.#size === 0 ? pending : mergeStable(this.#blocks.flat(), pending, this.compare);
			this.#blocks = [];
			for (let i = 0; i < merged.length; i += this.blockSize) this.#blocks.push(merged.slice(i, i + this.blockSize));
			this.#size = merged.length;
			return;
		}
		for (const item of pending) this.#place(item);
	}

	#place(item: T): void {
		this.#size++;
		const blocks = this.#blocks;
		let lo = 0;
		let hi = blocks.length - 1;
		while (lo < hi) {
			const mid = (lo + hi) >> 1;
			const block = blocks[mid]!;
			if (this.compare(block[block.length - 1]!, item) <= 0) lo = mid + 1;
			else hi = mid;
		}
		const block = blocks[lo]!;
		let a = 0;
		let b = block.length;
		while (a < b) {
			const m = (a + b) >> 1;
			if (this.compare(block[m]!, item) <= 0) a = m + 1;
			else b = m;
		}
		block.splice(a, 0, item);
		if (block.length > 2 * this.blockSize) blocks.splice(lo, 1, block.slice(0, this.blockSize), block.slice(this.blockSize));
	}

	#index(): number[] {
		this.#settle();
		if (!this.#starts) {
			let n = 0;
			this.#starts = this.#blocks.map((b) => {
				const s = n;
				n += b.length;
				return s;
			});
		}
		return this.#starts;
	}

	/** The block holding position `at` (0 ≤ at < length). */
	#blockAt(at: number): number {
		const starts = this.#index();
		let lo = 0;
		let hi = starts.length - 1;
		while (lo < hi) {
			const mid = (lo + hi + 1) >> 1;
			if (starts[mid]! <= at) lo = mid;
			else hi = mid - 1;
		}
		return lo;
	}

	/** The items at positions [start, end), in order. */
	slice(start: number, end: number): T[] {
		this.#settle();
		const from = Math.max(0, start);
		const to = Math.min(this.#size, end);
		const out: T[] = [];
		if (from >= to) return out;
		const starts = this.#index();
		for (let b = this.#blockAt(from); b < this.#blocks.length && starts[b]! < to; b++) {
			const block = this.#blocks[b]!;
			const s = starts[b]!;
			for (let i = Math.max(0, from - s); i < block.length && s + i < to; i++) out.push(block[i]!);
		}
		return out;
	}

	/** The position of this very item, or -1. */
	indexOf(item: T): number {
		const starts = this.#index();
		const blocks = this.#blocks;
		// The first block whose last item is not below the item, then every equal item from there.
		let lo = 0;
		let hi = blocks.length;
		while (lo < hi) {
			const mid = (lo + hi) >> 1;
			const block = blocks[mid]!;
			if (this.compare(block[block.length - 1]!, item) < 0) lo = mid + 1;
			else hi = mid;
		}
		for (let b = lo; b < blocks.length; b++) {
			const block = blocks[b]!;
			for (let i = b === lo ? lowerBound(block, item, this.compare) : 0; i < block.length; i++) {
				if (block[i] === item) return starts[b]! + i;
				if (this.compare(block[i]!, item) > 0) return -1;
			}
		}
		return -1;
	}

	toArray(): T[] {
		this.#settle();
		return this.#blocks.flat();
	}
}

/** Two sorted lists as one; on ties the item of `a` comes first. */
function mergeStable<T>(a: T[], b: T[], compare: (x: T, y: T) => number): T[] {
	const out: T[] = new Array(a.length + b.length);
	let i = 0;
	let j = 0;
	let n = 0;
	while (i < a.length && j < b.length) out[n++] = compare(b[j]!, a[i]!) < 0 ? b[j++]! : a[i++]!;
	while (i < a.length) out[n++] = a[i++]!;
	while (j < b.length) out[n++] = b[j++]!;
	return out;
}

function lowerBound<T>(list: T[], item: T, compare: (a: T, b: T) => number): number {
	let a = 0;
	let b = list.length;
	while (a < b) {
		const m = (a + b) >> 1;
		if (compare(list[m]!, item) < 0) a = m + 1;
		else b = m;
	}
	return a;
}

// ---------------------------------------------------------------- the tree

export interface IndexedGroup {
	/** The full prefix up to and including the separator. */
	path: string;
	label: string;
	/** Keys anywhere below. */
	count: number;
	groups: Map<string, IndexedGroup>;
	order: SortedList<IndexedGroup>;
	leaves: SortedList<ScannedKey>;
	/**
	 * Keys below that are counted but not yet placed in `groups` or `leaves`:
	 * a group is sorted into its own subgroups only when it is first shown
	 * open, so the keys of closed groups cost one step each, not one per level.
	 */
	waiting: ScannedKey[];
}

const byLabel = (a: IndexedGroup, b: IndexedGroup) => compareNames(a.label, b.label);
const byName = (a: ScannedKey, b: ScannedKey) => compareNames(a.name, b.name);

function group(path: string, label: string): IndexedGroup {
	return { path, label, count: 0, groups: new Map(), order: new SortedList(byLabel), leaves: new SortedList(byName), waiting: [] };
}

/** Keys grouped at a separator (an empty one means ":"): groups first, each level sorted. */
export class KeyTreeIndex {
	readonly separator: string;
	readonly root: IndexedGroup = group('', '');

	constructor(separator: string) {
		this.separator = separator === '' ? ':' : separator;
	}

	add(key: ScannedKey): void {
		this.#place(this.root, key);
	}

	/** The group with every key below it placed one level down: its subgroups (counted) and its own keys. */
	level(g: IndexedGroup): IndexedGroup {
		const waiting = g.waiting;
		if (waiting.length > 0) {
			g.waiting = [];
			for (let i = 0; i < waiting.length; i++) this.#place(g, waiting[i]!);
		}
		return g;
	}

	/** One level down from `g`, whose path the key's name starts with. */
	#place(g: IndexedGroup, key: ScannedKey): void {
		const sep = this.separator;
		const name = key.name;
		const pos = g.path.length;
		const at = name.indexOf(sep, pos);
		if (at < 0) {
			g.leaves.insert(key);
			return;
		}
		const label = name.slice(pos, at + sep.length);
		let child = g.groups.get(label);
		if (!child) {
			child = group(g.path + label, label);
			g.groups.set(label, child);
			g.order.insert(child);
		}
		child.count++;
		child.waiting.push(key);
	}
}

/** Rows to draw, read by range. */
export interface RowList {
	readonly length: number;
	slice(start: number, end: number): KeyRow[];
}

interface Segment {
	length: number;
	rows(start: number, end: number): KeyRow[];
}

function segmentList(segments: Segment[]): RowList {
	const starts: number[] = [];
	let length = 0;
	for (const s of segments) {
		starts.push(length);
		length += s.length;
	}
	return {
		length,
		slice(start, end) {
			const out: KeyRow[] = [];
			const from = Math.max(0, start);
			const to = Math.min(length, end);
			for (let i = 0; i < segments.length && from < to; i++) {
				const s = starts[i]!;
				const seg = segments[i]!;
				if (s + seg.length <= from || s >= to) continue;
				for (const row of seg.rows(Math.max(0, from - s), Math.min(seg.length, to - s))) out.push(row);
			}
			return out;
		}
	};
}

const groupRow = (g: IndexedGroup, depth: number): KeyRow => ({ kind: 'group', depth, label: g.label, path: g.path, count: g.count });

/** The one key below a group that holds just one. */
function soleKey(tree: KeyTreeIndex, g: IndexedGroup): ScannedKey | undefined {
	let at: IndexedGroup | undefined = g;
	while (at) {
		tree.level(at);
		if (at.leaves.length > 0) return at.leaves.slice(0, 1)[0];
		at = at.order.slice(0, 1)[0];
	}
	return undefined;
}

// A group of one key is drawn as that key (its name below the parent): a chain of
// one-key groups (user:1:profile, user:2:profile, …) needs no click per level.
function childRow(tree: KeyTreeIndex, parent: IndexedGroup, child: IndexedGroup, depth: number): KeyRow {
	const key = child.count === 1 ? soleKey(tree, child) : undefined;
	if (!key) return groupRow(child, depth);
	return { kind: 'key', depth, label: key.name.slice(parent.path.length), path: key.name, count: 0, key };
}

function levelSegments(tree: KeyTreeIndex, g: IndexedGroup, depth: number, expanded: Set<string>, out: Segment[]): void {
	tree.level(g);
	// The open groups of this level, by their places in its order.
	const open: Array<[number, IndexedGroup]> = [];
	for (const path of expanded) {
		if (!path.startsWith(g.path) || path.length <= g.path.length) continue;
		const child = g.groups.get(path.slice(g.path.length));
		if (!child) continue;
		const at = g.order.indexOf(child);
		if (at >= 0) open.push([at, child]);
	}
	open.sort((a, b) => a[0] - b[0]);
	const run = (from: number, to: number) => {
		if (to > from) out.push({ length: to - from, rows: (a, b) => g.order.slice(from + a, from + b).map((c) => childRow(tree, g, c, depth)) });
	};
	let from = 0;
	for (const [at, child] of open) {
		run(from, at);
		out.push({ length: 1, rows: () => [childRow(tree, g, child, depth)] });
		if (child.count > 1) levelSegments(tree, child, depth + 1, expanded, out);
		from = at + 1;
	}
	run(from, g.order.length);
	const leaves = g.leaves;
	const cut = g.path.length;
	if (leaves.length > 0) {
		out.push({
			length: leaves.length,
			rows: (a, b) => leaves.slice(a, b).map((key) => ({ kind: 'key', depth, label: key.name.slice(cut), path: key.name, count: 0, key }))
		});
	}
}

/** The tree's rows with only the open groups' contents, in display order. */
export function treeRowList(tree: KeyTreeIndex, expanded: Set<string>): RowList {
	const segments: Segment[] = [];
	levelSegments(tree, tree.root, 0, expanded, segments);
	return segmentList(segments);
}

/** The flat view: the keys in the order they were scanned. */
export function flatRowList(keys: readonly ScannedKey[]): RowList {
	return segmentList([
		{ length: keys.length, rows: (a, b) => keys.slice(a, b).map((key) => ({ kind: 'key', depth: 0, label: key.name, path: key.name, count: 0, key })) }
	]);
}

// ---------------------------------------------------------------- the keys

/**
 * The loaded keys once each, in scan order; per type once a type is asked
 * for, with the tree of the shown type kept up to date.
 */
export class KeyIndex {
	readonly keys: ScannedKey[] = [];
	#byName = new Map<string, ScannedKey>();
	/** Built when a type filter is first used: with "All Key Types" no key pays for it. */
	#byType: Map<string, ScannedKey[]> | null = null;
	#tree: { typeFilter: string; separator: string; tree: KeyTreeIndex } | null = null;

	get size(): number {
		return this.keys.length;
	}

	get(name: string): ScannedKey | undefined {
		return this.#byName.get(name);
	}

	/** Adds the keys not held yet; answers how many were new. */
	add(page: readonly ScannedKey[]): number {
		const byName = this.#byName;
		const keys = this.keys;
		const before = keys.length;
		const byType = this.#byType;
		const t = this.#tree;
		const tree = t && (t.typeFilter === 'all' ? t.tree : null);
		const typed = t && t.typeFilter !== 'all' ? t : null;
		for (let i = 0; i < page.length; i++) {
			const key = page[i]!;
			const name = key.name;
			if (byName.has(name)) continue;
			byName.set(name, key);
			keys.push(key);
			if (byType) typeList(byType, key.keyType).push(key);
			if (tree) tree.add(key);
			else if (typed && typed.typeFilter === key.keyType) typed.tree.add(key);
		}
		return keys.length - before;
	}

	/** Changes one key's entry in place; a changed type regroups what depends on it. */
	update(name: string, change: Partial<ScannedKey>): boolean {
		const key = this.#byName.get(name);
		if (!key) return false;
		const oldType = key.keyType;
		Object.assign(key, change, { name });
		if (key.keyType !== oldType) {
			const byType = this.#byType;
			if (byType) {
				const before = byType.get(oldType);
				if (before) byType.set(oldType, before.filter((k) => k !== key));
				typeList(byType, key.keyType).push(key);
			}
			if (this.#tree && this.#tree.typeFilter !== 'all') this.#tree = null;
		}
		return true;
	}

	ofType(typeFilter: string): readonly ScannedKey[] {
		if (typeFilter === 'all') return this.keys;
		let byType = this.#byType;
		if (!byType) {
			byType = this.#byType = new Map();
			for (const key of this.keys) typeList(byType, key.keyType).push(key);
		}
		return byType.get(typeFilter) ?? [];
	}

	/** The tree of the keys of one type (or all); built once, then kept up to date by `add`. */
	tree(typeFilter: string, separator: string): KeyTreeIndex {
		const t = this.#tree;
		if (t && t.typeFilter === typeFilter && t.separator === separator) return t.tree;
		const tree = new KeyTreeIndex(separator);
		for (const key of this.ofType(typeFilter)) tree.add(key);
		this.#tree = { typeFilter, separator, tree };
		return tree;
	}
}

function typeList(byType: Map<string, ScannedKey[]>, type: string): ScannedKey[] {
	let list = byType.get(type);
	if (!list) byType.set(type, (list = []));
	return list;
}

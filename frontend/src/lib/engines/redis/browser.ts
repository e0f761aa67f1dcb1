/**
 * The Redis key browser's pure parts: the key tree, the texts of sizes and
 * expiries, the command preview, the create-key form's checks and payload,
 * and which loaded items may be edited.
 */

export interface ScannedKey {
	name: string;
	keyType: string;
	ttlSeconds: number | null;
	/** The server's name was not UTF-8: the text shown is not the key. */
	lossy?: boolean;
}

export interface KeyTreeGroup {
	kind: 'group';
	/** The full prefix up to and including the separator. */
	path: string;
	label: string;
	count: number;
	children: KeyTreeNode[];
}
export interface KeyTreeLeaf {
	kind: 'key';
	key: ScannedKey;
	/** The part of the name below its group. */
	label: string;
}
export type KeyTreeNode = KeyTreeGroup | KeyTreeLeaf;

// One collator for the whole sort: far cheaper than localeCompare per pair on large lists.
// Numbers in names go by value: user:2 before user:10.
const collator = new Intl.Collator(undefined, { numeric: true });

/** The order of key names and group labels in the browser. */
export const compareNames = (a: string, b: string): number => collator.compare(a, b);

/** Groups keys at the separator (an empty one means ":"); groups first, each level sorted. */
export function buildKeyTree(keys: ScannedKey[], separator = ':', presorted = false): KeyTreeNode[] {
	const sep = separator === '' ? ':' : separator;
	const sorted = presorted ? keys : sortKeys(keys);
	const level = (items: ScannedKey[], prefix: string): KeyTreeNode[] => {
		const groups = new Map<string, ScannedKey[]>();
		const leaves: KeyTreeLeaf[] = [];
		for (const key of items) {
			const rest = key.name.slice(prefix.length);
			const at = rest.indexOf(sep);
			if (at >= 0) {
				const label = rest.slice(0, at + sep.length);
				const list = groups.get(label) ?? [];
				list.push(key);
				groups.set(label, list);
			} else {
				leaves.push({ kind: 'key', key, label: rest });
			}
		}
		const out: KeyTreeNode[] = [...groups.entries()]
			.sort(([a], [b]) => collator.compare(a, b))
			.map(([label, members]) => ({
				kind: 'group' as const,
				path: prefix + label,
				label,
				count: members.length,
				children: level(members, prefix + label)
			}));
		return out.concat(leaves);
	};
	return level(sorted, '');
}

export function sortKeys(keys: ScannedKey[]): ScannedKey[] {
	return [...keys].sort((a, b) => collator.compare(a.name, b.name));
}

/** Two lists sorted by name as one, in one pass: a page of "Load more" is sorted alone, then merged. */
export function mergeSorted(a: ScannedKey[], b: ScannedKey[]): ScannedKey[] {
	const out: ScannedKey[] = new Array(a.length + b.length);
	let i = 0;
	let j = 0;
	let n = 0;
	while (i < a.length && j < b.length) out[n++] = collator.compare(a[i]!.name, b[j]!.name) <= 0 ? a[i++]! : b[j++]!;
	while (i < a.length) out[n++] = a[i++]!;
	while (j < b.length) out[n++] = b[j++]!;
	return out;
}

/** "{n} B", "{x.x} KB" or "{x.x} MB". */
export function formatByteSize(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
	return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The TTL column of the key list: whole units rounded down, so it never shows more time than is left. */
export function formatKeyTtl(ttl: number | null | undefined): string {
	if (ttl === null || ttl === undefined) return '';
	if (ttl < 0) return 'no TTL';
	if (ttl < 60) return `${ttl}s`;
	if (ttl < 3600) return `${Math.floor(ttl / 60)}m`;
	if (ttl < 86400) return `${Math.floor(ttl / 3600)}h`;
	return `${Math.floor(ttl / 86400)}d`;
}

/** One argument of a preview line: quoted when it holds white space or a double quote. */
export function quotePreviewArg(arg: string): string {
	if (arg === '' || /[\s"]/.test(arg)) return `"${arg.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
	return arg;
}

export function previewLine(argv: string[]): string {
	return argv.map(quotePreviewArg).join(' ');
}

/** The key-view TTL field: null clears, a number sets; undefined is refused. */
export function parseTtlInput(text: string): number | null | undefined {
	const t = text.trim();
	if (t === '' || t.toLowerCase() === 'no expiry') return null;
	const m = /^(\d+)s?$/i.exec(t);
	if (!m) return undefined;
	const n = Number(m[1]);
	return Number.isSafeInteger(n) && n > 0 ? n : undefined;
}

export const INVALID_TTL_MESSAGE = 'TTL must be a positive integer (seconds), empty, or "No expiry"';

/** Items whose shown text is not the server's value are read-only. */
export function isEditableItem(item: { truncated?: boolean; lossy?: boolean }): boolean {
	return !item.truncated && !item.lossy;
}

// ---------------------------------------------------------------- create form

export type CreateKind = 'hash' | 'list' | 'set' | 'zset' | 'string' | 'stream';

export interface CreateForm {
	kind: CreateKind;
	name: string;
	ttl: string;
	value: string;
	pairs: Array<{ field: string; value: string }>;
	values: string[];
	entries: Array<{ score: string; member: string }>;
}

export type CreatePayload =
	| { kind: 'string'; value: string }
	| { kind: 'hash' | 'stream'; fields: Array<{ field: string; value: string }> }
	| { kind: 'list'; values: string[] }
	| { kind: 'set'; members: string[] }
	| { kind: 'zset'; entries: Array<{ score: number; member: string }> };

const isNumber = (s: string) => s.trim() !== '' && Number.isFinite(Number(s));

/** The first failing check of the form, or null when it may be sent. */
export function createFormProblem(form: CreateForm): string | null {
	if (form.name.trim() === '') return 'Key name required';
	if (form.ttl.trim() !== '') {
		const lead = parseInt(form.ttl.trim(), 10);
		if (!(lead > 0)) return 'TTL must be a positive integer (seconds)';
	}
	switch (form.kind) {
		case 'string':
			return form.value === '' ? 'Value required' : null;
		case 'hash':
		case 'stream':
			return form.pairs.some((p) => p.field.trim() !== '') ? null : 'Add at least one field';
		case 'list':
		case 'set':
			return form.values.some((v) => v.trim() !== '') ? null : 'Add at least one value';
		case 'zset':
			return form.entries.some((e) => e.member.trim() !== '' && isNumber(e.score))
				? null
				: 'Add at least one entry with score + member';
	}
}

export function createTtlSeconds(form: CreateForm): number | null {
	const lead = parseInt(form.ttl.trim(), 10);
	return lead > 0 ? lead : null;
}

export function createPayload(form: CreateForm): CreatePayload {
	switch (form.kind) {
		case 'string':
			return { kind: 'string', value: form.value };
		case 'hash':
		case 'stream':
			return {
				kind: form.kind,
				fields: form.pairs.filter((p) => p.field.trim() !== '' && p.value.trim() !== '')
			};
		case 'list':
			return { kind: 'list', values: form.values.filter((v) => v.trim() !== '') };
		case 'set':
			return { kind: 'set', members: [...new Set(form.values.filter((v) => v.trim() !== ''))] };
		case 'zset':
			return {
				kind: 'zset',
				entries: form.entries
					.filter((e) => e.member.trim() !== '' && isNumber(e.score))
					.map((e) => ({ score: Number(e.score), member: e.member }))
			};
	}
}

// ------------------------------------------------------------- scan rounds

export interface ScanPage {
	items: ScannedKey[];
	nextCursor: string | null;
}

export interface ScanRound {
	keys: ScannedKey[];
	/** Where the next "Load more" goes on; null once the scan has ended. */
	cursor: string | null;
	/** Whether "No keys match." may be said: the scan ended with nothing found. */
	ended: boolean;
}

/** At most this many SCAN steps per click of "Load more". */
export const MAX_SCAN_STEPS = 50;

/**
 * One click: steps on from `cursor` until `target` keys are collected, the
 * scan ends, or MAX_SCAN_STEPS steps have run. A filtered scan may give
 * many empty steps before its first match; they do not end the round.
 */
export async function scanRound(
	step: (cursor: string | null) => Promise<ScanPage>,
	cursor: string | null,
	target: number,
	signal?: { cancelled: boolean }
): Promise<ScanRound> {
	const keys: ScannedKey[] = [];
	let next = cursor;
	for (let i = 0; i < MAX_SCAN_STEPS && keys.length < target; i++) {
		if (signal?.cancelled) break;
		const page = await step(next);
		keys.push(...page.items);
		next = page.nextCursor;
		if (next === null) return { keys, cursor: null, ended: true };
	}
	return { keys, cursor: next, ended: false };
}

// ------------------------------------------------------------ staged saves

export interface StagedOp {
	id: string;
	/** The preview line, used to name a failed operation. */
	label: string;
}

export interface SaveOutcome<T extends StagedOp> {
	/** The operations that failed, still staged, in their order. */
	kept: T[];
	/** "{label}: {error}" for each failure. */
	failures: string[];
}

/**
 * Sends the operations in order; a failed one stays staged and is named.
 * Items sharing an id are the parts of one operation: after a part fails,
 * the later parts are not sent (an edited stream entry's old entry stays
 * when its new one could not be appended).
 */
export async function saveStaged<T extends StagedOp>(ops: T[], send: (op: T) => Promise<void>): Promise<SaveOutcome<T>> {
	const kept: T[] = [];
	const failures: string[] = [];
	const failed = new Set<string>();
	for (const op of ops) {
		if (failed.has(op.id)) {
			kept.push(op);
			continue;
		}
		try {
			await send(op);
		} catch (e) {
			kept.push(op);
			failed.add(op.id);
			const message = typeof e === 'object' && e && 'message' in e ? String((e as { message: unknown }).message) : String(e);
			failures.push(`${op.label}: ${message}`);
		}
	}
	return { kept, failures };
}

// ------------------------------------------------------------- visible rows

export interface KeyRow {
	kind: 'group' | 'key';
	depth: number;
	label: string;
	path: string;
	count: number;
	key?: ScannedKey;
}

/** The rows of the tree with only the open groups' contents, in display order. */
export function visibleTreeRows(nodes: KeyTreeNode[], expanded: Set<string>, depth = 0, out: KeyRow[] = [], prefix = ''): KeyRow[] {
	for (const n of nodes) {
		if (n.kind === 'group' && n.count === 1) {
			// A group of one key is shown as that key, named below its parent.
			let only: KeyTreeNode = n;
			while (only.kind === 'group') only = only.children[0]!;
			out.push({ kind: 'key', depth, label: only.key.name.slice(prefix.length), path: only.key.name, count: 0, key: only.key });
		} else if (n.kind === 'group') {
			out.push({ kind: 'group', depth, label: n.label, path: n.path, count: n.count });
			if (expanded.has(n.path)) visibleTreeRows(n.children, expanded, depth + 1, out, n.path);
		} else {
			out.push({ kind: 'key', depth, label: n.label, path: n.key.name, count: 0, key: n.key });
		}
	}
	return out;
}

/** Which rows to draw for a scroll position: the window plus `extra` above and below. */
export function rowWindow(scrollTop: number, height: number, rowHeight: number, rows: number, extra = 10): { start: number; end: number } {
	const first = Math.floor(scrollTop / rowHeight);
	const shown = Math.ceil(height / rowHeight);
	return { start: Math.max(0, first - extra), end: Math.min(rows, first + shown + extra) };
}

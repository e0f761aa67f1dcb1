/**
 * Edits of one Redis key, staged in the key view and sent on save: their
 * preview lines, their marks and the order in which a save sends them.
 */
import { previewLine, quotePreviewArg } from './browser';

export type StagedKind =
	| { kind: 'hashSet'; field: string; value: string; isNew: boolean }
	| { kind: 'hashDel'; field: string }
	/** A field renamed in place; the server moves its whole value. */
	| { kind: 'hashRename'; field: string; newField: string }
	| { kind: 'setAdd'; member: string }
	| { kind: 'setDel'; member: string }
	| { kind: 'zsetSet'; member: string; score: number; isNew: boolean }
	| { kind: 'zsetDel'; member: string }
	| { kind: 'listPush'; side: 'head' | 'tail'; value: string }
	| { kind: 'listSet'; index: number; value: string }
	| { kind: 'listPop'; side: 'head' | 'tail' }
	| { kind: 'streamAdd'; fields: Array<{ field: string; value: string }> }
	| { kind: 'streamDel'; id: string }
	/** An entry edited in place: appended anew (streams cannot change an entry), then the old one deleted. */
	| { kind: 'streamReplace'; id: string; fields: Array<{ field: string; value: string }> }
	| { kind: 'stringSet'; value: string }
	| { kind: 'keyTtl'; ttl: number | null };

/** `opId` names the staged edit itself (a stream delete's `id` is the entry's). */
export type StagedOperation = StagedKind & { opId: string };

export type PreviewMark = 'add' | 'mod' | 'del';

const cut = (text: string, n: number) => (text.length > n ? `${text.slice(0, n)}…` : text);

/** The command line shown for an operation in the preview. */
export function operationPreview(key: string, op: StagedKind): string {
	switch (op.kind) {
		case 'hashSet':
			return previewLine(['HSET', key, op.field, op.value]);
		case 'hashDel':
			return previewLine(['HDEL', key, op.field]);
		case 'hashRename':
			return `${previewLine(['HSET', key, op.newField])} ‹value of ${quotePreviewArg(op.field)}›; ${previewLine(['HDEL', key, op.field])}`;
		case 'setAdd':
			return previewLine(['SADD', key, op.member]);
		case 'setDel':
			return previewLine(['SREM', key, op.member]);
		case 'zsetSet':
			return previewLine(['ZADD', key, String(op.score), op.member]);
		case 'zsetDel':
			return previewLine(['ZREM', key, op.member]);
		case 'listPush':
			return previewLine([op.side === 'head' ? 'LPUSH' : 'RPUSH', key, op.value]);
		case 'listSet':
			return previewLine(['LSET', key, String(op.index), op.value]);
		case 'listPop':
			return previewLine([op.side === 'head' ? 'LPOP' : 'RPOP', key]);
		case 'streamAdd':
			return previewLine(['XADD', key, '*', ...op.fields.flatMap((f) => [f.field, f.value])]);
		case 'streamDel':
			return previewLine(['XDEL', key, op.id]);
		case 'streamReplace':
			return `${operationPreview(key, { kind: 'streamAdd', fields: op.fields })}; ${previewLine(['XDEL', key, op.id])}`;
		case 'stringSet':
			return previewLine(['SET', key, cut(op.value, 80)]);
		case 'keyTtl':
			return op.ttl === null ? previewLine(['PERSIST', key]) : previewLine(['EXPIRE', key, String(op.ttl)]);
	}
}

export function operationMark(op: StagedKind): PreviewMark {
	switch (op.kind) {
		case 'hashSet':
		case 'zsetSet':
			return op.isNew ? 'add' : 'mod';
		case 'setAdd':
		case 'listPush':
		case 'streamAdd':
			return 'add';
		case 'hashDel':
		case 'setDel':
		case 'zsetDel':
		case 'listPop':
		case 'streamDel':
			return 'del';
		default:
			return 'mod';
	}
}

/**
 * The commands an operation is sent as, each with the operation's id. An
 * entry edited in place is an append and then a delete: the delete goes
 * only when the append succeeded (see `saveStaged`).
 */
export function operationParts(op: StagedOperation): StagedOperation[] {
	if (op.kind === 'streamReplace') {
		return [
			{ kind: 'streamAdd', fields: op.fields, opId: op.opId },
			{ kind: 'streamDel', id: op.id, opId: op.opId }
		];
	}
	return [op];
}

/**
 * What a save sends, in order. Hash, set and sorted-set edits collapse to
 * the last word per field or member (writes first, then removals); list and
 * stream edits go as staged, since each depends on the ones before it. Only
 * the last TTL counts, and it goes after the content.
 */
export function saveOrder(ops: StagedOperation[]): StagedOperation[] {
	const lastBy = (test: (op: StagedOperation) => string | null) => {
		const last = new Map<string, StagedOperation>();
		for (const op of ops) {
			const name = test(op);
			if (name === null) continue;
			last.delete(name);
			last.set(name, op);
		}
		return [...last.values()];
	};
	const hash = lastBy((op) => (op.kind === 'hashSet' || op.kind === 'hashDel' ? op.field : null));
	const set = lastBy((op) => (op.kind === 'setAdd' || op.kind === 'setDel' ? op.member : null));
	const zset = lastBy((op) => (op.kind === 'zsetSet' || op.kind === 'zsetDel' ? op.member : null));
	// Renames first, in staged order: a later write or delete of either name applies to the renamed hash.
	const renames = ops.filter((op) => op.kind === 'hashRename');
	const ordered = ops
		.filter((op) => ['listPush', 'listSet', 'listPop', 'streamAdd', 'streamDel', 'streamReplace', 'stringSet'].includes(op.kind))
		.flatMap(operationParts);
	// Only the last string write matters.
	const lastString = ordered.filter((op) => op.kind === 'stringSet').at(-1);
	const sequence = ordered.filter((op) => op.kind !== 'stringSet' || op === lastString);
	const ttl = ops.filter((op) => op.kind === 'keyTtl').at(-1);
	const writesThenRemovals = (list: StagedOperation[], removal: string) => [
		...list.filter((op) => op.kind !== removal),
		...list.filter((op) => op.kind === removal)
	];
	return [
		...renames,
		...writesThenRemovals(hash, 'hashDel'),
		...writesThenRemovals(set, 'setDel'),
		...writesThenRemovals(zset, 'zsetDel'),
		...sequence,
		...(ttl ? [ttl] : [])
	];
}

/** The command and its arguments beyond connection, database and key. */
export function operationCommand(op: StagedKind): { command: string; args: Record<string, unknown> } {
	switch (op.kind) {
		case 'hashSet':
			return { command: 'redis_hset_field', args: { field: op.field, value: op.value } };
		case 'hashDel':
			return { command: 'redis_hdel_field', args: { field: op.field } };
		case 'hashRename':
			return { command: 'redis_hrename_field', args: { field: op.field, newField: op.newField } };
		case 'setAdd':
			return { command: 'redis_sadd', args: { member: op.member } };
		case 'setDel':
			return { command: 'redis_srem', args: { member: op.member } };
		case 'zsetSet':
			return { command: 'redis_zadd', args: { score: op.score, member: op.member } };
		case 'zsetDel':
			return { command: 'redis_zrem', args: { member: op.member } };
		case 'listPush':
			return { command: op.side === 'head' ? 'redis_lpush' : 'redis_rpush', args: { value: op.value } };
		case 'listSet':
			return { command: 'redis_lset_at', args: { index: op.index, value: op.value } };
		case 'listPop':
			return { command: op.side === 'head' ? 'redis_lpop' : 'redis_rpop', args: {} };
		case 'streamAdd':
			return { command: 'redis_xadd', args: { fields: op.fields } };
		case 'streamDel':
			return { command: 'redis_xdel', args: { id: op.id } };
		case 'streamReplace':
			throw new Error('An edited stream entry is sent as its parts (operationParts)');
		case 'stringSet':
			return { command: 'redis_set_string', args: { value: op.value } };
		case 'keyTtl':
			return { command: 'redis_set_ttl', args: { ttlSeconds: op.ttl } };
	}
}

/** The toast of a failed command. */
export function failureTitle(op: StagedKind): string {
	const titles: Record<StagedKind['kind'], string> = {
		hashSet: 'Failed to set hash field',
		hashDel: 'Failed to delete hash field',
		hashRename: 'Failed to rename hash field',
		setAdd: 'Failed to add set member',
		setDel: 'Failed to remove set member',
		zsetSet: 'Failed to upsert sorted set entry',
		zsetDel: 'Failed to remove sorted set member',
		listSet: 'Failed to update list item',
		listPush: 'Failed to push list value',
		listPop: 'Failed to trim list',
		streamAdd: 'Failed to append stream entry',
		streamDel: 'Failed to delete stream entry',
		streamReplace: 'Failed to replace stream entry',
		stringSet: 'Failed to save string value',
		keyTtl: 'Failed to set TTL'
	};
	return titles[op.kind];
}

/** Which end of the list a selected row may be popped from, or null (no LDEL for the middle). */
export function popSide(index: number, loaded: number, total: number | null): 'head' | 'tail' | null {
	if (index === 0) return 'head';
	const last = (total ?? loaded) - 1;
	return index === last ? 'tail' : null;
}

export const POP_MIDDLE_WARNING = 'List items can only be popped from head or tail (Redis has no LDEL for arbitrary index)';

/** "Saved {n} change(s)" or "Saved {n}, {m} failed". */
export function saveSummary(saved: number, failed: number): string {
	if (failed > 0) return `Saved ${saved}, ${failed} failed`;
	return saved === 1 ? 'Saved 1 change' : `Saved ${saved} changes`;
}

/** The string-value views. */
export function hexView(text: string): string {
	return [...text].map((ch) => ch.codePointAt(0)!.toString(16).padStart(2, '0')).join(' ');
}

export function base64View(text: string): string {
	const bytes = new TextEncoder().encode(text);
	let binary = '';
	for (const b of bytes) binary += String.fromCharCode(b);
	return btoa(binary);
}

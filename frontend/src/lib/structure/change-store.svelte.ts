/**
 * Pending structure changes of one Structure view: what was added, what was
 * changed (only the fields that differ from the loaded item) and what was
 * removed, with a history that undoes them newest first.
 */
import {
	emptyChanges,
	KIND_SET,
	type ChangeSet,
	type CheckItem,
	type ColumnItem,
	type DocumentStructure,
	type ForeignKeyItem,
	type IndexItem,
	type Kind,
	type MongoIndexItem,
	type RelationalStructure,
	type StructureChanges,
	type TriggerItem
} from './types';

export interface HistoryEntry {
	type: `${'add' | 'modify' | 'remove'}${Kind}`;
	target: string;
	previousState?: unknown;
	timestamp: number;
}

interface Named {
	name: string;
}

function sameValue(a: unknown, b: unknown): boolean {
	if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
	if (a && b && typeof a === 'object' && typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
	return (a ?? null) === (b ?? null);
}

const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));

export class StructureChangeStore {
	changes = $state<StructureChanges>(emptyChanges());
	changeHistory = $state<HistoryEntry[]>([]);
	selectedItemName = $state<string | null>(null);
	originalData = $state<RelationalStructure | null>(null);
	originalDocumentData = $state<DocumentStructure | null>(null);

	readonly changeCount = $derived(
		Object.values(this.changes).reduce(
			(n: number, set: ChangeSet<Named>) => n + set.added.length + Object.keys(set.modified).length + set.removed.length,
			0
		)
	);
	readonly hasChanges = $derived(this.changeCount > 0);
	readonly changesPerSubTab = $derived.by(() => {
		const count = (s: ChangeSet<Named>) => s.added.length + Object.keys(s.modified).length + s.removed.length;
		return {
			columns: count(this.changes.columns),
			indexes: count(this.changes.indexes) + count(this.changes.mongoIndexes),
			foreignKeys: count(this.changes.foreignKeys),
			triggers: count(this.changes.triggers),
			checks: count(this.changes.checkConstraints)
		};
	});

	initRelational(data: RelationalStructure): void {
		this.originalData = data;
		this.originalDocumentData = null;
	}

	initDocument(data: DocumentStructure): void {
		this.originalDocumentData = data;
		this.originalData = null;
	}

	#originals(kind: Kind): Named[] {
		const r = this.originalData;
		switch (kind) {
			case 'Column':
				return r?.columns ?? [];
			case 'Index':
				return r?.indexes ?? [];
			case 'ForeignKey':
				return r?.foreignKeys ?? [];
			case 'Trigger':
				return r?.triggers ?? [];
			case 'Check':
				return r?.checkConstraints ?? [];
			case 'MongoIndex':
				return this.originalDocumentData?.indexes ?? [];
		}
	}

	#set(kind: Kind): ChangeSet<Named> {
		return this.changes[KIND_SET[kind]] as ChangeSet<Named>;
	}

	#record(type: HistoryEntry['type'], target: string, previousState?: unknown): void {
		this.changeHistory.push({ type, target, previousState, timestamp: Date.now() });
	}

	add<T extends Named>(kind: Kind, item: T): void {
		this.#set(kind).added.push(clone(item));
		this.#record(`add${kind}`, item.name);
	}

	/** Changes the item named `name`: its original name for a loaded item, its current name for an added one. */
	modify(kind: Kind, name: string, fields: Record<string, unknown>): void {
		const set = this.#set(kind);
		const added = set.added.find((i) => i.name === name);
		if (added) {
			Object.assign(added, clone(fields));
			const entry = this.changeHistory.find((h) => h.type === `add${kind}` && h.target === name);
			if (entry && typeof fields.name === 'string') entry.target = fields.name;
			return;
		}
		const original = this.#originals(kind).find((i) => i.name === name) as Record<string, unknown> | undefined;
		if (!original) return;
		const earlier = set.modified[name];
		const merged: Record<string, unknown> = { ...(earlier ?? {}), ...clone(fields) };
		for (const key of Object.keys(merged)) if (sameValue(merged[key], original[key])) delete merged[key];
		const historyIndex = this.changeHistory.findIndex((h) => h.type === `modify${kind}` && h.target === name);
		if (Object.keys(merged).length === 0) {
			delete set.modified[name];
			if (historyIndex >= 0) this.changeHistory.splice(historyIndex, 1);
			return;
		}
		set.modified[name] = merged as Partial<Named>;
		if (historyIndex < 0) this.#record(`modify${kind}`, name, clone(earlier ?? {}));
	}

	remove(kind: Kind, name: string): void {
		const set = this.#set(kind);
		const at = set.added.findIndex((i) => i.name === name);
		if (at >= 0) {
			set.added.splice(at, 1);
			const h = this.changeHistory.findIndex((e) => e.type === `add${kind}` && e.target === name);
			if (h >= 0) this.changeHistory.splice(h, 1);
			return;
		}
		const original = this.#originals(kind).find((i) => i.name === name);
		if (!original || set.removed.includes(name)) return;
		delete set.modified[name];
		const m = this.changeHistory.findIndex((e) => e.type === `modify${kind}` && e.target === name);
		if (m >= 0) this.changeHistory.splice(m, 1);
		set.removed.push(name);
		this.#record(`remove${kind}`, name, clone(original));
	}

	/** Undoes the newest change; answers its target, or null when there was nothing to undo. */
	rollbackLastChange(): string | null {
		const entry = this.changeHistory.pop();
		if (!entry) return null;
		const kind = entry.type.replace(/^(add|modify|remove)/, '') as Kind;
		const set = this.#set(kind);
		if (entry.type.startsWith('add')) {
			const at = set.added.findIndex((i) => i.name === entry.target);
			if (at >= 0) set.added.splice(at, 1);
		} else if (entry.type.startsWith('modify')) {
			const previous = entry.previousState as Record<string, unknown> | undefined;
			if (previous && Object.keys(previous).length) set.modified[entry.target] = previous as Partial<Named>;
			else delete set.modified[entry.target];
		} else {
			set.removed = set.removed.filter((n) => n !== entry.target);
		}
		if (this.selectedItemName === entry.target) this.selectedItemName = null;
		return entry.target;
	}

	clearChanges(): void {
		this.changes = emptyChanges();
		this.changeHistory = [];
		this.selectedItemName = null;
	}

	isAdded(kind: Kind, name: string): boolean {
		return this.#set(kind).added.some((i) => i.name === name);
	}
	isRemoved(kind: Kind, name: string): boolean {
		return this.#set(kind).removed.includes(name);
	}
	modifiedFields(kind: Kind, name: string): string[] {
		return Object.keys(this.#set(kind).modified[name] ?? {});
	}

	#merged<T extends Named>(kind: Kind): Array<T & { originalName: string | null }> {
		const set = this.#set(kind);
		const originals = (this.#originals(kind) as T[]).map((o) => ({ ...o, ...(set.modified[o.name] ?? {}), originalName: o.name }) as T & { originalName: string | null });
		return [...originals, ...(set.added as T[]).map((a) => ({ ...a, originalName: null }))];
	}

	getMergedColumns = () => this.#merged<ColumnItem>('Column');
	getMergedIndexes = () => this.#merged<IndexItem>('Index');
	getMergedForeignKeys = () => this.#merged<ForeignKeyItem>('ForeignKey');
	getMergedTriggers = () => this.#merged<TriggerItem>('Trigger');
	getMergedChecks = () => this.#merged<CheckItem>('Check');
	getMergedMongoIndexes = () => this.#merged<MongoIndexItem>('MongoIndex');

	/** A snapshot to generate statements from (plain data, no reactive proxies). */
	snapshot(): StructureChanges {
		return clone($state.snapshot(this.changes) as StructureChanges);
	}
}

/** New items as "Add item" makes them. */
export function newItem(kind: Kind, columnCount: number, now = Date.now()): Named & Record<string, unknown> {
	const n = now % 10000;
	switch (kind) {
		case 'Column':
			return {
				name: `new_column_${columnCount + 1}`,
				dataType: 'varchar(255)',
				nullable: true,
				defaultValue: null,
				defaultKind: 'literal',
				isPrimaryKey: false,
				isUnique: false,
				isIndexed: false,
				isForeignKey: false,
				autoIncrement: false,
				isGenerated: false,
				isIdentity: false,
				comment: null,
				collation: null,
				ordinalPosition: null,
				extra: null,
				charset: null
			} satisfies ColumnItem;
		case 'Index':
			return { name: `idx_new_${n}`, columns: [], isUnique: false, isPrimary: false, indexType: 'btree', condition: null } satisfies IndexItem;
		case 'ForeignKey':
			return { name: `fk_new_${n}`, columns: [], referencedTable: '', referencedColumns: [], onDelete: 'NO ACTION', onUpdate: 'NO ACTION' } satisfies ForeignKeyItem;
		case 'Trigger':
			return { name: `trg_new_${n}`, event: 'INSERT', timing: 'BEFORE', definition: '', enabled: true } satisfies TriggerItem;
		case 'Check':
			return { name: `chk_new_${n}`, expression: '', columns: [] } satisfies CheckItem;
		case 'MongoIndex':
			return { name: `idx_new_${n}`, indexType: 'Regular', keys: [], unique: false, compound: false, status: 'Ready', sparse: false } satisfies MongoIndexItem;
	}
}

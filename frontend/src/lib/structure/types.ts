/** The shapes the Structure view edits: a table's columns, indexes, keys, triggers and checks, or a collection's indexes. */
import type { TableRef } from '$lib/engines/types';

export type { TableRef };

export interface ColumnItem {
	name: string;
	dataType: string;
	nullable: boolean;
	defaultValue: string | null;
	defaultKind?: 'literal' | 'expression' | null;
	isPrimaryKey?: boolean;
	isUnique?: boolean;
	isIndexed?: boolean;
	isForeignKey?: boolean;
	comment?: string | null;
	collation?: string | null;
	ordinalPosition?: number | null;
	extra?: string | null;
	autoIncrement?: boolean;
	charset?: string | null;
	isGenerated?: boolean;
	generationExpression?: string | null;
	generatedKind?: string | null;
	isIdentity?: boolean;
	identityGeneration?: string | null;
	identityOptions?: string | null;
}

export interface IndexItem {
	name: string;
	columns: string[];
	isUnique: boolean;
	isPrimary?: boolean;
	indexType?: string | null;
	condition?: string | null;
	cardinality?: number | null;
	definition?: string | null;
}

export interface ForeignKeyItem {
	name: string;
	columns: string[];
	referencedTable: string;
	referencedColumns: string[];
	onDelete?: string | null;
	onUpdate?: string | null;
	definition?: string | null;
}

export interface TriggerItem {
	name: string;
	event: string;
	timing: string;
	definition?: string | null;
	enabled?: boolean;
}

export interface CheckItem {
	name: string;
	expression: string;
	columns?: string[];
}

export interface IndexKey {
	field: string;
	direction: number | string;
}

export interface MongoIndexItem {
	name: string;
	indexType?: string | null;
	keys: IndexKey[];
	unique?: boolean;
	compound?: boolean;
	sizeBytes?: number | null;
	usageCount?: number | null;
	status?: string | null;
	sparse?: boolean;
	expireAfterSeconds?: number | null;
	partialFilterExpression?: unknown;
	collation?: unknown;
}

export interface RelationalStructure {
	columns: ColumnItem[];
	indexes: IndexItem[];
	foreignKeys: ForeignKeyItem[];
	triggers: TriggerItem[];
	checkConstraints: CheckItem[];
	isEditable?: boolean;
}

export interface DocumentStructure {
	indexes: MongoIndexItem[];
	fields?: Array<Record<string, unknown>>;
}

export interface ChangeSet<T> {
	added: T[];
	/** By the item's original name: only the fields that differ from the original. */
	modified: Record<string, Partial<T>>;
	removed: string[];
}

export interface StructureChanges {
	columns: ChangeSet<ColumnItem>;
	indexes: ChangeSet<IndexItem>;
	foreignKeys: ChangeSet<ForeignKeyItem>;
	triggers: ChangeSet<TriggerItem>;
	checkConstraints: ChangeSet<CheckItem>;
	mongoIndexes: ChangeSet<MongoIndexItem>;
}

export type Kind = 'Column' | 'Index' | 'ForeignKey' | 'Trigger' | 'Check' | 'MongoIndex';

export const KIND_SET: Record<Kind, keyof StructureChanges> = {
	Column: 'columns',
	Index: 'indexes',
	ForeignKey: 'foreignKeys',
	Trigger: 'triggers',
	Check: 'checkConstraints',
	MongoIndex: 'mongoIndexes'
};

export function emptyChanges(): StructureChanges {
	const set = () => ({ added: [], modified: {}, removed: [] });
	return { columns: set(), indexes: set(), foreignKeys: set(), triggers: set(), checkConstraints: set(), mongoIndexes: set() };
}

/** The marker that starts a statement which cannot be generated; such a statement is never sent. */
export const UNSUPPORTED = ' UNSUPPORTED:';

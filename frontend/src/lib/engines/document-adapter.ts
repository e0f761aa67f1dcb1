/**
 * The document-store adapter: statements are shell-style text the back end
 * parses. Every name and value is written as a JSON string or number, so no
 * typed text can leave its literal.
 */
import {
	RowEditRefused,
	type ColumnMeta,
	type DataQuery,
	type EngineAdapter,
	type FilterLogic,
	type FilterOperator,
	type RowDelete,
	type RowInsert,
	type RowUpdate,
	type Statement,
	type TableFilter,
	type TableRef
} from './types';

const OPERATORS: FilterOperator[] = [
	{ value: '=', label: '=', needsValue: true },
	{ value: '!=', label: '!=', needsValue: true },
	{ value: '>', label: '>', needsValue: true },
	{ value: '<', label: '<', needsValue: true },
	{ value: '>=', label: '>=', needsValue: true },
	{ value: '<=', label: '<=', needsValue: true },
	{ value: 'LIKE', label: 'contains', needsValue: true },
	{ value: 'NOT LIKE', label: 'not contains', needsValue: true },
	{ value: 'IN', label: 'in', needsValue: true },
	{ value: 'NOT IN', label: 'not in', needsValue: true },
	{ value: 'exists', label: 'has field', needsValue: false, keyOperator: true },
	{ value: 'not exists', label: 'missing field', needsValue: false, keyOperator: true },
	{ value: 'IS NULL', label: 'is null or missing', needsValue: false },
	{ value: 'IS NOT NULL', label: 'is set (not null)', needsValue: false }
];

const OBJECT_ID = /^[0-9a-fA-F]{24}$/;
const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d{1,3})?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/;
const NUMBER = /^-?\d+(\.\d+)?$/;

const str = (text: string) => JSON.stringify(text);

/** Equality alternatives and the range form of one typed value. */
export function documentLiteral(raw: string): { alternatives: string[]; range: string } {
	const text = raw.trim();
	if (OBJECT_ID.test(text)) {
		const oid = `ObjectId(${str(text)})`;
		return { alternatives: [str(text), oid], range: oid };
	}
	if (ISO_DATE.test(text)) {
		const parsed = new Date(text);
		if (!Number.isNaN(parsed.getTime())) {
			const date = `ISODate(${str(parsed.toISOString())})`;
			return { alternatives: [str(text), date], range: date };
		}
	}
	if (NUMBER.test(text)) return { alternatives: [text, `NumberDecimal(${str(text)})`], range: text };
	const lower = text.toLowerCase();
	if (lower === 'true' || lower === 'false') return { alternatives: [lower], range: lower };
	return { alternatives: [str(text)], range: str(text) };
}

export function likeRegex(text: string): string {
	return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replaceAll('%', '.*').replaceAll('_', '.');
}

function condition(filter: TableFilter): string {
	const field = str(filter.column);
	const raw = filter.value === undefined || filter.value === null ? '' : String(filter.value);
	const lit = documentLiteral(raw);
	const anyOf = (alts: string[]) => (alts.length === 1 ? alts[0]! : `{ "$in": [${alts.join(', ')}] }`);
	switch (filter.operator) {
		case '!=':
			return lit.alternatives.length === 1
				? `${field}: { "$ne": ${lit.alternatives[0]} }`
				: `${field}: { "$nin": [${lit.alternatives.join(', ')}] }`;
		case '>':
			return `${field}: { "$gt": ${lit.range} }`;
		case '<':
			return `${field}: { "$lt": ${lit.range} }`;
		case '>=':
			return `${field}: { "$gte": ${lit.range} }`;
		case '<=':
			return `${field}: { "$lte": ${lit.range} }`;
		case 'LIKE':
			return `${field}: { "$regex": ${str(likeRegex(raw))}, "$options": "i" }`;
		case 'NOT LIKE':
			return `${field}: { "$not": { "$regex": ${str(likeRegex(raw))}, "$options": "i" } }`;
		case 'IN':
		case 'NOT IN': {
			const all = raw.split(',').flatMap((part) => documentLiteral(part).alternatives);
			return `${field}: { "${filter.operator === 'IN' ? '$in' : '$nin'}": [${all.join(', ')}] }`;
		}
		case 'exists':
			return `${field}: { "$exists": true }`;
		case 'not exists':
			return `${field}: { "$exists": false }`;
		case 'IS NULL':
			return `${field}: null`;
		case 'IS NOT NULL':
			return `${field}: { "$ne": null }`;
		default:
			return `${field}: ${anyOf(lit.alternatives)}`;
	}
}

export function filterDocument(filters: TableFilter[] | undefined, logic: FilterLogic = 'AND'): string {
	const active = (filters ?? []).filter((f) => f.enabled && f.column);
	if (active.length === 0) return '{}';
	if (active.length === 1) return `{ ${condition(active[0]!)} }`;
	return `{ "${logic === 'OR' ? '$or' : '$and'}": [${active.map((f) => `{ ${condition(f)} }`).join(', ')}] }`;
}

/** The value as extended JSON, keeping the wrapper the loaded value had ($numberLong stays $numberLong). */
function extendedValue(value: unknown, original: unknown): string {
	if (value === null || value === undefined) return 'null';
	if (original && typeof original === 'object' && !Array.isArray(original)) {
		const [wrapper] = Object.keys(original);
		if (wrapper && wrapper.startsWith('$') && Object.keys(original).length === 1 && typeof value !== 'object')
			return JSON.stringify({ [wrapper]: String(value) });
	}
	if (typeof value === 'string' && typeof original === 'number' && NUMBER.test(value.trim())) return value.trim();
	if (typeof value === 'string' && (typeof original === 'object' || typeof original === 'boolean')) {
		try {
			return JSON.stringify(JSON.parse(value));
		} catch {
			return JSON.stringify(value);
		}
	}
	return JSON.stringify(value);
}

export class DocumentAdapter implements EngineAdapter {
	readonly engine = 'mongodb';
	readonly hasDatabaseSelector = true;
	readonly hasExplainAnalyze = true;
	readonly hasDatabaseConcept = true;
	readonly hasSchemaSupport = false;
	readonly supportsSystemSchemas = false;
	readonly hasSwitchableDatabases = true;
	readonly supportsDatabaseRename = true;
	readonly hasTableConcept = true;
	readonly hasQueryPlan = true;
	readonly supportsCloneTable = true;
	readonly supportsTruncate = true;
	readonly hasFixedColumns = false;
	readonly allowsCustomFilterColumn = true;
	readonly supportsRowEditing = true;
	readonly sqlDialect = null;
	readonly truncateOptionKinds: string[] = [];
	readonly defaultCreateObjectType = 'collection' as const;

	escapeIdentifier(name: string): string {
		return name;
	}
	/** db.name for plain names, db.getCollection("…") for any other. */
	#collection(table: TableRef): string {
		return /^[A-Za-z_][A-Za-z0-9_]*$/.test(table.name) ? `db.${table.name}` : `db.getCollection(${str(table.name)})`;
	}
	getTableReference(_database: string | null | undefined, table: TableRef): string {
		return this.#collection(table);
	}
	quoteTableName(table: TableRef): string {
		return table.name;
	}
	quickFilterOperators(): FilterOperator[] {
		return OPERATORS;
	}
	supportsStreaming(): boolean {
		return true;
	}
	shouldLoadTableMetadata(): boolean {
		return false;
	}
	getTableListLabel(): string {
		return 'Collections';
	}
	getTableSearchPlaceholder(): string {
		return 'Filter collections...';
	}
	getTableIcon(): string {
		return 'Folder';
	}
	formatRowCount(n: number): string {
		return n === 1 ? '1 document' : `${n.toLocaleString('en-US')} documents`;
	}
	buildWhereClause(filters: TableFilter[], logic: FilterLogic, _columns?: ColumnMeta[]): Statement {
		return { sql: filterDocument(filters, logic), params: [] };
	}
	buildDataQuery(q: DataQuery): Statement {
		return { sql: `${this.#collection(q.table)}.find(${filterDocument(q.filters, q.filterLogic)})`, params: [] };
	}
	buildPaginationClause(q: DataQuery): string {
		return `.skip(${Math.max(0, Math.floor(q.offset))}).limit(${Math.max(0, Math.floor(q.limit))})`;
	}
	buildFullDataQuery(q: DataQuery): Statement {
		const sort = q.sortColumn ? `.sort({ ${str(q.sortColumn)}: ${q.sortDirection === 'desc' ? -1 : 1} })` : '';
		return { sql: `${this.buildDataQuery(q).sql}${sort}${this.buildPaginationClause(q)}`, params: [] };
	}
	buildCountQuery(q: Omit<DataQuery, 'limit' | 'offset'>): Statement {
		return {
			sql: `${this.#collection(q.table)}.countDocuments(${filterDocument(q.filters, q.filterLogic)})`,
			params: []
		};
	}
	wrapCountQuery(sql: string): string | null {
		const text = sql.trim().replace(/;\s*$/, '');
		const find = /^(db\s*\.\s*[A-Za-z_$][\w$]*)\s*\.\s*find\s*\(([\s\S]*)\)$/.exec(text);
		if (find) {
			const args = find[2]!.trim();
			const first = splitFirstArgument(args);
			return `${find[1]!.replace(/\s+/g, '')}.countDocuments(${first || '{}'})`;
		}
		const agg = /^(db\s*\.\s*[A-Za-z_$][\w$]*\s*\.\s*aggregate\s*\(\s*\[)([\s\S]*)\]\s*\)$/.exec(text);
		if (agg) {
			const list = agg[2]!;
			if (/\$out|\$merge/.test(list.slice(-160))) return null;
			const body = list.trim();
			return `${agg[1]}${body}${body ? ', ' : ''}{ "$count": "total" }])`;
		}
		return null;
	}
	#id(key: Record<string, unknown>, what: string): string {
		const id = '_id' in key ? key._id : 'id' in key ? key.id : undefined;
		if (id === undefined) throw new RowEditRefused(`MongoDB ${what} requires _id field`);
		return typeof id === 'string' ? str(id) : JSON.stringify(id);
	}
	buildUpdateRowQuery(change: RowUpdate): Statement {
		const id = this.#id(change.key, 'update');
		const sets = Object.entries(change.values)
			.map(([field, value]) => `${str(field)}: ${extendedValue(value, change.original?.[field])}`)
			.join(', ');
		return { sql: `${this.#collection(change.table)}.updateOne({ "_id": ${id} }, { "$set": { ${sets} } })`, params: [] };
	}
	buildDeleteRowQuery(change: RowDelete): Statement {
		return { sql: `${this.#collection(change.table)}.deleteOne({ "_id": ${this.#id(change.key, 'delete')} })`, params: [] };
	}
	buildInsertRowQuery(change: RowInsert): Statement {
		if (Object.keys(change.values).length === 0) throw new RowEditRefused('Cannot insert row with no data');
		return { sql: `${this.#collection(change.table)}.insertOne(${JSON.stringify(change.values)})`, params: [] };
	}
	scriptSelect(table: TableRef): string {
		return `${this.#collection(table)}.find({})`;
	}
	scriptTruncate(table: TableRef): string {
		return `${this.#collection(table)}.deleteMany({})`;
	}
	scriptDrop(table: TableRef): string {
		return `${this.#collection(table)}.drop()`;
	}
	scriptDistinct(table: TableRef, column: string): string {
		return `db.getCollection(${str(table.name)}).distinct(${str(column)})`;
	}
	buildCloneQuery(source: TableRef, target: TableRef, { includeData }: { includeData: boolean }): string[] {
		if (!includeData) return [`db.createCollection(${str(target.name)})`];
		return [`${this.#collection(source)}.aggregate([{ "$match": {} }, { "$out": ${str(target.name)} }])`];
	}
}

/** The text before the first top-level comma of an argument list. */
function splitFirstArgument(args: string): string {
	let depth = 0;
	let quote: string | null = null;
	for (let i = 0; i < args.length; i++) {
		const ch = args[i]!;
		if (quote) {
			if (ch === '\\') i++;
			else if (ch === quote) quote = null;
			continue;
		}
		if (ch === '"' || ch === "'" || ch === '`') quote = ch;
		else if ('{[('.includes(ch)) depth++;
		else if ('}])'.includes(ch)) depth--;
		else if (ch === ',' && depth === 0) return args.slice(0, i).trim();
	}
	return args.trim();
}

/**
 * The relational adapter: one class, its quoting, placeholders and paging
 * fixed at construction from the engine type. Identifiers are always quoted;
 * values always travel as parameters.
 */
import {
	RowEditRefused,
	type ColumnMeta,
	type DataQuery,
	type EngineAdapter,
	type FilterLogic,
	type FilterOperator,
	type QueryParam,
	type RowDelete,
	type RowInsert,
	type RowUpdate,
	type Statement,
	type TableFilter,
	type TableRef
} from './types';
import { isBytesType, isHexBytes, normalizeHexInput } from '$lib/grid/cell-values';

export type SqlEngine = 'postgresql' | 'cockroachdb' | 'mysql' | 'mariadb' | 'sqlite' | 'mssql' | 'oracle' | 'clickhouse';

const RELATIONAL_OPERATORS: FilterOperator[] = [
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
	{ value: 'IS NULL', label: 'IS NULL', needsValue: false },
	{ value: 'IS NOT NULL', label: 'IS NOT NULL', needsValue: false }
];

const COMPARISONS = new Set(['=', '!=', '>', '<', '>=', '<=']);

const INTEGER_TYPE = /\b(tiny|small|medium|big)?int(eger|2|4|8)?\b/i;
const NUMERIC_TEXT = /^-?\d+(\.\d+)?$/;
const INTEGER_TEXT = /^-?\d+$/;

function isNumericType(type: string): boolean {
	return INTEGER_TYPE.test(type) || /numeric|decimal/i.test(type);
}

/**
 * The value bound for text the user typed into a filter or a cell: a number for
 * integer columns when the text is an integer a double holds exactly, a boolean
 * for boolean columns, else the text. Decimal text is never turned into a
 * double (0.30000000000000000001 would become 0.3): the server reads it with
 * the column's type.
 */
export function typedValue(text: unknown, type: string | null | undefined): unknown {
	if (text === null || text === undefined) return null;
	if (typeof text !== 'string') return text;
	const t = type ?? '';
	const trimmed = text.trim();
	if (t && INTEGER_TYPE.test(t) && !/numeric|decimal/i.test(t) && INTEGER_TEXT.test(trimmed)) {
		const n = Number(trimmed);
		return Number.isSafeInteger(n) ? n : trimmed;
	}
	if (t && /numeric|decimal/i.test(t) && NUMERIC_TEXT.test(trimmed)) return trimmed;
	if (/bool/i.test(t)) {
		const lower = trimmed.toLowerCase();
		if (lower === 'true' || lower === '1') return true;
		if (lower === 'false' || lower === '0') return false;
	}
	return text;
}

/** A literal for script text shown to the user (never for statements that run with user values). */
export function typedLiteral(text: string, type: string | null | undefined): string {
	const value = typedValue(text, type);
	if (typeof value === 'number') return String(value);
	if (typeof value === 'boolean') return value ? 'TRUE' : 'FALSE';
	if (type && isNumericType(type) && NUMERIC_TEXT.test(String(value))) return String(value);
	return `'${String(value).replaceAll("'", "''")}'`;
}

function likePattern(value: unknown): string {
	const text = value === null || value === undefined ? '' : String(value);
	return text.includes('%') ? text : `%${text}%`;
}

function toInt(n: number, fallback: number): number {
	return Number.isFinite(n) && n >= 0 ? Math.floor(n) : fallback;
}

/** Collects parameters and writes each engine's placeholder for the next one. */
class ParamList {
	readonly params: QueryParam[] = [];
	constructor(private readonly placeholder: (position: number) => string) {}
	add(name: string, value: unknown): string {
		this.params.push({ name, value });
		return this.placeholder(this.params.length);
	}
	/** A value of a bytes column: hex text goes as bytes; anything else as it is. */
	addTyped(name: string, value: unknown, column: ColumnMeta | undefined): string {
		if (!holdsBytes(column) || !isHexBytes(value)) return this.add(name, value);
		this.params.push({ name, value, type: 'bytes' });
		return this.placeholder(this.params.length);
	}
}

const SINGLE_FLOAT = /^\s*(float|float4|real)\s*$/i;
const columnIn = (columns: ColumnMeta[] | undefined, name: string) => columns?.find((c) => c.name === name);
/** Bytes by the result column's kind; the declared type only where no kind is known. */
const holdsBytes = (column: ColumnMeta | undefined) => !!column && (column.bytes ?? isBytesType(column.type));

export class SqlAdapter implements EngineAdapter {
	readonly engine: SqlEngine;
	readonly hasDatabaseSelector: boolean;
	readonly hasExplainAnalyze: boolean;
	readonly hasDatabaseConcept: boolean;
	readonly hasSchemaSupport: boolean;
	readonly supportsSystemSchemas: boolean;
	readonly hasSwitchableDatabases: boolean;
	readonly supportsDatabaseRename: boolean;
	readonly hasTableConcept: boolean = true;
	readonly hasQueryPlan: boolean = true;
	readonly supportsCloneTable: boolean = true;
	readonly supportsTruncate: boolean = true;
	readonly hasFixedColumns: boolean = true;
	readonly allowsCustomFilterColumn = false;
	readonly supportsRowEditing: boolean = true;
	readonly sqlDialect: EngineAdapter['sqlDialect'];
	readonly truncateOptionKinds: string[];
	readonly defaultCreateObjectType = 'table' as const;

	constructor(engine: SqlEngine) {
		this.engine = engine;
		const pgLike = engine === 'postgresql' || engine === 'cockroachdb';
		const mysqlLike = engine === 'mysql' || engine === 'mariadb';
		this.hasDatabaseSelector = engine !== 'sqlite';
		this.hasExplainAnalyze = engine !== 'sqlite';
		this.hasDatabaseConcept = engine !== 'sqlite';
		this.hasSchemaSupport = pgLike;
		this.supportsSystemSchemas = pgLike;
		this.hasSwitchableDatabases = mysqlLike || engine === 'postgresql';
		this.supportsDatabaseRename = this.hasSwitchableDatabases;
		this.sqlDialect = pgLike
			? 'postgres'
			: mysqlLike
				? 'mysql'
				: engine === 'sqlite'
					? 'sqlite'
					: engine === 'mssql'
						? 'mssql'
						: null;
		this.truncateOptionKinds =
			engine === 'postgresql'
				? ['restartIdentity', 'cascade']
				: engine === 'cockroachdb'
					? ['cascade']
					: mysqlLike
						? ['disableFkChecks']
						: [];
	}

	get #pgLike(): boolean {
		return this.engine === 'postgresql' || this.engine === 'cockroachdb';
	}
	get #mysqlLike(): boolean {
		return this.engine === 'mysql' || this.engine === 'mariadb';
	}

	#params(): ParamList {
		if (this.#pgLike) return new ParamList((n) => `$${n}`);
		if (this.engine === 'mssql') return new ParamList((n) => `@P${n}`);
		return new ParamList(() => '?');
	}

	escapeIdentifier(name: string): string {
		if (this.#mysqlLike) return `\`${name.replaceAll('`', '``')}\``;
		if (this.engine === 'mssql') return `[${name.replaceAll(']', ']]')}]`;
		return `"${name.replaceAll('"', '""')}"`;
	}

	getTableReference(database: string | null | undefined, table: TableRef): string {
		const q = (n: string) => this.escapeIdentifier(n);
		if (this.#pgLike || this.engine === 'sqlite') return this.quoteTableName(table);
		if (this.engine === 'mssql') {
			const schema = table.schema || 'dbo';
			return database ? `${q(database)}.${q(schema)}.${q(table.name)}` : `${q(schema)}.${q(table.name)}`;
		}
		if (this.engine === 'oracle' && table.schema) return `${q(table.schema)}.${q(table.name)}`;
		return database ? `${q(database)}.${q(table.name)}` : q(table.name);
	}

	quoteTableName(table: TableRef): string {
		const q = (n: string) => this.escapeIdentifier(n);
		if (this.engine === 'mssql') return `${q(table.schema || 'dbo')}.${q(table.name)}`;
		return table.schema ? `${q(table.schema)}.${q(table.name)}` : q(table.name);
	}

	quickFilterOperators(): FilterOperator[] {
		return RELATIONAL_OPERATORS;
	}
	supportsStreaming(): boolean {
		return true;
	}
	shouldLoadTableMetadata(): boolean {
		return true;
	}
	getTableListLabel(): string {
		return 'Tables';
	}
	getTableSearchPlaceholder(): string {
		return 'Filter tables...';
	}
	getTableIcon(): string {
		return 'TableIcon';
	}
	formatRowCount(n: number): string {
		return n === 1 ? '1 row' : `${n.toLocaleString('en-US')} rows`;
	}

	#likeCondition(column: string, placeholder: string, negated: boolean): string {
		const not = negated ? 'NOT ' : '';
		if (this.#pgLike) return `${column}::text ${not}ILIKE ${placeholder}`;
		if (this.#mysqlLike) return `${column} ${not}LIKE ${placeholder}`;
		if (this.engine === 'mssql') return `CAST(${column} AS nvarchar(max)) ${not}LIKE ${placeholder}`;
		return `LOWER(${column}) ${not}LIKE LOWER(${placeholder})`;
	}

	#where(
		filters: TableFilter[] | undefined,
		logic: FilterLogic | undefined,
		columns: ColumnMeta[] | undefined,
		params: ParamList
	): string {
		const typeOf = (name: string) => columns?.find((c) => c.name === name)?.type ?? null;
		const conditions: string[] = [];
		for (const filter of filters ?? []) {
			if (!filter.enabled || !filter.column) continue;
			const col = this.escapeIdentifier(filter.column);
			const type = typeOf(filter.column);
			const op = filter.operator;
			const raw = filter.value === undefined || filter.value === null ? '' : String(filter.value);
			if (op === 'IS NULL' || op === 'IS NOT NULL') conditions.push(`${col} ${op}`);
			else if (op === 'LIKE' || op === 'NOT LIKE')
				conditions.push(this.#likeCondition(col, params.add(filter.column, likePattern(raw)), op === 'NOT LIKE'));
			else if (op === 'IN' || op === 'NOT IN') {
				const parts = raw.split(',').map((p) => p.trim());
				const holders = parts.map((p) => params.add(filter.column, typedValue(p, type)));
				conditions.push(`${col} ${op} (${holders.join(', ')})`);
			} else {
				const operator = COMPARISONS.has(op) ? op : '=';
				const meta = columnIn(columns, filter.column);
				const bound = holdsBytes(meta) ? (normalizeHexInput(raw) ?? raw) : typedValue(raw, type);
				conditions.push(`${col} ${operator} ${params.addTyped(filter.column, bound, meta)}`);
			}
		}
		if (conditions.length === 0) return '';
		return ` WHERE ${conditions.join(logic === 'OR' ? ' OR ' : ' AND ')}`;
	}

	buildWhereClause(filters: TableFilter[], logic: FilterLogic, columns?: ColumnMeta[]): Statement {
		const params = this.#params();
		const sql = this.#where(filters, logic, columns, params);
		return { sql, params: params.params };
	}

	buildDataQuery(q: DataQuery): Statement {
		const rowId = q.rowIdColumn && this.engine === 'sqlite' ? `${this.escapeIdentifier(q.rowIdColumn)} AS ${this.escapeIdentifier(q.rowIdColumn)}, ` : '';
		return { sql: `SELECT ${rowId}* FROM ${this.getTableReference(q.database, q.table)}`, params: [] };
	}

	#orderBy(q: DataQuery): string {
		if (!q.sortColumn) return '';
		return ` ORDER BY ${this.escapeIdentifier(q.sortColumn)} ${q.sortDirection === 'desc' ? 'DESC' : 'ASC'}`;
	}

	buildPaginationClause(q: DataQuery): string {
		const limit = toInt(q.limit, 500);
		const offset = toInt(q.offset, 0);
		if (this.engine === 'mssql')
			return `${q.sortColumn ? '' : ' ORDER BY (SELECT NULL)'} OFFSET ${offset} ROWS FETCH NEXT ${limit} ROWS ONLY`;
		return ` LIMIT ${limit} OFFSET ${offset}`;
	}

	buildFullDataQuery(q: DataQuery): Statement {
		const params = this.#params();
		const where = this.#where(q.filters, q.filterLogic, q.columns, params);
		const sql = `${this.buildDataQuery(q).sql}${where}${this.#orderBy(q)}${this.buildPaginationClause(q)}`;
		return { sql, params: params.params };
	}

	buildCountQuery(q: Omit<DataQuery, 'limit' | 'offset'>): Statement {
		const params = this.#params();
		const where = this.#where(q.filters, q.filterLogic, q.columns, params);
		return {
			sql: `SELECT COUNT(*) as count FROM ${this.getTableReference(q.database, q.table)}${where}`,
			params: params.params
		};
	}

	wrapCountQuery(sql: string): string | null {
		const statement = sql.trim().replace(/;\s*$/, '');
		return `SELECT COUNT(*) as total FROM (\n${statement}\n) as subquery`;
	}

	#keyCondition(key: Record<string, unknown>, params: ParamList, what: string, columns?: ColumnMeta[]): string {
		const entries = Object.entries(key);
		if (entries.length === 0) throw new RowEditRefused(`Cannot ${what} a row without key values`);
		return entries
			.map(([column, value]) => {
				// A key is never NULL: NULL cannot pick out one row.
				if (value === null || value === undefined)
					throw new RowEditRefused(`Cannot ${what} a row whose key column ${column} is NULL`);
				const meta = columnIn(columns, column);
				const holder = params.addTyped(column, value, meta);
				// A single-precision key holds the float nearest to the shown
				// number: compared as a double, no row would match.
				const single = typeof value === 'number' && SINGLE_FLOAT.test(meta?.type ?? '');
				const mysqlLike = this.engine === 'mysql' || this.engine === 'mariadb';
				const pgLike = this.engine === 'postgresql' || this.engine === 'cockroachdb';
				if (single && (mysqlLike || pgLike))
					return `${this.escapeIdentifier(column)} = CAST(${holder} AS ${mysqlLike ? 'FLOAT' : 'real'})`;
				return `${this.escapeIdentifier(column)} = ${holder}`;
			})
			.join(' AND ');
	}

	/** PostgreSQL's UPDATE and DELETE also reach inheritance children; a row edit means the one row. */
	get #only(): string {
		return this.engine === 'postgresql' ? 'ONLY ' : '';
	}

	#bound(value: unknown, column: string, columns: ColumnMeta[] | undefined): unknown {
		if (typeof value !== 'string') return value ?? null;
		return typedValue(value, columns?.find((c) => c.name === column)?.type ?? null);
	}

	buildUpdateRowQuery(change: RowUpdate): Statement {
		const params = this.#params();
		const sets = Object.entries(change.values);
		if (sets.length === 0) throw new RowEditRefused('Nothing to update');
		const setList = sets
			.map(
				([column, value]) =>
					`${this.escapeIdentifier(column)} = ${params.addTyped(column, this.#bound(value, column, change.columns), columnIn(change.columns, column))}`
			)
			.join(', ');
		const where = this.#keyCondition(change.key, params, 'update', change.columns);
		return {
			sql: `UPDATE ${this.#only}${this.getTableReference(change.database, change.table)} SET ${setList} WHERE ${where}`,
			params: params.params
		};
	}

	buildDeleteRowQuery(change: RowDelete): Statement {
		const params = this.#params();
		const where = this.#keyCondition(change.key, params, 'delete', change.columns);
		return {
			sql: `DELETE FROM ${this.#only}${this.getTableReference(change.database, change.table)} WHERE ${where}`,
			params: params.params
		};
	}

	buildInsertRowQuery(change: RowInsert): Statement {
		const entries = Object.entries(change.values);
		if (entries.length === 0) throw new RowEditRefused('Cannot insert row with no data');
		const params = this.#params();
		const columns = entries.map(([c]) => this.escapeIdentifier(c)).join(', ');
		const values = entries.map(([c, v]) => params.addTyped(c, this.#bound(v, c, change.columns), columnIn(change.columns, c))).join(', ');
		return {
			sql: `INSERT INTO ${this.getTableReference(change.database, change.table)} (${columns}) VALUES (${values})`,
			params: params.params
		};
	}

	scriptSelect(table: TableRef, database?: string | null): string {
		return `SELECT * FROM ${this.getTableReference(database, table)}`;
	}
	scriptTruncate(table: TableRef, database?: string | null): string {
		// SQLite has no TRUNCATE: an unqualified DELETE is its truncate.
		if (this.engine === 'sqlite') return `DELETE FROM ${this.getTableReference(database, table)}`;
		return `TRUNCATE TABLE ${this.getTableReference(database, table)}`;
	}
	scriptDrop(table: TableRef, kind?: string, database?: string | null): string {
		// PostgreSQL refuses DROP VIEW for a materialized view.
		const what =
			kind === 'materialized_view' && this.#pgLike ? 'MATERIALIZED VIEW' : kind === 'view' || kind === 'materialized_view' ? 'VIEW' : 'TABLE';
		return `DROP ${what} ${this.getTableReference(database, table)}`;
	}
	scriptDistinct(table: TableRef, column: string, database?: string | null): string {
		return `SELECT DISTINCT ${this.escapeIdentifier(column)} FROM ${this.getTableReference(database, table)}`;
	}

	buildCloneQuery(source: TableRef, target: TableRef, { includeData }: { includeData: boolean }): string[] {
		const s = this.quoteTableName(source);
		const t = this.quoteTableName(target);
		// CockroachDB keeps its copy by query: it runs no DO blocks.
		if (this.engine === 'cockroachdb' && includeData) return [`CREATE TABLE ${t} AS TABLE ${s}`];
		if (this.#pgLike) {
			const like = `CREATE TABLE ${t} (LIKE ${s} INCLUDING ALL)`;
			return includeData ? [like, pgCopyRows(s, t)] : [like];
		}
		if (this.#mysqlLike)
			return includeData
				? [`CREATE TABLE ${t} LIKE ${s}`, `INSERT INTO ${t} SELECT * FROM ${s}`]
				: [`CREATE TABLE ${t} LIKE ${s}`];
		if (this.engine === 'mssql') return [`SELECT * INTO ${t} FROM ${s}${includeData ? '' : ' WHERE 1=0'}`];
		return [`CREATE TABLE ${t} AS SELECT * FROM ${s}${includeData ? '' : ' WHERE 0'}`];
	}
}

/**
 * The rows of `source` into its structural copy `target` (both quoted names):
 * every column but the generated ones, identity values as they are, then each
 * sequence the copy owns moved past the copied values so the next insert does
 * not collide. Columns are read from the catalog when it runs.
 */
function pgCopyRows(source: string, target: string): string {
	const lit = (name: string) => `'${name.replace(/'/g, "''")}'`;
	const body = `
DECLARE
  src regclass := ${lit(source)}::regclass;
  dst regclass := ${lit(target)}::regclass;
  cols text;
  c record;
  top bigint;
BEGIN
  SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum) INTO cols
    FROM pg_attribute WHERE attrelid = dst AND attnum > 0 AND NOT attisdropped AND attgenerated = '';
  IF cols IS NULL THEN RETURN; END IF;
  EXECUTE format('INSERT INTO %s (%s) OVERRIDING SYSTEM VALUE SELECT %s FROM %s', dst, cols, cols, src);
  FOR c IN
    SELECT a.attname, s.seqrelid, s.seqincrement, s.seqmin, s.seqmax
      FROM pg_attribute a
      JOIN pg_depend d ON d.refobjid = a.attrelid AND d.refobjsubid = a.attnum AND d.classid = 'pg_class'::regclass
       AND d.deptype IN ('a', 'i')
      JOIN pg_sequence s ON s.seqrelid = d.objid
     WHERE a.attrelid = dst AND a.attnum > 0 AND NOT a.attisdropped
  LOOP
    EXECUTE format(CASE WHEN c.seqincrement > 0 THEN 'SELECT max(%I) FROM %s' ELSE 'SELECT min(%I) FROM %s' END,
                   c.attname, dst) INTO top;
    IF top IS NOT NULL AND top BETWEEN c.seqmin AND c.seqmax THEN
      PERFORM setval(c.seqrelid, top);
    END IF;
  END LOOP;
END
`;
	let tag = '$copy$';
	for (let i = 1; body.includes(tag); i++) tag = `$copy${i}$`;
	return `DO ${tag}${body}${tag}`;
}

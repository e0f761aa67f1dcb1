/** What every engine adapter answers: the statements the workspace builds for browsing and editing rows. */

/** A table as the catalogue names it: schema and name are kept apart and quoted one by one. */
export interface TableRef {
	name: string;
	schema?: string | null;
}

/** One bound value; the name is the column it belongs to, so that the back end can type it. */
export interface QueryParam {
	name: string;
	value: unknown;
	/** "bytes": the value is "\x…" hex text bound as bytes (BLOB, bytea), never as text. */
	type?: 'bytes';
}

/** Statement text with its values bound as parameters, never spliced into the text. */
export interface Statement {
	sql: string;
	params: QueryParam[];
}

export type FilterLogic = 'AND' | 'OR';

export interface TableFilter {
	id?: string;
	column: string;
	operator: string;
	value?: unknown;
	enabled?: boolean;
	[other: string]: unknown;
}

/** Column facts the statement builders read (types for typed values). */
export interface ColumnMeta {
	name: string;
	type?: string | null;
	/** The result column's kind is bytes: hex text is bound as bytes whatever the type is called. */
	bytes?: boolean;
}

export interface DataQuery {
	database?: string | null;
	table: TableRef;
	limit: number;
	offset: number;
	sortColumn?: string | null;
	sortDirection?: 'asc' | 'desc';
	filters?: TableFilter[];
	filterLogic?: FilterLogic;
	columns?: ColumnMeta[];
	/** Also select the rowid under this name (SQLite tables without a key are edited by it). */
	rowIdColumn?: string | null;
}

export interface FilterOperator {
	value: string;
	label: string;
	needsValue: boolean;
	keyOperator?: boolean;
}

/** Values that pick out exactly one row: the row's primary-key (or unique-key) columns. */
export type KeyValues = Record<string, unknown>;

export interface RowUpdate {
	table: TableRef;
	database?: string | null;
	key: KeyValues;
	/** New values by column; null is SQL NULL. */
	values: Record<string, unknown>;
	columns?: ColumnMeta[];
	/** The values the row held when it was loaded, for engines that keep value wrappers. */
	original?: Record<string, unknown>;
}

export interface RowDelete {
	table: TableRef;
	database?: string | null;
	key: KeyValues;
	columns?: ColumnMeta[];
}

export interface RowInsert {
	table: TableRef;
	database?: string | null;
	values: Record<string, unknown>;
	columns?: ColumnMeta[];
}

export interface AdapterFlags {
	hasDatabaseSelector: boolean;
	hasExplainAnalyze: boolean;
	hasDatabaseConcept: boolean;
	hasSchemaSupport: boolean;
	supportsSystemSchemas: boolean;
	hasSwitchableDatabases: boolean;
	supportsDatabaseRename: boolean;
	hasTableConcept: boolean;
	hasQueryPlan: boolean;
	supportsCloneTable: boolean;
	supportsTruncate: boolean;
	hasFixedColumns: boolean;
	allowsCustomFilterColumn: boolean;
	/** Row editing through this view: false for engines with a browser of their own. */
	supportsRowEditing: boolean;
	sqlDialect: 'postgres' | 'mysql' | 'sqlite' | 'mssql' | null;
	truncateOptionKinds: string[];
	defaultCreateObjectType: 'table' | 'collection' | 'key';
}

export interface EngineAdapter extends AdapterFlags {
	readonly engine: string;
	escapeIdentifier(name: string): string;
	getTableReference(database: string | null | undefined, table: TableRef): string;
	quoteTableName(table: TableRef): string;
	quickFilterOperators(): FilterOperator[];
	supportsStreaming(): boolean;
	shouldLoadTableMetadata(): boolean;
	getTableListLabel(): string;
	getTableSearchPlaceholder(): string;
	getTableIcon(): string;
	formatRowCount(n: number): string;
	buildWhereClause(filters: TableFilter[], logic: FilterLogic, columns?: ColumnMeta[]): Statement;
	buildDataQuery(q: DataQuery): Statement;
	buildFullDataQuery(q: DataQuery): Statement;
	buildPaginationClause(q: DataQuery): string;
	buildCountQuery(q: Omit<DataQuery, 'limit' | 'offset'>): Statement;
	/** The count of a user's statement, or null when the engine cannot count it. */
	wrapCountQuery(sql: string): string | null;
	buildUpdateRowQuery(change: RowUpdate): Statement;
	buildDeleteRowQuery(change: RowDelete): Statement;
	buildInsertRowQuery(change: RowInsert): Statement;
	scriptSelect(table: TableRef, database?: string | null): string;
	scriptTruncate(table: TableRef, database?: string | null): string;
	scriptDrop(table: TableRef, kind?: string, database?: string | null): string;
	scriptDistinct(table: TableRef, column: string, database?: string | null): string;
	buildCloneQuery(source: TableRef, target: TableRef, options: { includeData: boolean }): string[];
}

export class RowEditRefused extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'RowEditRefused';
	}
}

export const OPERATORS_WITHOUT_VALUE = new Set(['IS NULL', 'IS NOT NULL', 'exists', 'not exists']);

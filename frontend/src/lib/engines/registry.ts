/** The engine registry: one descriptor per engine, each with its adapter and completion list. */
import { sqlCompletions, type CompletionEntry } from './completions';
import { redisCompletions } from './redis/completions';
import { mongoCompletions } from './mongodb/completions';
import { DocumentAdapter } from './document-adapter';
import { SqlAdapter } from './sql-adapter';
import { RowEditRefused, type EngineAdapter, type FilterOperator, type Statement } from './types';

export interface EngineDescriptor {
	id: string;
	adapter: EngineAdapter;
	getCompletions(): CompletionEntry[];
	/** Engines with screens of their own (the key browser) name them here. */
	components: { tableView?: string; editorLanguage?: string };
}

/** The key-value engine browses keys in its own screens; it builds no row statements. */
class KeyValueAdapter extends SqlAdapter {
	override readonly hasDatabaseSelector = true;
	override readonly hasTableConcept = false;
	override readonly hasQueryPlan = false;
	override readonly supportsCloneTable = false;
	override readonly supportsTruncate = false;
	override readonly supportsRowEditing = false;
	override readonly sqlDialect = null;
	override readonly defaultCreateObjectType = 'table' as const;
	constructor() {
		super('mysql');
	}
	override getTableListLabel(): string {
		return 'Keys';
	}
	override getTableSearchPlaceholder(): string {
		return 'Filter keys...';
	}
	override formatRowCount(n: number): string {
		return n === 1 ? '1 key' : `${n.toLocaleString('en-US')} keys`;
	}
	override quickFilterOperators(): FilterOperator[] {
		return [];
	}
	override shouldLoadTableMetadata(): boolean {
		return false;
	}
	override wrapCountQuery(): null {
		return null;
	}
	override buildUpdateRowQuery(): Statement {
		throw new RowEditRefused('Key-value stores have no row statements');
	}
	override buildDeleteRowQuery(): Statement {
		throw new RowEditRefused('Key-value stores have no row statements');
	}
	override buildInsertRowQuery(): Statement {
		throw new RowEditRefused('Key-value stores have no row statements');
	}
}

function sqlEngine(id: string, engine: ConstructorParameters<typeof SqlAdapter>[0], completionsOf = id): EngineDescriptor {
	return { id, adapter: new SqlAdapter(engine), getCompletions: () => sqlCompletions(completionsOf), components: {} };
}

export const ENGINE_REGISTRY: Record<string, EngineDescriptor> = {
	'_sql-base': sqlEngine('_sql-base', 'mysql', ''),
	postgresql: sqlEngine('postgresql', 'postgresql'),
	// The CockroachDB adapter speaks the PostgreSQL dialect; only its truncate options differ.
	cockroachdb: sqlEngine('cockroachdb', 'cockroachdb', 'cockroachdb'),
	mysql: sqlEngine('mysql', 'mysql'),
	mariadb: sqlEngine('mariadb', 'mariadb'),
	sqlite: sqlEngine('sqlite', 'sqlite'),
	mssql: sqlEngine('mssql', 'mssql'),
	oracle: sqlEngine('oracle', 'oracle'),
	mongodb: {
		id: 'mongodb',
		adapter: new DocumentAdapter(),
		getCompletions: () => mongoCompletions(),
		components: {}
	},
	redis: {
		id: 'redis',
		adapter: new KeyValueAdapter(),
		getCompletions: () => redisCompletions(),
		components: { tableView: 'redis', editorLanguage: 'redis' }
	}
};

/** The descriptor of a connection's engine; an unknown type is served by the generic relational one. */
export function engineFor(type: string | null | undefined): EngineDescriptor {
	return ENGINE_REGISTRY[type || 'mysql'] ?? ENGINE_REGISTRY['_sql-base']!;
}

export function adapterFor(type: string | null | undefined): EngineAdapter {
	return engineFor(type).adapter;
}

export const SQL_ENGINES = new Set(['postgresql', 'cockroachdb', 'mysql', 'mariadb', 'sqlite', 'mssql', 'oracle', 'clickhouse']);
export const TRANSACTIONAL_ENGINES = SQL_ENGINES;

export function isSqlEngine(type: string | null | undefined): boolean {
	return SQL_ENGINES.has(type ?? '');
}

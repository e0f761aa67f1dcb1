/**
 * The query languages a tab can be written in: their menu, the completion
 * list each one offers and how each one is reformatted.
 */
import { sqlCompletions, type CompletionEntry } from '$lib/engines/completions';
import { ENGINE_REGISTRY, engineFor, isSqlEngine } from '$lib/engines/registry';

export type QueryLanguageId = 'sql' | 'mongodb' | 'redis' | 'cql' | 'elasticsearch';

/** The language button's menu, in its order. */
export const LANGUAGE_MENU: ReadonlyArray<{ id: QueryLanguageId; label: string }> = [
	{ id: 'sql', label: 'SQL' },
	{ id: 'mongodb', label: 'MongoDB' },
	{ id: 'redis', label: 'Redis' },
	{ id: 'cql', label: 'CQL' },
	{ id: 'elasticsearch', label: 'Elasticsearch' }
];

/** The dot beside the language's name. */
export const LANGUAGE_COLOURS: Record<string, string> = {
	sql: 'var(--db-postgresql)',
	mongodb: 'var(--db-mongodb)',
	redis: 'var(--db-redis)',
	cql: 'var(--db-mysql)',
	elasticsearch: 'var(--db-mssql)'
};

export const LANGUAGE_PLACEHOLDERS: Record<string, string> = {
	mongodb: 'db.collection.find({ field: "value" })',
	redis: 'GET key',
	elasticsearch: '{ "query": { "match_all": {} } }',
	cql: 'SELECT * FROM keyspace.table WHERE id = ?'
};

export function placeholderFor(language: string): string {
	return LANGUAGE_PLACEHOLDERS[language] ?? 'SELECT * FROM table_name WHERE condition';
}

const REQUEST_KEYWORDS: Array<[string, string]> = [
	['query', 'Query clause'],
	['aggs', 'Aggregations'],
	['aggregations', 'Aggregations'],
	['size', 'Number of hits'],
	['from', 'Offset of the first hit'],
	['sort', 'Sort order'],
	['_source', 'Fields of the source to return'],
	['highlight', 'Highlight matches'],
	['fields', 'Fields to return'],
	['script', 'Script'],
	['boost', 'Relevance boost']
];
const QUERY_KEYWORDS: Array<[string, string]> = [
	['match', 'Full-text match'],
	['match_all', 'Match all documents'],
	['match_phrase', 'Match a phrase'],
	['multi_match', 'Match over several fields'],
	['query_string', 'Query string syntax'],
	['term', 'Exact term'],
	['terms', 'Any of several terms'],
	['range', 'Range of values'],
	['exists', 'Field exists'],
	['prefix', 'Term prefix'],
	['wildcard', 'Wildcard pattern'],
	['regexp', 'Regular expression'],
	['fuzzy', 'Fuzzy match'],
	['bool', 'Boolean combination'],
	['must', 'Clauses that must match'],
	['should', 'Clauses that should match'],
	['must_not', 'Clauses that must not match'],
	['filter', 'Clauses that filter without scoring'],
	['minimum_should_match', 'How many should clauses must match']
];
const AGGREGATIONS: Array<[string, string]> = [
	['sum', 'Sum'],
	['avg', 'Average'],
	['min', 'Minimum'],
	['max', 'Maximum'],
	['stats', 'Statistics'],
	['extended_stats', 'Extended statistics'],
	['value_count', 'Count of values'],
	['cardinality', 'Distinct count'],
	['percentiles', 'Percentiles'],
	['terms', 'Terms buckets'],
	['histogram', 'Histogram'],
	['date_histogram', 'Date histogram'],
	['range', 'Range buckets'],
	['geo_distance', 'Distance buckets'],
	['nested', 'Nested documents']
];

export function elasticCompletions(): CompletionEntry[] {
	return [
		...REQUEST_KEYWORDS.map(([label, info]) => ({ label, type: 'keyword' as const, info, boost: 1 })),
		...QUERY_KEYWORDS.map(([label, info]) => ({ label, type: 'keyword' as const, info, boost: 0 })),
		...AGGREGATIONS.map(([label, info]) => ({ label, type: 'function' as const, info, boost: 0 }))
	];
}

/** The static completion list of a tab written in `language` on a connection of `connectionType`. */
export function languageCompletions(language: string, connectionType: string | null | undefined): CompletionEntry[] {
	switch (language) {
		case 'elasticsearch':
			return elasticCompletions();
		case 'mongodb':
			return ENGINE_REGISTRY.mongodb!.getCompletions();
		case 'redis':
			return ENGINE_REGISTRY.redis!.getCompletions();
		case 'cql':
			return sqlCompletions();
		default:
			return isSqlEngine(connectionType) ? engineFor(connectionType).getCompletions() : sqlCompletions();
	}
}

/**
 * The editor's syntax mode: the engine's own editor language when the tab is
 * written in the connection's language and the engine has one; else SQL for
 * sql and cql, script expressions for mongodb, JSON for elasticsearch.
 */
export function editorMode(language: string, connectionLanguage: string, engineEditorLanguage?: string): 'sql' | 'redis' | 'javascript' | 'json' | 'plain' {
	if (language === connectionLanguage && engineEditorLanguage === 'redis') return 'redis';
	if (language === 'sql' || language === 'cql') return 'sql';
	if (language === 'mongodb') return 'javascript';
	if (language === 'elasticsearch') return 'json';
	return 'plain';
}

// ---- formatting ------------------------------------------------------------------

/**
 * A command line's words: runs of blanks split them, a quoted word keeps its
 * quotes and everything inside (blanks and escapes) as written.
 */
function redisWords(line: string): string[] {
	const words: string[] = [];
	let i = 0;
	while (i < line.length) {
		while (i < line.length && /\s/.test(line[i]!)) i++;
		if (i >= line.length) break;
		let word = '';
		while (i < line.length && !/\s/.test(line[i]!)) {
			const c = line[i]!;
			if (c === '"' || c === "'") {
				const start = i++;
				while (i < line.length && line[i] !== c) i += line[i] === '\\' && c === '"' ? 2 : 1;
				i = Math.min(line.length, i + 1);
				word += line.slice(start, i);
			} else {
				word += c;
				i++;
			}
		}
		words.push(word);
	}
	return words;
}

/** Each command on its own line, words single-spaced, the command name in upper case. */
export function formatRedis(text: string): string {
	return text
		.split(/\r?\n/)
		.map((line) => redisWords(line))
		.filter((words) => words.length > 0)
		.map(([first, ...rest]) => [first!.toUpperCase(), ...rest].join(' '))
		.join('\n');
}

/**
 * JSON re-indented by two spaces, token by token: numbers and strings keep
 * their exact text (a 20-digit id must not come back rounded). Null when the
 * text is not JSON.
 */
export function indentJson(text: string): string | null {
	try {
		JSON.parse(text);
	} catch {
		return null;
	}
	let out = '';
	let depth = 0;
	const pad = () => '\n' + '  '.repeat(depth);
	for (let i = 0; i < text.length; i++) {
		const c = text[i]!;
		if (c === '"') {
			const start = i++;
			while (text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
			out += text.slice(start, i + 1);
		} else if (c === '{' || c === '[') {
			const close = c === '{' ? '}' : ']';
			let j = i + 1;
			while (/\s/.test(text[j] ?? '')) j++;
			if (text[j] === close) {
				out += c + close;
				i = j;
			} else {
				depth++;
				out += c + pad();
			}
		} else if (c === '}' || c === ']') {
			depth--;
			out += pad() + c;
		} else if (c === ',') out += ',' + pad();
		else if (c === ':') out += ': ';
		else if (!/\s/.test(c)) out += c;
	}
	return out;
}

/** A request body as indented JSON; a leading request line ("GET /index/_search") stays as written. */
export function formatElastic(text: string): string {
	const whole = indentJson(text.trim());
	if (whole !== null) return whole;
	const newline = text.indexOf('\n');
	if (newline < 0) return text;
	const body = indentJson(text.slice(newline + 1).trim());
	return body === null ? text : `${text.slice(0, newline)}\n${body}`;
}

const SCRIPT_WORDS = /\bfunction\b|=>|\blet\b|\bconst\b|\bvar\b|\bnew\b|\breturn\b|\bif\b|\bfor\b|\bwhile\b/;

/** Whether a document-store text is tried as JSON before it is tried as a script. */
export function looksLikeJson(text: string): boolean {
	const t = text.trim();
	if (t === '' || t.startsWith('{') || t.startsWith('[')) return true;
	if (/^db\.\w+/.test(t) || /^use\s+\w+/.test(t)) return false;
	return !SCRIPT_WORDS.test(t);
}

export async function formatMongo(text: string): Promise<string> {
	const [{ format }, babel, estree] = await Promise.all([
		import('prettier/standalone'),
		import('prettier/plugins/babel'),
		import('prettier/plugins/estree')
	]);
	const options = {
		plugins: [babel.default ?? babel, estree.default ?? estree],
		printWidth: 80,
		tabWidth: 2,
		semi: false,
		singleQuote: false,
		bracketSpacing: true,
		arrowParens: 'avoid' as const,
		trailingComma: 'none' as const
	};
	const order = looksLikeJson(text) ? ['json', 'babel'] : ['babel', 'json'];
	for (const parser of order) {
		try {
			return (await format(text, { ...options, parser })).trim();
		} catch {
			// the other parser may read it
		}
	}
	return text.trim();
}

export async function formatSql(text: string, dialect: string | null, language: 'sql' | 'cql' = 'sql'): Promise<string> {
	const { format } = await import('sql-formatter');
	const lang =
		language === 'cql' ? 'n1ql' : dialect === 'postgres' ? 'postgresql' : dialect === 'mysql' ? 'mysql' : dialect === 'mssql' ? 'transactsql' : 'sql';
	return format(text, { language: lang, tabWidth: 2, keywordCase: 'upper', dataTypeCase: 'upper', functionCase: 'upper', linesBetweenQueries: 2 });
}

/** The tab's text reformatted in its language; any failure leaves the text as it is. */
export async function formatQueryText(language: string, text: string, dialect: string | null): Promise<string> {
	try {
		if (language === 'sql' || language === 'cql') return await formatSql(text, dialect, language);
		if (language === 'mongodb') return await formatMongo(text);
		if (language === 'redis') return formatRedis(text);
		if (language === 'elasticsearch') return formatElastic(text);
	} catch (error) {
		console.error('Failed to format query:', error);
	}
	return text;
}

/** Facts read off a query's text: hash, paging, language, and the ids its requests run under. */
import { randomBase36 } from '$lib/stores/ids';

/** FNV-1a (32 bit) over UTF-16 code units of the text with white space collapsed; 8 hex digits. */
export function queryHash(text: string): string {
	const normal = text.trim().replace(/\s+/g, ' ');
	let hash = 2166136261;
	for (let i = 0; i < normal.length; i++) {
		hash ^= normal.charCodeAt(i);
		hash = Math.imul(hash, 16777619) >>> 0;
	}
	return hash.toString(16).padStart(8, '0');
}

export function pageQueryId(tabId: string, now = Date.now()): string {
	return `page-${tabId}-${now}-${randomBase36(7)}`;
}
export function countQueryId(tabId: string, now = Date.now()): string {
	return `count-${tabId}-${now}-${randomBase36(7)}`;
}
export function sessionIdFor(tabId: string, now = Date.now()): string {
	return `session-${tabId}-${now}`;
}
export function queryTabId(connectionId: string, now = Date.now()): string {
	return `query-${connectionId}-${now}-${randomBase36(9)}`;
}

/** Comments and quoted text replaced by blanks, so that words inside them are not read as SQL. */
export function blankCommentsAndLiterals(sql: string): string {
	let out = '';
	let i = 0;
	const n = sql.length;
	while (i < n) {
		const ch = sql[i]!;
		const next = sql[i + 1];
		if (ch === '-' && next === '-') {
			while (i < n && sql[i] !== '\n') (out += ' '), i++;
		} else if (ch === '/' && next === '*') {
			const end = sql.indexOf('*/', i + 2);
			const stop = end < 0 ? n : end + 2;
			out += ' '.repeat(stop - i);
			i = stop;
		} else if (ch === "'" || ch === '"' || ch === '`') {
			let j = i + 1;
			while (j < n) {
				if (sql[j] === ch) {
					if (ch === "'" && sql[j + 1] === "'") j += 2;
					else break;
				} else j++;
			}
			const stop = Math.min(n, j + 1);
			out += ' '.repeat(stop - i);
			i = stop;
		} else if (ch === '$') {
			const tag = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(sql.slice(i));
			if (!tag) {
				out += ch;
				i++;
				continue;
			}
			const end = sql.indexOf(tag[0], i + tag[0].length);
			const stop = end < 0 ? n : end + tag[0].length;
			out += ' '.repeat(stop - i);
			i = stop;
		} else {
			out += ch;
			i++;
		}
	}
	return out;
}

export type PagingOff = { off: false } | { off: true; reason: string | null };

/**
 * Whether the tab may page a statement itself. A statement with its own
 * LIMIT/OFFSET/FETCH is left alone without a reason; several statements and
 * writes do not page. `statements` is how many statements the core's script
 * splitter finds in the text (db_queries_script_statements); the page keeps
 * no splitter of its own.
 */
export function pagingState(options: {
	sql: string;
	sqlEngine: boolean;
	statements?: number | null;
	isReadOnly?: boolean;
	mismatch?: boolean;
}): PagingOff {
	if (options.mismatch) return { off: true, reason: 'query language differs from the connection' };
	if (options.sqlEngine) {
		if ((options.statements ?? 0) > 1) return { off: true, reason: "multi-statement queries don't paginate" };
		const plain = blankCommentsAndLiterals(options.sql);
		if (/\blimit\b|\boffset\b|\bfetch\s+(first|next)\b/i.test(plain)) return { off: true, reason: null };
	}
	if (options.isReadOnly === false) return { off: true, reason: 'query has side effects' };
	return { off: false };
}

export const LANGUAGE_NAMES: Record<string, string> = {
	sql: 'SQL',
	mongodb: 'MongoDB',
	redis: 'Redis',
	cql: 'CQL',
	elasticsearch: 'Elastic'
};

const SQL_START =
	/^(with|select|insert|update|delete|create|alter|drop|truncate|explain|show|grant|revoke|begin|commit|rollback|call|merge)\b/i;
const MONGO_START =
	/^db\s*(\.\s*[A-Za-z_$][\w$]*(\s*\.\s*[A-Za-z_$][\w$]*)*\s*\(|\[)/;
// The shell's listings, which no SQL engine spells this way (case matters to the shell).
const MONGO_SHOW = /^show\s+(dbs|collections)\s*;*$/;
// Lower-case "show databases" is both a shell listing and MySQL: no guess either way.
const AMBIGUOUS_SHOW = /^show\s+databases\s*;*$/;

export function guessLanguage(text: string): 'sql' | 'mongodb' | null {
	const t = text.trim();
	if (MONGO_START.test(t) || MONGO_SHOW.test(t)) return 'mongodb';
	if (AMBIGUOUS_SHOW.test(t)) return null;
	if (SQL_START.test(t)) return 'sql';
	return null;
}

/** The warning shown while the tab's language or text does not suit the connection, else null. */
export function languageMismatch(tabLanguage: string, connectionLanguage: string, text: string): string | null {
	const name = (l: string) => LANGUAGE_NAMES[l] ?? l;
	if (tabLanguage !== connectionLanguage)
		return `This query is written in ${name(tabLanguage)}; the active connection is ${name(connectionLanguage)}. Switch to a matching connection or change the query language.`;
	const guessed = guessLanguage(text);
	if (guessed && guessed !== connectionLanguage)
		return `This looks like a ${name(guessed)} query, but the active connection is ${name(connectionLanguage)}. Switch to a ${name(guessed)} connection before running it.`;
	return null;
}

export function formatDuration(ms: number): string {
	return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(2)}s`;
}

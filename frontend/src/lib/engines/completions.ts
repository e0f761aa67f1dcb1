/** Static completion lists of the query editor, per engine. */

export interface CompletionEntry {
	label: string;
	type: 'keyword' | 'function' | 'class' | 'property';
	info?: string;
	detail?: string;
	boost: number;
}

const KEYWORDS = [
	'CREATE', 'ALTER', 'DROP', 'TRUNCATE', 'TABLE', 'DATABASE', 'INDEX', 'VIEW', 'TRIGGER', 'PROCEDURE', 'FUNCTION',
	'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'FROM', 'INTO', 'VALUES', 'SET', 'WHERE', 'GROUP BY', 'HAVING', 'ORDER BY',
	'LIMIT', 'OFFSET', 'FETCH', 'JOIN', 'INNER JOIN', 'LEFT JOIN', 'RIGHT JOIN', 'FULL JOIN', 'CROSS JOIN', 'ON', 'USING',
	'AND', 'OR', 'NOT', 'IN', 'EXISTS', 'BETWEEN', 'LIKE', 'ILIKE', 'IS', 'NULL', 'IS NULL', 'IS NOT NULL', 'AS',
	'DISTINCT', 'ALL', 'ANY', 'SOME', 'OVER', 'PARTITION BY', 'ROWS', 'RANGE', 'PRECEDING', 'FOLLOWING', 'UNBOUNDED',
	'WITH', 'RECURSIVE', 'UNION', 'UNION ALL', 'INTERSECT', 'EXCEPT', 'BEGIN', 'COMMIT', 'ROLLBACK', 'TRANSACTION',
	'SAVEPOINT', 'CASE', 'WHEN', 'THEN', 'ELSE', 'END'
];
const TOP_KEYWORDS = new Set(['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'FROM', 'WHERE']);

const FUNCTIONS: Array<[string, string]> = [
	['COUNT()', 'Count rows'], ['SUM()', 'Sum of values'], ['AVG()', 'Average of values'], ['MIN()', 'Smallest value'],
	['MAX()', 'Largest value'], ['GROUP_CONCAT()', 'Join values of a group'], ['STRING_AGG()', 'Join values with a separator'],
	['CONCAT()', 'Join texts'], ['LENGTH()', 'Length of a text'], ['SUBSTRING()', 'Part of a text'],
	['REPLACE()', 'Replace text'], ['UPPER()', 'Upper case'], ['LOWER()', 'Lower case'], ['TRIM()', 'Trim both ends'],
	['LTRIM()', 'Trim the start'], ['RTRIM()', 'Trim the end'], ['NOW()', 'Current date and time'],
	['CURRENT_DATE', 'Current date'], ['CURRENT_TIME', 'Current time'], ['CURRENT_TIMESTAMP', 'Current time stamp'],
	['DATE()', 'Date part'], ['YEAR()', 'Year'], ['MONTH()', 'Month'], ['DAY()', 'Day'], ['HOUR()', 'Hour'],
	['MINUTE()', 'Minute'], ['SECOND()', 'Second'], ['DATE_ADD()', 'Add to a date'], ['DATE_SUB()', 'Subtract from a date'],
	['DATEDIFF()', 'Difference of dates'], ['ABS()', 'Absolute value'], ['ROUND()', 'Round'], ['CEILING()', 'Round up'],
	['FLOOR()', 'Round down'], ['POWER()', 'Power'], ['SQRT()', 'Square root'], ['MOD()', 'Remainder'],
	['RAND()', 'Random number'], ['CAST()', 'Convert a type'], ['CONVERT()', 'Convert a type'],
	['COALESCE()', 'First non-null value'], ['NULLIF()', 'NULL when equal'], ['IFNULL()', 'Replace NULL'],
	['ISNULL()', 'Replace NULL'], ['ROW_NUMBER()', 'Row number in a window'], ['RANK()', 'Rank in a window'],
	['DENSE_RANK()', 'Rank without gaps'], ['LAG()', 'Value of an earlier row'], ['LEAD()', 'Value of a later row'],
	['FIRST_VALUE()', 'First value in a window'], ['LAST_VALUE()', 'Last value in a window'],
	['NTH_VALUE()', 'Nth value in a window']
];
const TOP_FUNCTIONS = new Set(['COUNT()', 'SUM()', 'AVG()', 'MIN()', 'MAX()']);

const EXTRAS: Record<string, string[]> = {
	postgresql: ['array_agg()', 'json_build_object()', 'jsonb_build_object()'],
	mysql: ['LAST_INSERT_ID()', 'FOUND_ROWS()'],
	mariadb: ['LAST_INSERT_ID()', 'FOUND_ROWS()'],
	mssql: [
		'NEWID()', 'ISNULL()', 'LEN()', 'GETDATE()', 'GETUTCDATE()', 'SYSDATETIME()', 'CONVERT()', 'TRY_CONVERT()',
		'TRY_CAST()', 'IIF()', 'CHARINDEX()', 'PATINDEX()', 'STUFF()', 'FORMAT()', 'DATEADD()', 'DATEPART()',
		'SCOPE_IDENTITY()', 'sp_rename', 'sp_help', 'sp_helptext', 'sp_columns', '@@ROWCOUNT', '@@IDENTITY', '@@VERSION',
		'@@TRANCOUNT', 'sys.tables', 'sys.columns', 'sys.indexes', 'sys.schemas', 'sys.databases', 'sys.objects',
		'sys.foreign_keys'
	]
};

export function sqlCompletions(engine?: string | null): CompletionEntry[] {
	const keywords: CompletionEntry[] = KEYWORDS.map((label) => ({
		label,
		type: 'keyword',
		boost: TOP_KEYWORDS.has(label) ? 0 : -1
	}));
	const functions: CompletionEntry[] = FUNCTIONS.map(([label, info]) => ({
		label,
		type: 'function',
		info,
		boost: TOP_FUNCTIONS.has(label) ? 0 : -1
	}));
	const extras: CompletionEntry[] = (EXTRAS[engine ?? ''] ?? []).map((label) => ({
		label,
		type: 'function',
		boost: -1
	}));
	return [...keywords, ...functions, ...extras];
}

export const SQL_KEYWORD_COUNT = KEYWORDS.length;
export const SQL_FUNCTION_COUNT = FUNCTIONS.length;

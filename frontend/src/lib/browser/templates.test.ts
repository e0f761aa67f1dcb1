import { describe, expect, it } from 'vitest';
import { objectTemplate, templateKinds, templateTitle } from './templates';

const pgQuote = (n: string) => `"${n.replace(/"/g, '""')}"`;

describe('create-object templates', () => {
	it.each<[Parameters<typeof templateKinds>[0], string[]]>([
		['postgres', ['table', 'view', 'function', 'procedure', 'schema']],
		['mysql', ['table', 'view', 'function', 'procedure']],
		['sqlite', ['table', 'view']],
		['mssql', []]
	])('%s offers %j', (dialect, kinds) => {
		expect(templateKinds(dialect)).toEqual(kinds);
	});

	it('a chosen schema qualifies the names, quoted, whatever it holds', () => {
		const text = objectTemplate('view', 'postgres', 'sales "eu"', pgQuote);
		expect(text).toBe('CREATE VIEW "sales ""eu""".new_view AS\nSELECT column1, column2\nFROM "sales ""eu""".source_table;');
		expect(objectTemplate('table', 'postgres', 'public', pgQuote).split('\n')[0]).toBe('CREATE TABLE new_table (');
	});

	it('MySQL routines stay unqualified; SQLite tables use its own types', () => {
		expect(objectTemplate('function', 'mysql', 'shop', (n) => `\`${n}\``)).toContain('CREATE FUNCTION new_function(param1 INT)');
		expect(objectTemplate('table', 'sqlite', null, pgQuote)).toContain('id INTEGER PRIMARY KEY AUTOINCREMENT,');
		expect(objectTemplate('function', 'sqlite', null, pgQuote)).toBe('');
		expect(templateTitle('procedure')).toBe('New Procedure');
	});
});

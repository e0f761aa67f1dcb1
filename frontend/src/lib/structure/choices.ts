/** The pickers' choices per engine: column types, index types, trigger timings and events, referential actions. */

const PG_TYPES = 'smallint, integer, bigint, decimal, numeric, real, double precision, serial, bigserial, char, varchar, text, bytea, timestamp, timestamp with time zone, date, time, time with time zone, interval, boolean, uuid, json, jsonb, integer[], text[], varchar[], inet, cidr, macaddr, point, line, circle, box, xml, money, tsquery, tsvector';
const MYSQL_TYPES = 'tinyint, smallint, mediumint, int, bigint, decimal, float, double, char, varchar, tinytext, text, mediumtext, longtext, binary, varbinary, tinyblob, blob, mediumblob, longblob, date, datetime, timestamp, time, year, boolean, json, geometry, point, linestring, polygon, enum, set, bit';
const SQLITE_TYPES = 'integer, real, text, blob, numeric, int, varchar, char, boolean, date, datetime, timestamp, float, double, decimal';
const MSSQL_TYPES = 'tinyint, smallint, int, bigint, decimal, numeric, money, smallmoney, real, float, bit, char, varchar, text, nchar, nvarchar, ntext, binary, varbinary, image, date, time, datetime, datetime2, smalldatetime, datetimeoffset, uniqueidentifier, xml, sql_variant';

const list = (s: string) => s.split(', ');

export function columnTypesFor(engine: string): string[] {
	switch (engine) {
		case 'postgresql':
		case 'cockroachdb':
			return list(PG_TYPES);
		case 'mysql':
		case 'mariadb':
			return list(MYSQL_TYPES);
		case 'sqlite':
			return list(SQLITE_TYPES);
		case 'mssql':
			return list(MSSQL_TYPES);
		default:
			return [];
	}
}

export interface IndexTypeChoice {
	value: string;
	label: string;
}

const choice = (label: string, value = label.toLowerCase()) => ({ label, value });

export function indexTypesFor(engine: string): IndexTypeChoice[] {
	switch (engine) {
		case 'postgresql':
		case 'cockroachdb':
			return [choice('B-tree', 'btree'), choice('Hash', 'hash'), choice('GIN', 'gin'), choice('GiST', 'gist'), choice('SP-GiST', 'spgist'), choice('BRIN', 'brin')];
		case 'mysql':
		case 'mariadb':
			return [choice('B-tree', 'btree'), choice('Hash', 'hash'), choice('FULLTEXT', 'fulltext'), choice('SPATIAL', 'spatial')];
		case 'mssql':
			return [choice('Clustered'), choice('Nonclustered'), choice('Columnstore'), choice('XML'), choice('Spatial'), choice('Full-text')];
		default:
			return [choice('B-tree', 'btree')];
	}
}

export function triggerTimingsFor(engine: string): string[] {
	if (engine === 'postgresql' || engine === 'sqlite') return ['BEFORE', 'AFTER', 'INSTEAD OF'];
	if (engine === 'mssql') return ['AFTER', 'INSTEAD OF'];
	return ['BEFORE', 'AFTER'];
}

export function triggerEventsFor(engine: string): string[] {
	return engine === 'postgresql' ? ['INSERT', 'UPDATE', 'DELETE', 'TRUNCATE'] : ['INSERT', 'UPDATE', 'DELETE'];
}

export const ACTIONS_CHOICES = ['NO ACTION', 'CASCADE', 'SET NULL', 'RESTRICT', 'SET DEFAULT'];

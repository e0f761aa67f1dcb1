/** The query editor's completions from the database's schema: its tables, and a table's columns after its name and a dot. */
import type { Completion } from '@codemirror/autocomplete';
import { mongoSchemaCompletions } from '$lib/engines/mongodb/completions';
import { serviceFacade } from '$lib/services/facade';

export async function schemaCompletions(connectionId: string, database: string, connectionType: string, word: string, before: string): Promise<Completion[]> {
	const schema = (await serviceFacade.getSchemaService().getForDatabase(connectionId, database)) as {
		tables?: Array<{ name: string; schema?: string; columns?: Array<{ name: string; dataType?: string; type?: string }> }>;
	};
	const tables = schema?.tables ?? [];
	if (connectionType === 'mongodb') return mongoSchemaCompletions(before + word, tables);
	const dotted = /([\w$]+)\.$/.exec(before + word.slice(0, word.lastIndexOf('.') + 1));
	if (dotted) {
		const t = tables.find((x) => x.name === dotted[1]);
		return (t?.columns ?? []).map((c) => ({ label: c.name, type: 'property', detail: c.dataType ?? c.type, boost: 0 }));
	}
	return tables.map((t) => ({ label: t.name, type: 'class', info: `Table: ${t.name}`, detail: `${t.columns?.length ?? 0} columns`, boost: 1 }));
}

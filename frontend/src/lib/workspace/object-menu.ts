/**
 * The table browser's object menu (open, pin, copy the name or a script, export, import, clone,
 * truncate, drop) and the scripts it copies: a table's CREATE from the server, SELECT, TRUNCATE and
 * DROP from the engine's adapter.
 */
import { joinScripts, objectKey, togglePins } from '$lib/browser/object-list';
import { invokeQuiet } from '$lib/client/invoke';
import { writeClipboard } from '$lib/client/shell';
import type { SavedConnection } from '$lib/connections/types';
import type { EngineAdapter } from '$lib/engines/types';
import { openTableExportDialog, transferTableName } from '$lib/export/table-export.svelte';
import { openImportDialog } from '$lib/import/import-dialog.svelte';
import { contextMenuStore } from '$lib/stores/context-menu.svelte';
import { tabShowsTable, type Tab } from '$lib/stores/tabs.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';
import { qualifiedTableName, workspaceStore, type TableEntry } from '$lib/stores/workspace.svelte';
import { loadTables } from './workspace-flows';

type ScriptKind = 'CREATE' | 'SELECT' | 'TRUNCATE' | 'DROP';

/** What the menu reads of the workspace when it opens and acts, and the workspace's own dialogs. */
export interface ObjectMenuScope {
	readonly connection: SavedConnection | null;
	readonly database: string | null;
	readonly adapter: EngineAdapter;
	/** The list's word for one object ("Table", "Collection"). */
	readonly objectLabel: string;
	readonly pins: string[];
	readonly pinScope: string;
	readonly scopeTabs: Tab[];
	openTable(entry: TableEntry): void;
	openDiagram(targets: TableEntry[]): void;
	openStructure(entry: TableEntry): void;
	rename(entry: TableEntry): void;
	askChange(targets: TableEntry[], action: 'drop' | 'truncate'): void;
	clone(targets: TableEntry[]): void;
}

async function copyScripts(scope: ObjectMenuScope, kind: ScriptKind, targets: TableEntry[]) {
	const db = scope.database;
	const connection = scope.connection;
	const adapter = scope.adapter;
	if (!connection || !db) return;
	try {
		const scripts: string[] = [];
		for (const t of targets) {
			const ref = { schema: t.schema ?? null, name: t.name };
			if (kind === 'CREATE') scripts.push(await invokeQuiet<string>('structures_get_ddl', { connectionId: connection.id, databaseName: db, table: t.schema ? `${t.schema}.${t.name}` : t.name }));
			else if (kind === 'SELECT') scripts.push(adapter.scriptSelect(ref, db));
			else if (kind === 'TRUNCATE') scripts.push(adapter.scriptTruncate(ref, db));
			else scripts.push(adapter.scriptDrop(ref, t.type ?? 'table', db));
		}
		await writeClipboard(joinScripts(scripts));
		toastStore.success(targets.length === 1 ? `Copied ${kind} script to clipboard` : `Copied ${kind} scripts (${targets.length} tables) to clipboard`);
	} catch (error) {
		toastStore.error(`Failed to copy script: ${error instanceof Error ? error.message : String(error)}`);
	}
}

export function openObjectMenu(scope: ObjectMenuScope, event: MouseEvent, targets: TableEntry[]) {
	const entry = targets[0];
	if (!entry) return;
	const { adapter, objectLabel, pins } = scope;
	const several = targets.length > 1;
	const routine = entry.type === 'function' || entry.type === 'procedure';
	const view = entry.type === 'view' || entry.type === 'materialized_view';
	const label = routine ? (entry.type === 'function' ? 'Function' : 'Procedure') : objectLabel;
	const many = several ? ` (${targets.length} ${objectLabel.toLowerCase()}s)` : '';
	const keys = targets.map(objectKey);
	const allPinned = keys.every((k) => pins.includes(k));
	contextMenuStore.open({
		x: event.clientX,
		y: event.clientY,
		items: [
			{ id: 'open', label: `Open ${label}`, disabled: several },
			{ id: 'pin', label: `${allPinned ? 'Unpin' : 'Pin to Top'}${many}` },
			{ id: 'copy-name', label: `Copy Name${many}` },
			...(!routine && adapter.sqlDialect ? [{ id: 'diagram', label: 'View diagram' }] : []),
			...(!routine ? [{ id: 'rename', label: `Rename ${label}`, disabled: several }] : []),
			...(!routine && !view && adapter.hasTableConcept ? [{ id: 'modify', label: `Modify ${label}`, disabled: several }] : []),
			{ id: 's1', label: '', separator: true },
			...(!routine ? [{ id: 'script-CREATE', label: `Copy CREATE Script${many}` }] : []),
			...(!routine ? [{ id: 'script-SELECT', label: `Copy SELECT Script${many}` }] : []),
			...(!routine && !view && adapter.shouldLoadTableMetadata() ? [{ id: 'script-TRUNCATE', label: `Copy TRUNCATE Script${many}` }] : []),
			{ id: 'script-DROP', label: `Copy DROP Script${many}` },
			...(!routine ? [{ id: 'export-data', label: `Export Data...${many}` }] : []),
			...(!routine && !view && !several ? [{ id: 'import-data', label: 'Import Data...' }] : []),
			...(!routine && adapter.supportsCloneTable ? [{ id: 'clone', label: `Clone ${label}${many}` }] : []),
			{ id: 's2', label: '', separator: true },
			...(!routine && !view && adapter.supportsTruncate ? [{ id: 'truncate', label: `Truncate ${label}${many}`, variant: 'destructive' as const }] : []),
			{ id: 'drop', label: `Drop ${label}${many}`, variant: 'destructive' as const }
		],
		onAction: (id) => {
			const connection = scope.connection;
			const database = scope.database;
			if (id === 'open') scope.openTable(entry);
			else if (id === 'pin' && scope.pinScope) workspaceStore.pinnedTables = { ...workspaceStore.pinnedTables, [scope.pinScope]: togglePins(scope.pins, keys) };
			else if (id === 'diagram') scope.openDiagram(targets);
			else if (id === 'copy-name') void writeClipboard(targets.map(qualifiedTableName).join('\n'));
			else if (id === 'rename') scope.rename(entry);
			else if (id === 'modify') scope.openStructure(entry);
			else if (id.startsWith('script-')) void copyScripts(scope, id.slice(7) as ScriptKind, targets);
			else if (id === 'drop' || id === 'truncate') scope.askChange(targets, id);
			else if (id === 'clone') scope.clone(targets);
			else if (id === 'export-data' && connection && database) {
				const hasSchemas = scope.adapter.hasSchemaSupport;
				// One table open in a tab: that tab's filters are offered with "Export with filters".
				const shown = targets.length === 1 ? scope.scopeTabs.find((t) => tabShowsTable(t, targets[0]!)) : undefined;
				const settings = shown?.settings;
				const filters = (settings?.singleFilter ? [settings.singleFilter] : (settings?.appliedFilters ?? [])).filter((f) => f.enabled !== false && f.column);
				openTableExportDialog({
					connectionId: connection.id,
					databaseType: connection.type,
					database,
					hasSchemas,
					tables: targets.map((t) => transferTableName(t, hasSchemas)),
					...(filters.length ? { filters, filterLogic: settings?.filterLogic } : {})
				});
			} else if (id === 'import-data' && connection && database) {
				const hasSchemas = scope.adapter.hasSchemaSupport;
				openImportDialog({
					connectionId: connection.id,
					// An engine without databases (SQLite) has only the page's "Default" label: no schema to name.
					database: scope.adapter.hasDatabaseConcept ? database : undefined,
					table: transferTableName(entry, hasSchemas),
					label: qualifiedTableName(entry),
					fixedColumns: scope.adapter.hasFixedColumns,
					onImported: () => void loadTables(connection, database)
				});
			}
		}
	});
}

/** A function's or procedure's definition, for the query tab that opens it ('' where it cannot be read). */
export async function routineDefinition(connectionId: string, database: string, entry: TableEntry): Promise<string> {
	try {
		return (
			(await invokeQuiet<string>('structures_get_routine_ddl', {
				connectionId,
				databaseName: database,
				routineName: entry.schema ? `${entry.schema}.${entry.name}` : entry.name,
				routineType: entry.type,
				signature: entry.signature ?? null
			})) ?? ''
		);
	} catch (error) {
		console.warn('Failed to load the routine definition:', error);
		return '';
	}
}

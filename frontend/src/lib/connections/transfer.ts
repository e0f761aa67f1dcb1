/** Texts of the connection export and import dialogs. */
import type { ExportScope, ImportSummary } from '$lib/services/connection-service';
import type { ConnectionGroup, SavedConnection } from './types';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function exportScopeSummary(scope: ExportScope, groupConnectionCount = 0): string {
	if (scope.type === 'all') return 'All connections, groups, and tags will be exported.';
	if (scope.type === 'group')
		return `${plural(groupConnectionCount, 'connection', 'connections')} in "${scope.groupName}" will be exported.`;
	return `"${scope.connectionName}" will be exported.`;
}

export interface ExportCounts {
	connections: number;
	groups: number;
	tags: number;
}

export function exportCounts(
	scope: ExportScope,
	all: { connections: SavedConnection[]; groups: ConnectionGroup[]; tagCount: number }
): ExportCounts {
	let connections: SavedConnection[];
	if (scope.type === 'all') {
		return { connections: all.connections.length, groups: all.groups.length, tags: all.tagCount };
	} else if (scope.type === 'group') {
		connections = all.groups.find((g) => g.id === scope.groupId)?.connections ?? [];
	} else {
		connections = all.connections.filter((c) => c.id === scope.connectionId);
		if (connections.length === 0) connections = [];
	}
	const tagIds = new Set(connections.flatMap((c) => c.tags ?? []));
	return {
		connections: scope.type === 'connection' ? 1 : connections.length,
		groups: scope.type === 'group' ? 1 : 0,
		tags: tagIds.size
	};
}

export function countLines(counts: ExportCounts): string[] {
	return [
		plural(counts.connections, 'connection', 'connections'),
		plural(counts.groups, 'group', 'groups'),
		plural(counts.tags, 'tag', 'tags')
	];
}

export const IMPORT_MESSAGES: Record<string, string> = {
	WRONG_PASSWORD: 'Incorrect password. Please try again.',
	INVALID_FILE: 'This is not a valid Korvanest export file.',
	NEWER_VERSION: 'This file requires a newer version of Korvanest.',
	CORRUPTED_DATA: 'File is corrupted or has been modified.'
};

export function importFailureMessage(error: unknown): string {
	if (!(error instanceof Error)) return 'Import failed';
	return IMPORT_MESSAGES[error.message] ?? error.message;
}

export function importResultLines(summary: ImportSummary): string[] {
	const lines: string[] = [];
	const add = (n: number, text: string) => n > 0 && lines.push(text);
	add(summary.connectionsImported, `${plural(summary.connectionsImported, 'connection', 'connections')} imported`);
	add(summary.connectionsOverwritten, `${plural(summary.connectionsOverwritten, 'connection', 'connections')} overwritten`);
	add(summary.connectionsSkipped, `${summary.connectionsSkipped} skipped (already exists)`);
	add(summary.groupsCreated, `${plural(summary.groupsCreated, 'group', 'groups')} created`);
	add(summary.tagsImported, `${plural(summary.tagsImported, 'tag', 'tags')} imported`);
	return [...lines, ...(summary.warnings ?? [])];
}

/** The toast after "Done"; null when nothing was imported or overwritten. */
export function importToast(summary: ImportSummary): string | null {
	const parts: string[] = [];
	if (summary.connectionsImported > 0) parts.push(`${summary.connectionsImported} imported`);
	if (summary.connectionsOverwritten > 0) parts.push(`${summary.connectionsOverwritten} overwritten`);
	return parts.length > 0 ? `Connections: ${parts.join(', ')}` : null;
}

export function fileNameOf(path: string): string {
	return path.split(/[/\\]/).pop() ?? path;
}

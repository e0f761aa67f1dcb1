/** Saved connections, groups and the connection lifecycle, command by command. */
import { invokeCommand, invokeQuiet, invokeResult } from '$lib/client/invoke';
import type {
	ConnectionFormData,
	ConnectionGroup,
	ConnectionTree,
	RuntimeRecord,
	SavedConnection,
	TlsInfo
} from '$lib/connections/types';

export type ExportScope =
	| { type: 'all' }
	| { type: 'connection'; connectionId: string; connectionName: string }
	| { type: 'group'; groupId: string; groupName: string };

export type ImportStrategy = 'skip' | 'overwrite' | 'keep_both';

export interface ImportSummary {
	connectionsImported: number;
	connectionsSkipped: number;
	connectionsOverwritten: number;
	groupsCreated: number;
	tagsImported: number;
	warnings: string[];
}

export const connectionService = {
	getTree: () => invokeQuiet<ConnectionTree>('connections_get_tree'),
	create: (data: ConnectionFormData, groupId?: string) =>
		invokeCommand<SavedConnection>('connections_create', {
			data: groupId ? { ...data, groupId } : data
		}),
	ensureSampleDb: () => invokeCommand<string>('connections_ensure_sample_db'),
	update: (id: string, data: ConnectionFormData) =>
		invokeCommand<SavedConnection>('connections_update', { id, data }),
	patch: (id: string, data: Partial<SavedConnection>) =>
		invokeCommand<SavedConnection>('connections_patch', { id, data }),
	remove: (id: string) => invokeCommand<void>('connections_delete', { id }),
	duplicate: (id: string, targetGroupId?: string | null) =>
		invokeCommand<SavedConnection>('connections_duplicate', { id, targetGroupId: targetGroupId ?? undefined }),
	moveToGroup: (connectionId: string, targetGroupId: string, position?: number) =>
		invokeCommand<void>('connections_move_to_group', { connectionId, targetGroupId, position }),
	toggleFavorite: (id: string) => invokeCommand<void>('connections_toggle_favorite', { id }),
	// The back end leaves the password out unless asked; only an explicit
	// "with password" copy asks.
	url: (id: string, includePassword = false) =>
		invokeCommand<string>('connections_url', includePassword ? { id, includePassword: true } : { id }),
	createGroup: (data: { name: string; description?: string; parentId?: string }) =>
		invokeCommand<ConnectionGroup | null>('connections_groups_create', { data: dropUndefined(data) }),
	renameGroup: (id: string, name: string) =>
		invokeCommand<void>('connections_groups_update', { id, data: { name } }),
	deleteGroup: (id: string) => invokeCommand<void>('connections_groups_delete', { id }),
	moveGroup: (groupId: string, targetParentId: string | undefined, targetIndex: number) =>
		invokeCommand<void>('connections_groups_move', { groupId, targetParentId, targetIndex }),
	exportConnections: (password: string, scope: ExportScope) =>
		invokeCommand<string>('connections_export', { password, scope }),
	importConnections: (envelopeJson: string, password: string, strategy: ImportStrategy = 'skip') =>
		invokeResult<ImportSummary>('connections_import', { envelopeJson, password, strategy }),

	testConfig: (data: Pick<ConnectionFormData, 'name' | 'type' | 'config'>, testId: string, connectionId?: string) =>
		invokeQuiet<boolean>('connections_test_config', { data, testId, connectionId }),
	cancelTest: (testId: string) => invokeQuiet<void>('connections_cancel_test', { testId }),
	connect: (id: string, password?: string) => invokeCommand<void>('connections_connect', { id, password }),
	setRuntimePassword: (id: string, password: string | null) =>
		invokeCommand<void>('connections_set_runtime_password', { id, password }),
	disconnect: (id: string) => invokeCommand<void>('connections_disconnect', { id }),
	activate: (id: string) => invokeCommand<void>('connections_activate', { id }),
	deactivate: (id: string) => invokeCommand<void>('connections_deactivate', { id }),
	switchDatabase: (connectionId: string, databaseName: string) =>
		invokeCommand<void>('connections_switch_database', { connectionId, databaseName }),
	async currentDatabase(connectionId: string): Promise<string | null> {
		const name = await invokeCommand<string | null>('connections_current_database', { connectionId });
		return name ? name : null;
	},
	listRuntimeInfo: () => invokeQuiet<Record<string, RuntimeRecord>>('connections_list_runtime_info'),
	/** Null when the connection is not live or its engine does not tell. */
	async tlsInfo(connectionId: string): Promise<TlsInfo | null> {
		try {
			return await invokeQuiet<TlsInfo | null>('connections_tls_info', { connectionId });
		} catch {
			return null;
		}
	},
	async serverVersion(connectionId: string): Promise<string | null> {
		try {
			return await invokeQuiet<string>('connections_server_version', { connectionId });
		} catch {
			return null;
		}
	}
};

export type ConnectionService = typeof connectionService;

function dropUndefined<T extends Record<string, unknown>>(value: T): T {
	return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as T;
}

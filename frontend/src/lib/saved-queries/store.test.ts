import { beforeEach, describe, expect, it, vi } from 'vitest';

const commands = vi.hoisted(() => ({
	tree: vi.fn(),
	list: vi.fn(),
	listByConnection: vi.fn(),
	listFolders: vi.fn()
}));
vi.mock('./service', () => ({ savedQueryCommands: commands }));

import { savedQueriesStore } from './store.svelte';

const folder = { id: 'f1', name: 'Reports', parentId: null, connectionId: null, position: 0 };
const query = { id: 'q1', name: 'Totals', query: 'select 1', folderId: 'f1' };

describe('loading the saved-query tree', () => {
	beforeEach(() => {
		vi.resetAllMocks();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		savedQueriesStore.folders = [];
		savedQueriesStore.queries = [];
		savedQueriesStore.error = null;
	});

	it.each([
		{ connectionId: 'c1', listing: 'listByConnection' as const },
		{ connectionId: null, listing: 'list' as const }
	])('falls back to the flat listings when the tree fails ($listing)', async ({ connectionId, listing }) => {
		commands.tree.mockRejectedValue({ message: 'tree broke' });
		commands[listing].mockResolvedValue([query]);
		commands.listFolders.mockResolvedValue([folder]);
		await savedQueriesStore.load(connectionId);
		expect(savedQueriesStore.queries).toEqual([query]);
		expect(savedQueriesStore.folders).toEqual([folder]);
		expect(savedQueriesStore.error).toBeNull();
		if (connectionId) expect(commands.listByConnection).toHaveBeenCalledWith('c1');
	});

	it('keeps the fallback failure as the store error', async () => {
		commands.tree.mockRejectedValue({ message: 'tree broke' });
		commands.list.mockRejectedValue({ message: 'store is locked' });
		commands.listFolders.mockResolvedValue([]);
		await savedQueriesStore.load();
		expect(savedQueriesStore.error).toBe('store is locked');
		commands.list.mockRejectedValue({});
		await savedQueriesStore.load();
		expect(savedQueriesStore.error).toBe('Failed to load queries');
	});
});

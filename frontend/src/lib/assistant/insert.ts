/**
 * Putting code from an answer into a query editor: the active query tab when
 * it shows no saved query, else a new "AI Query" tab for the selected
 * connection and database. Running asks that tab to execute.
 */
import { notificationQueue } from '$lib/stores/notifications.svelte';
import { tabsStore } from '$lib/stores/tabs.svelte';
import { workspaceStore } from '$lib/stores/workspace.svelte';

export const AI_QUERY_TITLE = 'AI Query';

/** The text last put into each tab from an answer: replacing it again is not replacing the user's text. */
const placed = new Map<string, string>();

/**
 * Whether putting `code` into the editor would replace text the user typed
 * and has not saved: the active query tab shows no saved query, is modified
 * and holds other text. The caller asks first then.
 */
export function wouldReplaceUnsavedText(code: string): boolean {
	const tab = tabsStore.activeTab;
	if (!tab || tab.type !== 'query' || tab.queryId) return false;
	const text = tab.queryContent ?? '';
	return !!tab.isModified && text.trim() !== '' && text !== code && placed.get(tab.id) !== text;
}

/**
 * The tab that now holds the code, or null without an active connection and
 * database. `target` "new-tab" keeps the active tab's text and opens an
 * "AI Query" tab instead.
 */
export function insertIntoEditor(code: string, run = false, target: 'active' | 'new-tab' = 'active'): string | null {
	const connection = workspaceStore.activeConnection;
	const database = workspaceStore.selectedDatabase;
	if (!connection || !database) {
		notificationQueue.push('warning', 'No active connection', 'Please connect to a database first.');
		return null;
	}
	const tab = tabsStore.activeTab;
	let id: string;
	if (target === 'active' && tab && tab.type === 'query' && !tab.queryId) {
		id = tab.id;
		tabsStore.updateTabContent(id, code);
	} else {
		id = tabsStore.openQueryWithType(connection.id, database, AI_QUERY_TITLE, connection.type, undefined, code);
		workspaceStore.updateScopedState({ activeTabId: id });
	}
	tabsStore.setTabModified(id, true);
	placed.set(id, code);
	if (run) tabsStore.requestExecution(id);
	return id;
}

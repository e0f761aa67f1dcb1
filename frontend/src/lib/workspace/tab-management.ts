/**
 * The workspace's tab management: closing several tabs at once, the tab strip's menu, moving between
 * the scope's tabs, and closing the tabs of connections about to be deleted.
 */
import { pendingEditStore } from '$lib/editing/pending-edits.svelte';
import { pubSubStore } from '$lib/engines/redis/pubsub-store.svelte';
import { tabSessionManager } from '$lib/services/query-service';
import { contextMenuStore } from '$lib/stores/context-menu.svelte';
import { tabsStore, type Tab } from '$lib/stores/tabs.svelte';
import { workspaceStore } from '$lib/stores/workspace.svelte';
import { activateTab, closeTabNow } from './workspace-flows';

/** Closes the tabs without asking; `keep` (Close Other Tabs) is the tab then active. */
export function closeTabsNow(ids: string[], keep?: string) {
	if (ids.length === 1) return closeTabNow(ids[0]!);
	const closing = tabsStore.tabs.filter((t) => ids.includes(t.id));
	tabsStore.closeTabs(ids);
	pubSubStore.tabsClosed(closing, tabsStore.tabs);
	if (keep && !tabsStore.getTab(tabsStore.activeTabId ?? '')) activateTab(keep);
	else if (keep) activateTab(keep);
	pendingEditStore.reconcileOwner(tabsStore.tabs.map((t) => t.id));
	void Promise.all(ids.map((id) => tabSessionManager.closeSessionForTab(id)));
}

/** The tab `delta` places from the active one among the scope's tabs becomes active. */
export function moveTab(scopeTabs: Tab[], delta: number) {
	const index = scopeTabs.findIndex((t) => t.id === tabsStore.activeTabId);
	const next = scopeTabs[index + delta];
	if (next) activateTab(next.id);
}

/** The strip's menu, for a tab or (null) the strip itself; closing goes through `close`, which asks for modified tabs. */
export function openTabStripMenu(
	event: MouseEvent,
	tabId: string | null,
	scopeTabs: Tab[],
	actions: { newTab(): void; rename(tab: Tab): void; close(ids: string[], keep?: string): void }
) {
	event.preventDefault();
	contextMenuStore.open({
		x: event.clientX,
		y: event.clientY,
		items: [
			{ id: 'new', label: 'New Tab' },
			{ id: 's1', label: '', separator: true },
			...(tabId ? [{ id: 'rename', label: 'Rename Tab' }, { id: 's2', label: '', separator: true }, { id: 'close', label: 'Close Tab' }] : []),
			{ id: 'others', label: 'Close Other Tabs', disabled: scopeTabs.length <= 1 || !tabId },
			{ id: 'all', label: 'Close All Tabs', disabled: scopeTabs.length === 0 }
		],
		onAction: (id) => {
			const tab = tabId ? tabsStore.getTab(tabId) : undefined;
			if (id === 'new') actions.newTab();
			else if (id === 'rename' && tab) actions.rename(tab);
			else if (id === 'close' && tab) actions.close([tab.id]);
			else if (id === 'others' && tab) actions.close(scopeTabs.filter((t) => t.id !== tab.id).map((t) => t.id), tab.id);
			else if (id === 'all') actions.close(scopeTabs.map((t) => t.id));
		}
	});
}

/** Tabs of connections about to be deleted close first (asking for modified ones). */
export async function closeConnectionTabs(ids: string[]): Promise<boolean> {
	const tabs = tabsStore.tabs.filter((t) => ids.includes(t.connectionId));
	const modified = tabs.filter((t) => t.isModified).length;
	const { closeTabsConfirmStore } = await import('$lib/stores/prompts.svelte');
	if (modified > 0 && ids.length === 1 && !(await closeTabsConfirmStore.confirm(modified))) return false;
	tabsStore.closeTabs(tabs.map((t) => t.id));
	for (const id of ids) workspaceStore.clearScopedTabStatesByConnection(id);
	pendingEditStore.reconcileOwner(tabsStore.tabs.map((t) => t.id));
	return true;
}

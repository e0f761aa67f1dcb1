/** The query editor's context menu: run the selection, the clipboard, reformat and explain. */
import { errorMessage } from '$lib/client/errors';
import { readClipboard, writeClipboard } from '$lib/client/shell';
import { contextMenuStore } from '$lib/stores/context-menu.svelte';
import { shortcutStore } from '$lib/stores/shortcuts.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';

/** What the menu reads of the tab when it opens, and what its items do. */
export interface EditorMenuTab {
	readonly canRun: boolean;
	readonly executing: boolean;
	readonly text: string;
	readonly formatting: boolean;
	readonly canExplain: boolean;
	readonly planning: boolean;
	focus(): void;
	replaceSelection(text: string): void;
	run(selection: string): Promise<void>;
	format(): Promise<void>;
	explain(statement: string | undefined): Promise<void>;
}

export function openEditorMenu(tab: EditorMenuTab, event: MouseEvent, selection: string) {
	const hasSelection = selection !== '';
	const blank = selection.trim() === '';
	contextMenuStore.open({
		x: event.clientX,
		y: event.clientY,
		items: [
			{ id: 'run-selection', label: 'Run selection', keys: shortcutStore.get('query-editor.run')?.keys, disabled: blank || !tab.canRun || tab.executing },
			{ id: 's1', label: '', separator: true },
			{ id: 'cut', label: 'Cut', keys: 'Mod+X', disabled: !hasSelection },
			{ id: 'copy', label: 'Copy', keys: 'Mod+C', disabled: !hasSelection },
			{ id: 'paste', label: 'Paste', keys: 'Mod+V' },
			{ id: 's2', label: '', separator: true },
			{ id: 'format', label: 'Reformat code', disabled: tab.text.trim() === '' || tab.formatting },
			{ id: 'explain', label: 'Explain', disabled: !tab.canExplain || tab.planning || tab.text.trim() === '' }
		],
		onAction: (id) => void editorMenuAction(tab, id, selection)
	});
}

async function editorMenuAction(tab: EditorMenuTab, id: string, selection: string) {
	try {
		if (id === 'run-selection') {
			tab.focus();
			await tab.run(selection);
		} else if (id === 'cut') {
			await writeClipboard(selection);
			tab.replaceSelection('');
			tab.focus();
		} else if (id === 'copy') {
			await writeClipboard(selection);
			tab.focus();
		} else if (id === 'paste') {
			const pasted = await readClipboard();
			tab.focus();
			if (pasted) tab.replaceSelection(pasted);
		} else if (id === 'format') await tab.format();
		else if (id === 'explain') await tab.explain(selection.trim() ? selection : undefined);
	} catch (error) {
		toastStore.error('Clipboard unavailable', errorMessage(error));
	}
}

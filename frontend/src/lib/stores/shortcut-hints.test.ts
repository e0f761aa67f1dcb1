import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from 'svelte/server';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import ContextMenuHost from '$lib/components/context-menu/ContextMenuHost.svelte';
import WelcomePanel from '$lib/components/connections/WelcomePanel.svelte';
import { contextMenuStore } from './context-menu.svelte';
import { formatBinding, shortcutHint, shortcutStore, titleWithShortcut, withShortcut } from './shortcuts.svelte';

const text = (component: unknown, props: Record<string, unknown> = {}) =>
	render(component as never, { props: props as never }).body.replace(/<!--[^]*?-->/g, '');

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
	contextMenuStore.close();
});

describe('shortcut hints', () => {
	it('the platform defaults to the one the page runs on (Linux here)', () => {
		expect(formatBinding('Mod+T')).toBe('Ctrl+T');
		expect(withShortcut('Settings', 'Mod+,')).toBe('Settings (Ctrl+,)');
		expect(withShortcut('Settings', 'Mod+,', 'macos')).toBe('Settings (⌘,)');
		expect(withShortcut('Settings', undefined)).toBe('Settings');
	});

	it('titles follow the binding the user chose', async () => {
		installFakeBridge({ settings_set: () => undefined });
		expect(titleWithShortcut('New query', 'workspace.new-query')).toBe('New query (Ctrl+T)');
		await shortcutStore.setBinding('workspace.new-query', 'Mod+Shift+N');
		try {
			expect(titleWithShortcut('New query', 'workspace.new-query')).toBe('New query (Ctrl+Shift+N)');
			expect(shortcutHint('workspace.new-query', 'macos')).toBe('⌘⇧N');
		} finally {
			await shortcutStore.reset('workspace.new-query');
		}
		expect(titleWithShortcut('Unknown', 'no.such-shortcut')).toBe('Unknown');
	});

	it('the home screen and the menus draw Linux key names', () => {
		const welcome = text(WelcomePanel, { onNew() {}, onImport() {}, onSample() {} });
		expect(welcome).toContain('Ctrl+N');
		expect(welcome).not.toMatch(/[⌘⌃⇧⌥]/);

		contextMenuStore.open({
			x: 10,
			y: 10,
			items: [
				{ id: 'copy', label: 'Copy', keys: 'Mod+C' },
				{ id: 'delete', label: 'Delete Row', keys: 'Delete' },
				{ id: 'layout', label: 'Left-right', shortcut: 'Layers flow from left to right' }
			]
		});
		const menu = text(ContextMenuHost);
		expect(menu).toContain('Ctrl+C');
		expect(menu).toContain('>Delete<');
		expect(menu).toContain('Layers flow from left to right');
		expect(menu).not.toMatch(/[⌘⌃⌫]/);
	});
});

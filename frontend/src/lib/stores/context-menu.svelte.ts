/**
 * One context menu for the whole page. Elements name a registered menu with
 * data-context-menu (and trigger data as JSON in data-context-data), or a
 * screen opens a menu directly at a pointer position.
 */
import type { Component } from 'svelte';

export interface ContextMenuItem {
	id: string;
	label: string;
	icon?: Component<Record<string, unknown>>;
	/** A line under the label that says what the item does (rows of the 'md' size have room for it). */
	description?: string;
	/** Free text drawn at the row's end (a hint that is not a key binding). */
	shortcut?: string;
	/** A binding text ("Mod+C", "Delete"), drawn as this system writes keys. */
	keys?: string;
	variant?: 'default' | 'destructive' | 'primary';
	disabled?: boolean;
	separator?: boolean;
	submenu?: ContextMenuItem[];
}

export type MenuSize = 'sm' | 'md';
export type MenuAction = (itemId: string, triggerData: unknown) => void;
export type MenuItems = ContextMenuItem[] | ((triggerData: unknown) => ContextMenuItem[]);

interface RegisteredMenu {
	items: MenuItems;
	onAction: MenuAction;
	size: MenuSize;
}

export interface OpenMenuOptions {
	x?: number;
	y?: number;
	items?: ContextMenuItem[];
	menuId?: string | null;
	triggerData?: unknown;
	onAction?: MenuAction | null;
	size?: MenuSize;
}

export const PORTAL_ATTRIBUTE = 'data-context-menu-portal';

const ROW_HEIGHT: Record<string, number> = { sm: 28, md: 44 };
const MENU_WIDTH: Record<string, number> = { sm: 220, md: 260 };
const SUBMENU_WIDTH: Record<string, number> = { sm: 192, md: 224 };
const MARGIN = 8;

export function estimateMenuHeight(items: ContextMenuItem[], size: string): number {
	const rows = items.filter((i) => !i.separator).length;
	const separators = items.length - rows;
	return rows * (ROW_HEIGHT[size] ?? ROW_HEIGHT.sm!) + separators * 9 + 16;
}

export function menuWidth(size: string): number {
	return MENU_WIDTH[size] ?? 200;
}

export function submenuWidth(size: string): number {
	return SUBMENU_WIDTH[size] ?? 160;
}

/** Keeps the menu inside the window. */
export function placeMenu(
	x: number,
	y: number,
	items: ContextMenuItem[],
	size: string,
	viewport: { width: number; height: number }
): { x: number; y: number } {
	const width = menuWidth(size);
	const height = estimateMenuHeight(items, size);
	let px = x;
	let py = y;
	if (px + width + MARGIN > viewport.width) px = Math.max(MARGIN, viewport.width - width - MARGIN);
	if (py + height + MARGIN > viewport.height) py = Math.max(MARGIN, viewport.height - height - MARGIN);
	return { x: px, y: py };
}

export function placeSubmenu(
	menu: { left: number; right: number },
	itemTop: number,
	items: ContextMenuItem[],
	size: string,
	viewport: { width: number; height: number }
): { x: number; y: number } {
	const width = submenuWidth(size);
	const height = estimateMenuHeight(items, size);
	const x = menu.right + 2 + width + MARGIN > viewport.width ? menu.left - width - 2 : menu.right + 2;
	const y =
		itemTop + height + MARGIN > viewport.height ? Math.max(MARGIN, viewport.height - height - MARGIN) : itemTop;
	return { x, y };
}

export class ContextMenuStore {
	isOpen = $state(false);
	x = $state(0);
	y = $state(0);
	items = $state<ContextMenuItem[]>([]);
	menuId = $state<string | null>(null);
	triggerData = $state<unknown>(undefined);
	onAction = $state<MenuAction | null>(null);
	size = $state<MenuSize>('sm');
	activeSubmenu = $state<string | null>(null);

	readonly #menus = new Map<string, RegisteredMenu>();
	#listening = false;

	registerMenu(id: string, items: MenuItems, onAction: MenuAction, size: MenuSize = 'sm'): () => void {
		const entry: RegisteredMenu = { items, onAction, size };
		this.#menus.set(id, entry);
		this.#listen();
		return () => {
			if (this.#menus.get(id) !== entry) return;
			this.#menus.delete(id);
			if (this.#menus.size === 0) this.#unlisten(true);
		};
	}

	open(options: OpenMenuOptions): void {
		this.x = options.x ?? 0;
		this.y = options.y ?? 0;
		this.items = options.items ?? [];
		this.menuId = options.menuId ?? null;
		this.triggerData = options.triggerData;
		this.onAction = options.onAction ?? null;
		this.size = options.size ?? 'sm';
		this.activeSubmenu = null;
		this.isOpen = true;
		// A menu opened directly must still close on a press outside or Escape.
		this.#listen();
	}

	close(): void {
		this.isOpen = false;
		this.menuId = null;
		this.triggerData = undefined;
		this.onAction = null;
		this.activeSubmenu = null;
		if (this.#menus.size === 0) this.#unlisten(false);
	}

	executeAction(itemId: string): void {
		const action = this.onAction;
		const data = this.triggerData;
		action?.(itemId, data);
		this.close();
	}

	setActiveSubmenu(id: string | null): void {
		this.activeSubmenu = id;
	}

	/** The right-click rule; exported for the tests. */
	handleContextMenu = (event: MouseEvent): void => {
		const target = event.target instanceof Element ? event.target : null;
		if (this.isOpen && !target?.closest(`[${PORTAL_ATTRIBUTE}]`)) this.close();
		const trigger = target?.closest('[data-context-menu]');
		if (!trigger) return;
		event.preventDefault();
		event.stopPropagation();
		const id = trigger.getAttribute('data-context-menu') ?? '';
		const menu = this.#menus.get(id);
		if (!menu) {
			console.error(`Context menu "${id}" not registered`);
			return;
		}
		let data: unknown = undefined;
		const rawData = trigger.getAttribute('data-context-data');
		if (rawData !== null) {
			try {
				data = JSON.parse(rawData);
			} catch (error) {
				console.error('Context menu trigger data is not JSON', error);
			}
		}
		const items = typeof menu.items === 'function' ? menu.items(data) : menu.items;
		this.open({
			x: event.clientX,
			y: event.clientY,
			items,
			menuId: id,
			triggerData: data,
			onAction: menu.onAction,
			size: menu.size
		});
	};

	#handleMouseDown = (event: MouseEvent): void => {
		if (!this.isOpen) return;
		const target = event.target instanceof Element ? event.target : null;
		if (!target?.closest(`[${PORTAL_ATTRIBUTE}]`)) this.close();
	};

	#handleKeyDown = (event: KeyboardEvent): void => {
		if (this.isOpen && event.key === 'Escape') {
			event.preventDefault();
			this.close();
		}
	};

	#listen(): void {
		if (this.#listening || typeof document === 'undefined') return;
		document.addEventListener('contextmenu', this.handleContextMenu, true);
		document.addEventListener('mousedown', this.#handleMouseDown, true);
		document.addEventListener('keydown', this.#handleKeyDown, true);
		this.#listening = true;
	}

	#unlisten(forget: boolean): void {
		if (forget) this.#menus.clear();
		if (!this.#listening || this.isOpen) return;
		document.removeEventListener('contextmenu', this.handleContextMenu, true);
		document.removeEventListener('mousedown', this.#handleMouseDown, true);
		document.removeEventListener('keydown', this.#handleKeyDown, true);
		this.#listening = false;
	}
}

export const contextMenuStore = new ContextMenuStore();

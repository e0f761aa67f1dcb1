/**
 * Prompts a running operation waits for. Each holds one pending promise: a
 * new request first settles the earlier one as declined.
 */
import type { SavedConnection } from '$lib/connections/types';

export class PasswordPromptStore {
	open = $state(false);
	connection = $state<SavedConnection | null>(null);
	#resolve: ((password: string | null) => void) | null = null;

	requestPassword(connection: SavedConnection): Promise<string | null> {
		this.#settle(null);
		this.connection = connection;
		this.open = true;
		return new Promise((resolve) => {
			this.#resolve = resolve;
		});
	}

	submit(password: string): void {
		this.#settle(password);
		this.#close();
	}

	cancel(): void {
		this.#settle(null);
		this.#close();
	}

	#close(): void {
		this.open = false;
		this.connection = null;
	}

	#settle(value: string | null): void {
		const resolve = this.#resolve;
		this.#resolve = null;
		resolve?.(value);
	}
}

export class CloseTabsConfirmStore {
	isOpen = $state(false);
	count = $state(0);
	#resolve: ((answer: boolean) => void) | null = null;

	confirm(count: number): Promise<boolean> {
		this.#settle(false);
		this.count = count;
		this.isOpen = true;
		return new Promise((resolve) => {
			this.#resolve = resolve;
		});
	}

	accept(): void {
		this.#settle(true);
		this.isOpen = false;
	}

	cancel(): void {
		this.#settle(false);
		this.isOpen = false;
	}

	#settle(answer: boolean): void {
		const resolve = this.#resolve;
		this.#resolve = null;
		resolve?.(answer);
	}
}

export const passwordPromptStore = new PasswordPromptStore();
export const closeTabsConfirmStore = new CloseTabsConfirmStore();

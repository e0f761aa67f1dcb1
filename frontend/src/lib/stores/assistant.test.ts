import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AiProviderConfig } from '$lib/assistant/providers';

const list = vi.fn<() => Promise<AiProviderConfig[]>>();
vi.mock('$lib/services/assistant-provider-service', () => ({
	assistantProviderService: { list: () => list() }
}));

const { AssistantStore } = await import('./assistant.svelte');

function config(id: string, provider_type: AiProviderConfig['provider_type'], is_connected: boolean): AiProviderConfig {
	return {
		id,
		provider_type,
		display_name: id,
		api_key: '',
		base_url: '',
		default_model: `${id}-model`,
		custom_headers: {},
		models: [],
		is_connected,
		created_at: '2025-01-01T00:00:00Z',
		updated_at: '2025-01-01T00:00:00Z'
	};
}

describe('assistant store', () => {
	beforeEach(() => list.mockReset());

	it('selects the first connected provider, then keeps the choice', async () => {
		const store = new AssistantStore();
		list.mockResolvedValue([config('a', 'openai', false), config('b', 'anthropic', true)]);
		await store.loadProviders();
		expect([store.selectedConfigId, store.selectedProviderType, store.selectedModel]).toEqual(['b', 'anthropic', 'b-model']);
		list.mockResolvedValue([config('a', 'openai', true), config('b', 'anthropic', true)]);
		await store.loadProviders();
		expect(store.selectedConfigId).toBe('b');
	});

	it('falls back to the first provider when the selected one is gone, or to none', async () => {
		const store = new AssistantStore();
		list.mockResolvedValue([config('b', 'anthropic', true)]);
		await store.loadProviders();
		list.mockResolvedValue([config('c', 'custom', false)]);
		await store.loadProviders();
		expect(store.selectedConfigId).toBe('c');
		list.mockResolvedValue([]);
		await store.loadProviders();
		expect(store.selectedConfigId).toBeNull();
		expect(store.selectedModel).toBeNull();
	});

	it('opens the settings on the first configured provider, else OpenAI', async () => {
		const store = new AssistantStore();
		store.openSettings();
		expect([store.settingsOpen, store.settingsProvider]).toEqual([true, 'openai']);
		list.mockResolvedValue([config('g', 'google_ai', false)]);
		await store.loadProviders();
		store.openSettings();
		expect([store.settingsProvider, store.settingsConfigId]).toEqual(['google_ai', 'g']);
	});
});

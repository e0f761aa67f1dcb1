import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AiProviderConfig } from '$lib/assistant/providers';

const list = vi.fn<() => Promise<AiProviderConfig[]>>();
const models = vi.fn<(type: string, id?: string) => Promise<string[]>>();
vi.mock('$lib/services/assistant-provider-service', () => ({
	assistantProviderService: { list: () => list(), models: (type: string, id?: string) => models(type, id) }
}));

const { AssistantStore } = await import('./assistant.svelte');
const { uiSettingsStore } = await import('./ui-settings.svelte');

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

describe('assistant model list and disclaimer', () => {
	beforeEach(() => {
		models.mockReset();
		uiSettingsStore.reset();
	});

	it('lists the provider\'s models first, keeps the ones the user wrote, and falls back to the catalogue', async () => {
		const store = new AssistantStore();
		const own = { ...config('o', 'openai', true), models: ['gpt-own'] };
		expect(store.modelChoices(null, ['x'])).toEqual([]);
		expect(store.modelChoices(config('o', 'openai', true), ['gpt-4o'])).toEqual(['gpt-4o']);
		expect(store.modelChoices(own, ['gpt-4o'])).toEqual(['gpt-own']);
		models.mockResolvedValue(['gpt-live-1', 'gpt-own', 'gpt-live-2']);
		await store.fetchModels(own);
		expect(models).toHaveBeenCalledWith('openai', 'o');
		expect(store.modelChoices(own, ['gpt-4o'])).toEqual(['gpt-live-1', 'gpt-own', 'gpt-live-2']);
		expect(store.modelChoices({ ...own, models: [] }, ['gpt-4o'])).toEqual(['gpt-live-1', 'gpt-own', 'gpt-live-2']);
		// Cached: a second opening asks nothing.
		await store.fetchModels(own);
		expect(models).toHaveBeenCalledTimes(1);
	});

	it('asks nothing for a configuration that is not connected, and keeps the lists when the call fails', async () => {
		const store = new AssistantStore();
		await store.fetchModels(config('d', 'deepseek', false));
		expect(models).not.toHaveBeenCalled();
		models.mockRejectedValue(new Error('401'));
		const c = config('a', 'anthropic', true);
		await store.fetchModels(c);
		expect(store.modelChoices(c, ['claude'])).toEqual(['claude']);
		// An empty answer is no list either.
		models.mockResolvedValue([]);
		await store.fetchModels(c);
		expect(store.modelChoices(c, ['claude'])).toEqual(['claude']);
	});

	it('remembers the disclaimer only with "Don\'t show this again" ticked', () => {
		const once = new AssistantStore();
		expect(once.disclaimerAccepted).toBe(false);
		once.acceptDisclaimer(false);
		expect(once.disclaimerAccepted).toBe(true);
		expect(new AssistantStore().disclaimerAccepted).toBe(false);
		new AssistantStore().acceptDisclaimer(true);
		expect(uiSettingsStore.aiDisclaimerAcknowledged).toBe(true);
		expect(new AssistantStore().disclaimerAccepted).toBe(true);
	});
});

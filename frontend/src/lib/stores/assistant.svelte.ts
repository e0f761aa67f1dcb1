/**
 * The assistant panel's state: open or not, the disclaimer, the provider
 * configurations and the selected provider and model.
 */
import { readText, writeText } from '$lib/client/storage';
import type { AiProviderConfig, ProviderType } from '$lib/assistant/providers';
import { assistantProviderService } from '$lib/services/assistant-provider-service';

const DISCLAIMER_KEY = 'korvanest:assistant:disclaimer-accepted';

export class AssistantStore {
	open = $state(false);
	disclaimerAccepted = $state(readText(DISCLAIMER_KEY) === 'true');
	providerConfigs = $state<AiProviderConfig[]>([]);
	selectedProviderType = $state<ProviderType | null>(null);
	selectedConfigId = $state<string | null>(null);
	selectedModel = $state<string | null>(null);
	settingsOpen = $state(false);
	settingsProvider = $state<ProviderType>('openai');
	settingsConfigId = $state<string | null>(null);

	toggle(): void {
		this.open = !this.open;
	}
	close(): void {
		this.open = false;
	}
	acceptDisclaimer(): void {
		this.disclaimerAccepted = true;
		writeText(DISCLAIMER_KEY, 'true');
	}

	get selectedConfig(): AiProviderConfig | null {
		return this.providerConfigs.find((c) => c.id === this.selectedConfigId) ?? null;
	}

	select(config: AiProviderConfig | null, model?: string): void {
		this.selectedProviderType = config?.provider_type ?? null;
		this.selectedConfigId = config?.id ?? null;
		this.selectedModel = config ? model || config.default_model || null : null;
	}

	async loadProviders(): Promise<void> {
		this.providerConfigs = await assistantProviderService.list();
		if (!this.selectedConfigId) {
			const connected = this.providerConfigs.find((c) => c.is_connected);
			if (connected) this.select(connected);
		} else if (!this.selectedConfig) {
			this.select(this.providerConfigs[0] ?? null);
		}
	}

	openSettings(): void {
		const first = this.providerConfigs[0];
		this.settingsProvider = first?.provider_type ?? 'openai';
		this.settingsConfigId = first?.id ?? null;
		this.settingsOpen = true;
	}
}

export const assistantStore = new AssistantStore();

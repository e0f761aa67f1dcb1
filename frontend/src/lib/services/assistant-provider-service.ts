import { invokeQuiet } from '$lib/client/invoke';
import type {
	AiProviderConfig,
	AiProviderConfigForm,
	ProviderTestResult,
	ProviderType
} from '$lib/assistant/providers';

export interface DeviceCode {
	device_code: string;
	user_code: string;
	verification_uri: string;
	expires_in: number;
	interval: number;
}

/** The AI provider commands; failures reach the caller, which shows them in place. */
export const assistantProviderService = {
	list: () => invokeQuiet<AiProviderConfig[]>('assistant_provider_configs_list'),
	save: (data: AiProviderConfigForm) => invokeQuiet<AiProviderConfig>('assistant_provider_configs_create', { data }),
	remove: (configId: string) => invokeQuiet<null>('assistant_provider_configs_delete', { configId }),
	test: (data: AiProviderConfigForm) => invokeQuiet<ProviderTestResult>('assistant_provider_test_connection', { data }),
	models: (providerType: ProviderType, providerConfigId?: string) =>
		invokeQuiet<string[]>('assistant_provider_models_list', { providerType, providerConfigId }),
	startDeviceFlow: () => invokeQuiet<DeviceCode>('assistant_copilot_start_device_flow'),
	pollAuthorization: (deviceCode: string, intervalSecs: number) =>
		invokeQuiet<string>('assistant_copilot_poll_authorization', { deviceCode, intervalSecs })
};

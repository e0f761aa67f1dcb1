/**
 * The AI provider catalogue of the settings screens and the checks the form
 * makes before anything is sent: key forms, header lines, and a warning for a
 * key that would travel over plain HTTP to another machine.
 */

export type ProviderType =
	| 'openai'
	| 'anthropic'
	| 'google_ai'
	| 'openrouter'
	| 'deepseek'
	| 'github_copilot'
	| 'ollama'
	| 'custom';

export interface ProviderInfo {
	id: ProviderType;
	name: string;
	defaultModels: string[];
	defaultModel: string;
	needsApiKey: boolean;
	needsBaseUrl: boolean;
	keyPlaceholder: string;
	keyHint: string;
}

export const PROVIDERS: ProviderInfo[] = [
	{
		id: 'openai',
		name: 'OpenAI',
		defaultModels: ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-3.5-turbo'],
		defaultModel: 'gpt-4o',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'sk-...',
		keyHint: 'Create a key at platform.openai.com → API keys.'
	},
	{
		id: 'anthropic',
		name: 'Anthropic',
		defaultModels: ['claude-sonnet-4-20250514', 'claude-haiku-3.5', 'claude-opus-4-20250514'],
		defaultModel: 'claude-sonnet-4-20250514',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'sk-ant-...',
		keyHint: 'Create a key at console.anthropic.com → API Keys.'
	},
	{
		id: 'google_ai',
		name: 'Google AI',
		defaultModels: ['gemini-2.0-flash', 'gemini-2.0-pro', 'gemini-1.5-flash'],
		defaultModel: 'gemini-2.0-flash',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'AIza...',
		keyHint: 'Create a key in Google AI Studio → Get API key.'
	},
	{
		id: 'openrouter',
		name: 'OpenRouter',
		defaultModels: [
			'anthropic/claude-sonnet-4-20250514',
			'openai/gpt-4o',
			'google/gemini-2.0-flash',
			'meta-llama/llama-3.1-70b-instruct'
		],
		defaultModel: 'anthropic/claude-sonnet-4-20250514',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'sk-or-...',
		keyHint: 'Create a key at openrouter.ai → Keys.'
	},
	{
		id: 'deepseek',
		name: 'DeepSeek',
		defaultModels: ['deepseek-chat', 'deepseek-coder', 'deepseek-reasoner'],
		defaultModel: 'deepseek-chat',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'sk-...',
		keyHint: 'Create a key at platform.deepseek.com → API keys.'
	},
	{
		id: 'github_copilot',
		name: 'GitHub Copilot',
		defaultModels: ['gpt-4o', 'gpt-4o-mini', 'claude-sonnet-4-20250514'],
		defaultModel: 'gpt-4o',
		needsApiKey: true,
		needsBaseUrl: false,
		keyPlaceholder: 'Use "Sign in with GitHub"',
		keyHint: 'Needs an active GitHub Copilot subscription.'
	},
	{
		id: 'ollama',
		name: 'Ollama',
		defaultModels: ['llama3.1:8b', 'codellama:13b', 'mistral:7b', 'phi3:mini'],
		defaultModel: 'llama3.1:8b',
		needsApiKey: false,
		needsBaseUrl: true,
		keyPlaceholder: 'Ollama runs locally - no API key needed',
		keyHint: 'Ollama runs locally - no API key needed'
	}
];

export const CUSTOM_PROVIDER: ProviderInfo = {
	id: 'custom',
	name: 'Custom LLM',
	defaultModels: [],
	defaultModel: '',
	needsApiKey: false,
	needsBaseUrl: true,
	keyPlaceholder: 'Leave empty if your endpoint has no auth',
	keyHint: 'Leave empty if your endpoint has no auth'
};

export function providerInfo(type: ProviderType): ProviderInfo {
	return PROVIDERS.find((p) => p.id === type) ?? CUSTOM_PROVIDER;
}

/** A stored configuration as the native side sends it (never with its key). */
export interface AiProviderConfig {
	id: string;
	provider_type: ProviderType;
	display_name: string;
	api_key: string;
	base_url: string;
	default_model: string;
	custom_headers: Record<string, string>;
	models: string[];
	is_connected: boolean;
	created_at: string;
	updated_at: string;
	api_key_fingerprint?: string;
}

export interface AiProviderConfigForm {
	id?: string;
	provider_type: ProviderType;
	display_name?: string;
	api_key?: string;
	base_url?: string;
	default_model?: string;
	custom_headers?: Record<string, string>;
	models?: string[];
}

export interface ProviderTestResult {
	success: boolean;
	response_time_ms: number;
	error: string | null;
}

const ANTHROPIC = 'sk-ant-';
const GOOGLE = 'AIza';

/** Why a key does not fit the provider, or null when it may be sent. */
export function checkKeyFormat(type: ProviderType, rawKey: string): string | null {
	const key = rawKey.trim();
	if (!key) return null;
	switch (type) {
		case 'openai':
		case 'openrouter':
		case 'deepseek':
			if (key.startsWith(ANTHROPIC))
				return 'This looks like an Anthropic key. Switch to the Anthropic tab, or paste an OpenAI-format key (sk-...).';
			if (key.startsWith(GOOGLE))
				return 'This looks like a Google AI key. Switch to the Google AI tab, or paste an OpenAI-format key (sk-...).';
			return null;
		case 'anthropic':
			return key.length > 6 && key.startsWith(ANTHROPIC) ? null : 'Anthropic keys start with sk-ant-.';
		case 'google_ai':
			return key.length > 3 && key.startsWith(GOOGLE) ? null : 'Google AI keys start with AIza.';
		case 'github_copilot':
			if (key.startsWith('ghp_') || key.startsWith('github_pat_'))
				return "GitHub Copilot's API rejects Personal Access Tokens. Use \"Sign in with GitHub\" instead.";
			if (key.length > 3 && (key.startsWith('gho_') || key.startsWith('ghu_'))) return null;
			return 'This is not a token from the GitHub sign-in. Use "Sign in with GitHub" instead.';
		default:
			return null;
	}
}

/**
 * "Header-Name: value" lines as a header map. Lines without a colon after the
 * first character are skipped; a name or value holding CR or LF cannot come
 * from one line, and a name that is not a header token is reported.
 */
export function parseHeaderLines(text: string): { headers: Record<string, string>; errors: string[] } {
	const headers: Record<string, string> = {};
	const errors: string[] = [];
	for (const line of text.split(/\r?\n|\r/)) {
		const colon = line.indexOf(':');
		if (colon < 1) continue;
		const name = line.slice(0, colon).trim();
		const value = line.slice(colon + 1).trim();
		if (!/^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/.test(name)) {
			errors.push(`"${name}" is not a valid header name`);
			continue;
		}
		headers[name] = value;
	}
	return { headers, errors };
}

export function headerLines(headers: Record<string, string>): string {
	return Object.entries(headers)
		.map(([name, value]) => `${name}: ${value}`)
		.join('\n');
}

/** "Models (one per line)": trimmed, empty lines dropped. */
export function parseModelLines(text: string): string[] {
	return text
		.split(/\r?\n/)
		.map((l) => l.trim())
		.filter((l) => l.length > 0);
}

/** How a stored key is shown: 24 "*" and its fingerprint. */
export function maskedKey(fingerprint: string | undefined): string {
	return '*'.repeat(24) + (fingerprint ?? '');
}

function isLoopbackHost(host: string): boolean {
	const h = host.replace(/^\[|\]$/g, '').toLowerCase();
	return h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

/** True when a key would go unencrypted to another machine. */
export function plainHttpWarning(baseUrl: string, hasKey: boolean): boolean {
	if (!hasKey) return false;
	try {
		const url = new URL(baseUrl.trim());
		return url.protocol === 'http:' && !isLoopbackHost(url.hostname);
	} catch {
		return false;
	}
}

export interface FormInput {
	id?: string;
	type: ProviderType;
	displayName: string;
	apiKey: string;
	baseUrl: string;
	defaultModel: string;
	models: string[];
	headerText?: string;
	modelText?: string;
}

/** The form sent to save or test: empty texts left out so stored values stay. */
export function buildForm(input: FormInput): AiProviderConfigForm {
	const info = providerInfo(input.type);
	const form: AiProviderConfigForm = {
		provider_type: input.type,
		display_name: input.displayName.trim() || info.name
	};
	if (input.id) form.id = input.id;
	const key = input.apiKey.trim();
	if (key) form.api_key = key;
	const base = input.baseUrl.trim();
	if (base) form.base_url = base;
	let models = input.models;
	if (input.type === 'custom') {
		form.custom_headers = parseHeaderLines(input.headerText ?? '').headers;
		models = parseModelLines(input.modelText ?? '');
	}
	form.models = models;
	const model = input.defaultModel.trim() || (input.type === 'custom' ? (models[0] ?? '') : '');
	if (model) form.default_model = model;
	return form;
}

import { describe, expect, it } from 'vitest';
import { buildForm, checkKeyFormat, maskedKey, parseHeaderLines, plainHttpWarning } from './providers';

describe('checkKeyFormat', () => {
	it.each([
		['openai', 'sk-ant-api03-x', /Anthropic/],
		['deepseek', 'AIzaSy', /Google AI/],
		['anthropic', 'sk-proj-1', /sk-ant-/],
		['google_ai', 'sk-1', /AIza/],
		['github_copilot', 'ghp_abc', /Personal Access Tokens/],
		['github_copilot', 'abc', /Sign in with GitHub/]
	] as const)('%s refuses %s', (type, key, message) => {
		expect(checkKeyFormat(type, key)).toMatch(message);
	});
	it.each([
		['openai', 'sk-proj-1'],
		['anthropic', '  sk-ant-api03-x  '],
		['github_copilot', 'gho_abc'],
		['custom', 'sk-ant-whatever'],
		['openai', '   ']
	] as const)('%s accepts %s', (type, key) => {
		expect(checkKeyFormat(type, key)).toBeNull();
	});
});

describe('custom provider form', () => {
	it('reads header lines and refuses names that are not tokens', () => {
		const { headers, errors } = parseHeaderLines('X-Team: data\n: no name\nnot a header\nBad Name: x\nX-Url: a:b');
		expect(headers).toEqual({ 'X-Team': 'data', 'X-Url': 'a:b' });
		expect(errors).toEqual(['"Bad Name" is not a valid header name']);
	});
	it('leaves out empty texts and takes the first model as default', () => {
		const form = buildForm({
			id: 'c1',
			type: 'custom',
			displayName: '',
			apiKey: '  ',
			baseUrl: ' http://127.0.0.1:9/v1 ',
			defaultModel: '',
			models: [],
			headerText: 'X-Team: data',
			modelText: ' m1 \n\n m2'
		});
		expect(form).toEqual({
			provider_type: 'custom',
			display_name: 'Custom LLM',
			id: 'c1',
			base_url: 'http://127.0.0.1:9/v1',
			custom_headers: { 'X-Team': 'data' },
			models: ['m1', 'm2'],
			default_model: 'm1'
		});
	});
	it('warns before a key goes over plain HTTP to another machine', () => {
		expect(plainHttpWarning('http://llm.example.com/v1', true)).toBe(true);
		expect(plainHttpWarning('http://127.0.0.1:8080/v1', true)).toBe(false);
		expect(plainHttpWarning('https://llm.example.com/v1', true)).toBe(false);
		expect(plainHttpWarning('http://llm.example.com/v1', false)).toBe(false);
	});
	it('shows a stored key as 24 stars and its fingerprint', () => {
		expect(maskedKey('CRET')).toBe('************************CRET');
	});
});

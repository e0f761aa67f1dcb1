/** The feedback form's rules: the e-mail check, diagnostics and the payload. */

export type FeedbackKind = 'bug' | 'idea' | 'other';

export interface FeedbackDiagnostics {
	appVersion: string;
	os: string;
	arch: string;
	dbType?: string;
}

export interface FeedbackPayload {
	kind: FeedbackKind;
	message: string;
	email?: string;
	diagnostics?: FeedbackDiagnostics;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** Empty, or something@something.something without blanks. */
export function emailIsValid(email: string): boolean {
	const trimmed = email.trim();
	return trimmed === '' || EMAIL.test(trimmed);
}

const PLATFORM_NAMES: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };

export function collectDiagnostics(
	appVersion: string,
	os: { platform?: string; version?: string; arch?: string } | null,
	dbType: string | null | undefined
): FeedbackDiagnostics {
	const out: FeedbackDiagnostics = { appVersion, os: 'unknown', arch: 'unknown' };
	if (os?.platform) {
		const name = PLATFORM_NAMES[os.platform] ?? os.platform;
		out.os = os.version ? `${name} ${os.version}` : name;
		out.arch = os.arch || 'unknown';
	}
	if (dbType) out.dbType = dbType;
	return out;
}

export function buildPayload(form: {
	kind: FeedbackKind;
	message: string;
	email: string;
	includeDiagnostics: boolean;
	diagnostics: FeedbackDiagnostics | null;
}): FeedbackPayload {
	const payload: FeedbackPayload = { kind: form.kind, message: form.message.trim() };
	const email = form.email.trim();
	if (email) payload.email = email;
	if (form.includeDiagnostics && form.diagnostics) payload.diagnostics = { ...form.diagnostics };
	return payload;
}

export function canSend(form: { message: string; email: string; sending: boolean }): boolean {
	return form.message.trim() !== '' && emailIsValid(form.email) && !form.sending;
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openExternalUrl } from './external-url';
import { buildPayload, canSend, collectDiagnostics, emailIsValid } from './feedback';
import { PromoStore, type ActivePromo } from './promo.svelte';
import { describeUpdateFailure, Updater, type UpdaterDeps } from './updates.svelte';

function makeUpdater(over: Partial<UpdaterDeps> & { dismissed?: string | null } = {}) {
	const calls: string[] = [];
	const deps: Partial<UpdaterDeps> = {
		check: async () => ({ rid: 1, version: '1.2.0' }),
		downloadAndInstall: async () => void calls.push('install'),
		restart: async () => void calls.push('restart'),
		installLocation: async () => ({
			data: { exePath: '/home/u/bin/korvanest', isTranslocated: false, linuxNeedsManualUpdate: false },
			error: null
		}),
		notifyError: (title, description) => void calls.push(`error:${title}:${description ?? ''}`),
		notifyInfo: (title) => void calls.push(`info:${title}`),
		openUrl: async (url) => void calls.push(`open:${url}`),
		dismissedVersion: () => over.dismissed ?? null,
		...over
	};
	const u = new Updater(deps);
	u.store.current = '1.1.0';
	return { u, calls };
}

describe('update check', () => {
	it.each([
		['dismissed this version', '1.2.0', false],
		['dismissed an older one', '1.1.5', true],
		['never dismissed', null, true]
	])('launch check when %s', async (_name, dismissed, opens) => {
		const { u } = makeUpdater({ dismissed });
		expect(await u.checkForUpdates(true)).toBe(true);
		expect(u.store.updateVisible).toBe(true);
		expect(u.store.updateBadge).toBe('Update available: v1.2.0');
		expect(u.dialog.isOpen).toBe(opens);
	});

	it('opens the dialog once per launch and never for a plain check', async () => {
		const { u } = makeUpdater();
		await u.checkForUpdates(false);
		expect(u.dialog.isOpen).toBe(false);
		await u.checkForUpdates(true);
		expect(u.dialog.isOpen).toBe(true);
		u.dialog.close();
		await u.checkForUpdates(true);
		expect(u.dialog.isOpen).toBe(false);
	});

	it('keeps the dialog shut while the version is unknown, the badge still shows', async () => {
		const { u } = makeUpdater();
		u.store.current = '0.0.0';
		await u.checkForUpdates(true);
		expect(u.dialog.isOpen).toBe(false);
		expect(u.store.updateVisible).toBe(true);
	});

	it('a dismissed badge comes back for another version; no offer clears everything', async () => {
		let version = '1.2.0';
		const { u } = makeUpdater({ check: async () => (version ? { rid: 2, version } : null) });
		await u.checkForUpdates();
		u.store.dismissForSession();
		expect(u.store.updateVisible).toBe(false);
		version = '1.2.1';
		await u.checkForUpdates();
		expect(u.store.updateVisible).toBe(true);
		version = '';
		await u.checkForUpdates();
		expect(u.pending).toBeNull();
		expect(u.store).toMatchObject({ latest: null, updateAvailable: false, sessionDismissed: null });
	});

	it('a failed check changes nothing', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		let fail = false;
		const { u } = makeUpdater({
			check: async () => {
				if (fail) throw new Error('offline');
				return { rid: 1, version: '1.2.0' };
			}
		});
		await u.checkForUpdates();
		fail = true;
		expect(await u.checkForUpdates()).toBe(false);
		expect(u.store.latest).toBe('1.2.0');
		expect(warn).toHaveBeenCalledWith('[updater] check failed, staying on current version:', expect.any(Error));
		warn.mockRestore();
	});
});

describe('installing', () => {
	it('downloads, installs and restarts', async () => {
		const { u, calls } = makeUpdater();
		await u.checkForUpdates();
		await u.installUpdate();
		expect(calls).toEqual(['install', 'restart']);
		expect(u.store.installing).toBe(false);
	});

	it('does nothing without a pending update', async () => {
		const { u, calls } = makeUpdater();
		await u.installUpdate();
		expect(calls).toEqual([]);
	});

	it('a package-managed install opens the download page instead', async () => {
		const { u, calls } = makeUpdater({
			installLocation: async () => ({
				data: { exePath: '/usr/bin/korvanest', isTranslocated: false, linuxNeedsManualUpdate: true },
				error: null
			})
		});
		await u.checkForUpdates();
		await u.installUpdate();
		expect(calls).toEqual(['info:A new version is available', 'open:https://korvanest.app/download']);
	});

	it('a translocated program is told to move', async () => {
		const { u, calls } = makeUpdater({
			installLocation: async () => ({
				data: { exePath: '/private/x/AppTranslocation/k', isTranslocated: true, linuxNeedsManualUpdate: false },
				error: null
			})
		});
		await u.checkForUpdates();
		await u.installUpdate();
		expect(calls).toHaveLength(1);
		expect(calls[0]).toContain('error:Update needs Korvanest in Applications:');
		expect(calls[0]).toContain('(/private/x/AppTranslocation/k)');
	});

	it('a failing preflight is ignored; a failing install is reported and clears installing', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const { u, calls } = makeUpdater({
			installLocation: async () => ({ data: null, error: new Error('no') }),
			downloadAndInstall: async () => {
				throw "the update's signature does not match its contents";
			}
		});
		await u.checkForUpdates();
		await u.installUpdate();
		expect(calls).toEqual(["error:Update failed:the update's signature does not match its contents"]);
		expect(u.store.installing).toBe(false);
		error.mockRestore();
		warn.mockRestore();
	});

	it.each([
		[new Error('  disk\n\tfull  '), 'disk full'],
		['   \n ', 'Unknown error'],
		[{ code: 5 }, '{"code":5}'],
		['x'.repeat(600), `${'x'.repeat(500)}…`],
		[undefined, 'undefined']
	])('describes %j as %j', (reason, text) => {
		expect(describeUpdateFailure(reason)).toBe(text);
	});
});

describe('feedback form', () => {
	it.each([
		['', true],
		['  me@example.com  ', true],
		['me@example', false],
		['me @example.com', false],
		['me@exa mple.com', false],
		['@example.com', false]
	])('e-mail %j valid: %s', (email, valid) => {
		expect(emailIsValid(email)).toBe(valid);
	});

	it('builds the payload the preview shows', () => {
		const diagnostics = collectDiagnostics('0.10.0', { platform: 'linux', version: '6.1', arch: 'x86_64' }, 'postgres');
		expect(diagnostics).toEqual({ appVersion: '0.10.0', os: 'Linux 6.1', arch: 'x86_64', dbType: 'postgres' });
		const form = { kind: 'bug' as const, message: '  It broke \n', email: ' ', includeDiagnostics: true, diagnostics };
		expect(buildPayload(form)).toEqual({ kind: 'bug', message: 'It broke', diagnostics });
		expect(buildPayload({ ...form, includeDiagnostics: false, email: ' a@b.co ' })).toEqual({
			kind: 'bug',
			message: 'It broke',
			email: 'a@b.co'
		});
	});

	it('diagnostics without OS facts or a connection', () => {
		expect(collectDiagnostics('0.10.0', null, null)).toEqual({ appVersion: '0.10.0', os: 'unknown', arch: 'unknown' });
		expect(collectDiagnostics('1', { platform: 'macos', version: '14.2', arch: 'aarch64' }, undefined).os).toBe('macOS 14.2');
		expect(collectDiagnostics('1', { platform: 'freebsd' }, null).os).toBe('freebsd');
	});

	it('Send needs a message, a valid or empty e-mail and nothing in flight', () => {
		expect(canSend({ message: ' hi ', email: '', sending: false })).toBe(true);
		expect(canSend({ message: '   ', email: '', sending: false })).toBe(false);
		expect(canSend({ message: 'hi', email: 'bad', sending: false })).toBe(false);
		expect(canSend({ message: 'hi', email: '', sending: true })).toBe(false);
	});
});

describe('promotion', () => {
	const promo = (endsAt: number): ActivePromo => ({
		campaignId: 'c',
		headline: 'H',
		ctaLabel: 'Go',
		url: 'https://korvanest.app/x',
		endsAt
	});
	beforeEach(() => vi.useFakeTimers({ now: 1_000_000_000_000 }));
	afterEach(() => vi.useRealTimers());

	it('a campaign ending in 10 s disappears after 10 s', () => {
		const store = new PromoStore();
		store.hydrate(promo(Date.now() / 1000 + 10));
		expect(store.activePromo?.ctaLabel).toBe('Go');
		vi.advanceTimersByTime(9_999);
		expect(store.activePromo).not.toBeNull();
		vi.advanceTimersByTime(1);
		expect(store.activePromo).toBeNull();
	});

	it('a past campaign is never kept; one beyond the timer range still ends when read', () => {
		const store = new PromoStore();
		store.hydrate(promo(Date.now() / 1000 - 1));
		expect(store.activePromo).toBeNull();
		const far = Date.now() / 1000 + 3_000_000;
		store.hydrate(promo(far));
		expect(store.activePromo).not.toBeNull();
		vi.setSystemTime(far * 1000 + 1);
		expect(store.activePromo).toBeNull();
	});

	it('a failed fetch leaves no campaign', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const store = new PromoStore();
		store.hydrate(promo(Date.now() / 1000 + 100));
		await store.fetch(async () => {
			throw new Error('down');
		});
		expect(store.activePromo).toBeNull();
		warn.mockRestore();
	});
});

describe('openExternalUrl', () => {
	it('reports a failure to open', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const notices: string[] = [];
		await openExternalUrl('https://korvanest.app/x', {
			open: async () => {
				throw new Error('Not allowed to open url https://korvanest.app/x');
			},
			notify: (t) => void notices.push(t)
		});
		expect(notices).toEqual(['Could not open the link in your browser']);
		expect(error).toHaveBeenCalledWith('[openExternalUrl] failed to open', 'https://korvanest.app/x', expect.any(Error));
		error.mockRestore();
	});
});

/** The running program's version; "0.0.0" until the shell has told it. */
class AppVersion {
	current = $state('0.0.0');
}

export const appVersion = new AppVersion();

/**
 * The connection URL the back end builds carries the decrypted password.
 * Copying it as it stands would leave the secret on the clipboard, where any
 * program can read it, so the plain copy takes the password out first.
 */

const SECRET_PARAMS = /^(password|pwd|pass|passwd|sslpassword|authpassword|secret|token|accesskey|secretaccesskey)$/i;

function stripQuery(query: string, separator: '&' | ';'): string {
	return query
		.split(separator)
		.filter((pair) => {
			const key = decodeSafe(pair.split('=')[0] ?? '').trim();
			return !SECRET_PARAMS.test(key);
		})
		.join(separator);
}

function decodeSafe(text: string): string {
	try {
		return decodeURIComponent(text);
	} catch {
		return text;
	}
}

export function stripUrlPassword(url: string): string {
	let out = url.trim();
	// scheme://user:password@host → scheme://user@host (the last "@" before the path ends the user part)
	const authority = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)/i.exec(out);
	if (authority) {
		const [whole, scheme, rest] = authority as unknown as [string, string, string];
		const at = rest.lastIndexOf('@');
		if (at >= 0) {
			const userInfo = rest.slice(0, at);
			const colon = userInfo.indexOf(':');
			const user = colon >= 0 ? userInfo.slice(0, colon) : userInfo;
			const hosts = rest.slice(at + 1);
			out = `${scheme}${user ? `${user}@` : ''}${hosts}${out.slice(whole.length)}`;
		}
	}
	// ?a=1&password=x and JDBC-style ;password=x;
	const q = out.indexOf('?');
	if (q >= 0) {
		const hash = out.indexOf('#', q);
		const end = hash < 0 ? out.length : hash;
		const query = stripQuery(out.slice(q + 1, end), '&');
		out = `${out.slice(0, q)}${query ? `?${query}` : ''}${out.slice(end)}`;
	}
	if (out.includes(';')) {
		const [head, ...parts] = out.split(';');
		const kept = stripQuery(parts.join(';'), ';');
		out = kept ? `${head};${kept}` : (head ?? '');
	}
	return out;
}

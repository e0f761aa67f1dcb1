/** Saved connections and groups as the back end delivers them (secrets only as has-flags). */

export type DatabaseType =
	| 'postgresql'
	| 'cockroachdb'
	| 'mysql'
	| 'mariadb'
	| 'mongodb'
	| 'redis'
	| 'sqlite'
	| 'mssql'
	| 'oracle'
	| 'cassandra'
	| 'elasticsearch'
	| 'clickhouse'
	| 'neo4j'
	| 'dynamodb'
	| 'influxdb';

export interface AuthConfig {
	type?: 'password' | 'iam' | string;
	username?: string;
	password?: string;
	hasPassword?: boolean;
	region?: string;
	accessKeyId?: string;
	secretAccessKey?: string;
	hasSecretAccessKey?: boolean;
	sessionToken?: string;
	hasSessionToken?: boolean;
	profile?: string;
}

export interface SslConfig {
	mode?: string;
	caCert?: string;
	clientCert?: string;
	/** A file path; inline key material never comes back (see hasClientKey). */
	clientKey?: string;
	clientKeyPassword?: string;
	hasClientKeyPassword?: boolean;
	hasClientKey?: boolean;
	[legacy: string]: unknown;
}

export interface SshTunnelConfig {
	enabled: boolean;
	host?: string;
	port?: number;
	username?: string;
	authMethod?: 'agent' | 'privateKey' | 'password';
	password?: string;
	hasPassword?: boolean;
	privateKeyPath?: string;
	passphrase?: string;
	hasPassphrase?: boolean;
	keepAliveInterval?: number;
}

export interface ConnectionConfig {
	type?: string;
	host?: string;
	port?: number;
	database?: string;
	filePath?: string;
	connectionString?: string;
	mode?: string;
	foreignKeys?: boolean;
	auth?: AuthConfig;
	ssl?: SslConfig;
	sshTunnel?: SshTunnelConfig;
	options?: Record<string, unknown>;
	db?: number;
	[other: string]: unknown;
}

export interface SavedConnection {
	id: string;
	name: string;
	type: DatabaseType | string;
	config: ConnectionConfig;
	groupId?: string | null;
	color?: string | null;
	icon?: string | null;
	favorite?: boolean;
	readOnly?: boolean;
	notes?: string | null;
	tags?: string[];
	status?: 'active' | 'inactive' | string;
	lastConnected?: string | null;
	orderIndex?: number | null;
	createdAt?: string;
	updatedAt?: string;
}

export interface ConnectionGroup {
	id: string;
	name: string;
	description?: string | null;
	color?: string | null;
	icon?: string | null;
	expanded?: boolean;
	parentId?: string | null;
	order?: number | null;
	connections: SavedConnection[];
	children?: ConnectionGroup[];
}

export interface ConnectionTree {
	groups: ConnectionGroup[];
	ungroupedConnections: SavedConnection[];
}

export interface Tag {
	id: string;
	label: string;
	color: string;
	createdAt?: string;
	updatedAt?: string;
}

/** What the editor hands to Save and Test. */
export interface ConnectionFormData {
	name: string;
	type: string;
	config: ConnectionConfig;
	tags: string[];
	groupId?: string;
	readOnly?: boolean;
	favorite?: boolean;
	notes?: string | null;
	color?: string | null;
	icon?: string | null;
}

export type RuntimeState =
	| 'idle'
	| 'connecting'
	| 'connected'
	| 'reconnecting'
	| 'error'
	| 'disconnected';

export interface RuntimeRecord {
	connectionId: string;
	state: RuntimeState | string;
	stateVersion: number;
	attemptCount?: number;
	leaseExpiry?: string | number | null;
	lastPing?: string | number | null;
	errorMessage?: string | null;
	retryCount: number;
	nextRetryAt?: string | number | null;
	createdAt: number | string;
	updatedAt: number | string;
}

/** The TLS a live connection negotiated (`connections_tls_info`). */
export interface TlsInfo {
	/** The engine's own name of the mode it was opened with ("verify-full", "PREFERRED"). */
	mode: string;
	encrypted: boolean;
	protocol: string | null;
	cipher: string | null;
}

export interface StatusPayload {
	connectionId: string;
	state: string;
	stateVersion: number;
	attempt?: number;
	leaseExpiry?: string | number | null;
	errorMessage?: string | null;
	[other: string]: unknown;
}

export interface HostKeyRequest {
	requestId: string;
	host: string;
	port: number;
	fingerprint: string;
}

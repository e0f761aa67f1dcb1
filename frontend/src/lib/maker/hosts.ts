/**
 * The maker's web site and the project's repository. The back end's opener
 * scope admits exactly these hosts (see the build settings of the shell).
 */
export const MAKER_WEB_ORIGIN = 'https://korvanest.app';
export const REPOSITORY_URL = 'https://github.com/korvanest/korvanest';

/** The interface's own copy of the application version. */
export const APP_VERSION = "0.5.0";

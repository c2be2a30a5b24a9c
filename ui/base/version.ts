/**
 * The application version, from the one source the back end and the updater
 * read too (config/app.json); only the version is taken into the bundle.
 */
import { version } from "../../config/app.json";

export const APP_VERSION: string = version;

// Input rules of the identity screens; the back end applies none of its own.

export const MAX_USERNAME_LENGTH = 50;
export const MIN_PASSWORD_LENGTH = 8;

/** The first rule the set-up form breaks, or null when it may be sent. */
export function setupError(username: string, password: string, confirm: string): string | null {
  const name = username.trim();
  if (name === "") return "Username cannot be empty";
  if (name.length > MAX_USERNAME_LENGTH) return "Username must be 50 characters or fewer";
  if (password.length < MIN_PASSWORD_LENGTH) return "Password must be at least 8 characters";
  if (password !== confirm) return "Passwords do not match";
  return null;
}

/** The live hint while a password is started but still short, else null. */
export function passwordHint(password: string): string | null {
  if (password.length === 0 || password.length >= MIN_PASSWORD_LENGTH) return null;
  return `Password must be at least 8 characters (${MIN_PASSWORD_LENGTH - password.length} more needed)`;
}

export function unlockError(needsUsername: boolean, username: string, password: string): string | null {
  if (needsUsername && username.trim() === "") return "Username cannot be empty";
  if (password === "") return "Password cannot be empty";
  return null;
}

/** Said under the fields as soon as a typed confirmation differs, not only on submit. */
export function confirmMismatch(password: string, confirm: string): string | null {
  return confirm !== "" && password !== confirm ? "Passwords do not match" : null;
}

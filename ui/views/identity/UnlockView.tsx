import { memo, useEffect, useState, type FormEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { hasStoredUsername, migrateIdentity, unlockIdentity } from "../../base/commands";
import { log } from "../../base/log";
import { errorText } from "../../base/shell";
import { Field, Heading, PrimaryButton, ScreenFrame } from "./parts";
import { enterUnlocked } from "./RouteGate";
import { unlockError } from "./validation";

function introText(migrate: boolean, needsUsername: boolean): string {
  if (migrate) return "Set a password to encrypt your identity key. You'll need this password each time you launch.";
  if (needsUsername) return "Enter your username and password. Same credentials on any device = same identity.";
  return "Enter your password to unlock your identity.";
}

export const UnlockView = memo(function UnlockView() {
  const navigate = useNavigate();
  const location = useLocation();
  const needsMigration = (location.state as { migrate?: unknown } | null)?.migrate === true;
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [needsUsername, setNeedsUsername] = useState(false);

  useEffect(() => {
    let live = true;
    // A failure leaves the name field hidden and reaches the crash hooks.
    void hasStoredUsername().then((stored) => {
      if (live) setNeedsUsername(!stored);
    });
    return () => {
      live = false;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problem = unlockError(needsUsername, username, password);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError("");
    const name = needsUsername ? username.trim() : null;
    try {
      await (needsMigration ? migrateIdentity(password, name) : unlockIdentity(password, name));
      enterUnlocked();
      navigate("/");
    } catch (err) {
      // The back end's text may say which half was wrong; the screen does not.
      log.app.warn("unlock failed", errorText(err));
      setError(needsUsername ? "Wrong username or password" : "Wrong password");
    } finally {
      setBusy(false);
    }
  };

  const label = needsMigration ? (busy ? "Encrypting..." : "Encrypt & Unlock") : busy ? "Unlocking..." : "Unlock";

  return (
    <ScreenFrame>
      <Heading tagline={false} />
      <p className="text-center text-sm text-text-subtle">{introText(needsMigration, needsUsername)}</p>
      <form onSubmit={submit} className="flex flex-col gap-3" noValidate>
        {needsUsername && (
          <Field type="text" placeholder="Username" value={username} onChange={setUsername} />
        )}
        <Field
          type="password"
          placeholder="Password"
          value={password}
          onChange={setPassword}
          autoFocus
        />
        {error && (
          <p role="alert" className="text-sm text-status-danger">
            {error}
          </p>
        )}
        <PrimaryButton type="submit" disabled={busy}>
          {label}
        </PrimaryButton>
      </form>
    </ScreenFrame>
  );
});

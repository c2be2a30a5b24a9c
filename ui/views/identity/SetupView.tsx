import { memo, useEffect, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { setupIdentity } from "../../base/commands";
import { DEFAULT_SERVER_URL } from "../../services/discovery/serverList";
import { errorText } from "../../base/shell";
import { StatusDot } from "../../base/StatusDot";
import { healthLine, probeHealth, type HealthStatus } from "./health";
import { Field, Heading, PrimaryButton, ScreenFrame } from "./parts";
import { confirmMismatch, MAX_USERNAME_LENGTH, MIN_PASSWORD_LENGTH, passwordHint, setupError } from "./validation";

const POINTS = [
  "End-to-end encrypted messaging",
  "Direct peer-to-peer — no servers store your data",
  "Your username + password generate your cryptographic identity",
  "Same credentials = same identity on any device",
];

const HealthLine = memo(function HealthLine({ status }: { status: HealthStatus }) {
  const dot = status.state === "online" ? "success" : status.state === "offline" ? "danger" : "warning";
  return (
    <p data-testid="health" data-state={status.state} className="flex items-center justify-center gap-2 text-xs text-text-subtle">
      <StatusDot status={dot} className={status.state === "connecting" ? "animate-pulse" : undefined} />
      <span>{healthLine(status)}</span>
    </p>
  );
});

export const SetupView = memo(function SetupView() {
  const navigate = useNavigate();
  const [step, setStep] = useState<"landing" | "form">("landing");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [health, setHealth] = useState<HealthStatus>({ state: "connecting" });

  useEffect(() => {
    const abort = new AbortController();
    void probeHealth(DEFAULT_SERVER_URL, globalThis.fetch, abort.signal).then((status) => {
      if (!abort.signal.aborted) setHealth(status);
    });
    return () => abort.abort();
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problem = setupError(username, password, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError("");
    const name = username.trim();
    try {
      await setupIdentity(name, password, name);
      navigate("/");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const hint = passwordHint(password);
  const mismatch = confirmMismatch(password, confirm);
  const disabled = busy || username.trim() === "" || password.length < MIN_PASSWORD_LENGTH || password !== confirm;

  if (step === "landing") {
    return (
      <ScreenFrame>
        <Heading />
        <ul className="flex flex-col gap-2 text-sm">
          {POINTS.map((point) => (
            <li key={point} className="flex gap-2">
              <span className="text-status-success">•</span>
              <span>{point}</span>
            </li>
          ))}
        </ul>
        <PrimaryButton type="button" onClick={() => setStep("form")}>
          Enter
        </PrimaryButton>
      </ScreenFrame>
    );
  }

  return (
    <ScreenFrame>
      <Heading />
      <HealthLine status={health} />
      <form onSubmit={submit} className="flex flex-col gap-3" noValidate>
        <Field
          type="text"
          placeholder="Username"
          maxLength={MAX_USERNAME_LENGTH}
          value={username}
          onChange={setUsername}
          autoFocus
        />
        <Field
          type="password"
          placeholder="Password (min 8 characters)"
          value={password}
          onChange={setPassword}
        />
        <Field
          type="password"
          placeholder="Confirm password"
          value={confirm}
          onChange={setConfirm}
        />
        {hint && (
          <p data-testid="password-hint" className="text-xs text-status-warning">
            {hint}
          </p>
        )}
        {mismatch && !error && (
          <p data-testid="password-mismatch" className="text-xs text-status-danger">
            {mismatch}
          </p>
        )}
        {error && (
          <p role="alert" className="text-sm text-status-danger">
            {error}
          </p>
        )}
        <PrimaryButton type="submit" disabled={disabled}>
          {busy ? "Deriving identity..." : "Create Identity"}
        </PrimaryButton>
      </form>
      <p className="text-center text-xs text-text-subtle">
        Your username and password derive your keypair. Remember them to recover your identity on any device.
      </p>
    </ScreenFrame>
  );
});
